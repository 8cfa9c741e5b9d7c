// Byte-string, memory and number routines for code that runs without a C
// library: the decompressor, the EFI stub, the confidential-guest code and
// the zstd decoder built into the image.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Host test binaries link the C library too, so there the routines named
// like its own get a prefix and the C library keeps its names.
#ifdef BOOTIMAGE_HOST
#define BOOTLIB_NAME(name) boot_##name
#else
#define BOOTLIB_NAME(name) name
#endif

extern "C" {

// 0 when the n bytes at a and b are equal, 1 when any differs (no order).
int compare_bytes(const void* a, const void* b, size_t n);
// Same contract as compare_bytes; a second entry point of it.
int compare_bytes_duplicate(const void* a, const void* b, size_t n);

// Difference of the first differing bytes (as unsigned), 0 when equal.
int BOOTLIB_NAME(strcmp)(const char* a, const char* b);
// At most n bytes; -1, 0 or 1 only.
int BOOTLIB_NAME(strncmp)(const char* a, const char* b, size_t n);
// Never reads s[max] or beyond.
size_t BOOTLIB_NAME(strnlen)(const char* s, size_t max);
size_t BOOTLIB_NAME(strlen)(const char* s);
char* BOOTLIB_NAME(strstr)(const char* haystack, const char* needle);
char* BOOTLIB_NAME(strchr)(const char* s, int c);

// Eight bytes at a time (from 256 bytes by one string instruction).
void* BOOTLIB_NAME(memset)(void* dst, int value, size_t n);
// Copies downwards byte by byte when dst starts inside the source,
// otherwise upwards in eight-byte units (from 256 bytes by one string
// instruction).
void* BOOTLIB_NAME(memmove)(void* dst, const void* src, size_t n);
// As memmove, but warns when dst starts inside the source.
void* BOOTLIB_NAME(memcpy)(void* dst, const void* src, size_t n);

// Digits in base (0: "0x" prefix gives 16, a leading '0' gives 8, else 10;
// 16 also skips a "0x" prefix); no sign, no blanks, wraps on overflow.
// *end, when end is not null, receives the first byte not consumed.
uint64_t parse_unsigned(const char* s, const char** end, unsigned int base);
// One leading '-' negates; otherwise parse_unsigned.
uint64_t parse_signed(const char* s, const char** end, unsigned int base);
// The whole text (one optional '+', one optional trailing newline) as a
// number: 0 with *out set, -22 when malformed, -34 when it exceeds 64 bits.
int parse_u64_strict(const char* s, unsigned int base, uint64_t* out);
// Value of the decimal digits at the start of s.
uint32_t parse_decimal_digits(const char* s);

}  // extern "C"

constexpr int parse_error_malformed = -22;
constexpr int parse_error_range = -34;
