/* The compiler's limits.h wants a C library's behind it; the few limits zstd
 * uses come from the compiler's own macros. */
#ifndef BOOTIMAGE_ZSTD_LIMITS_H
#define BOOTIMAGE_ZSTD_LIMITS_H
#define CHAR_BIT __CHAR_BIT__
#define INT_MAX __INT_MAX__
#define UINT_MAX (__INT_MAX__ * 2U + 1U)
#define ULONG_MAX (__LONG_MAX__ * 2UL + 1UL)
#define USHRT_MAX (__SHRT_MAX__ * 2 + 1)
#endif
