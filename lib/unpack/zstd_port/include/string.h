/* The C library header zstd names (its bundled xxhash calls memset
 * directly); inside the image it resolves to the image's own routines. As
 * in zstd_deps.h, a call of a size known at compile time is expanded inline
 * by the compiler's built-in (a C library may define these as macros). */
#ifndef BOOTIMAGE_ZSTD_STRING_H
#define BOOTIMAGE_ZSTD_STRING_H
#include <stddef.h>
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int value, size_t n);
int memcmp(const void* a, const void* b, size_t n);
#ifndef __cplusplus
#define memcpy(d, s, n) __builtin_memcpy((d), (s), (n))
#define memmove(d, s, n) __builtin_memmove((d), (s), (n))
#define memset(p, v, n) __builtin_memset((p), (v), (n))
#endif
#endif
