/* The one C library header zstd's bundled xxhash names unconditionally;
 * inside the image it resolves to the image's own routines. */
#ifndef BOOTIMAGE_ZSTD_STRING_H
#define BOOTIMAGE_ZSTD_STRING_H
#include <stddef.h>
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int value, size_t n);
int memcmp(const void* a, const void* b, size_t n);
#endif
