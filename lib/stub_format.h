// A bounded printf for code without a C library: the EFI stub's messages
// and load-option conversion, and the decompressor's formatted fatal stops.
//
// Conversions c s d i u o x X p with flags "-+ #0", width and precision
// (digits or '*') and the modifiers h hh l ll. "%ls" and "%lc" take UTF-16
// and store UTF-8, never leaving half a character at the end of the buffer.
// Any other conversion byte ends the formatting where it stands. Decimal
// output needs no 64-bit division.
#pragma once

#include <stdarg.h>
#include <stdint.h>

extern "C" {

// Stores the byte at output position p only when p < size, then a NUL at
// min(position, size - 1) unless size is 0. Returns the length the whole
// output takes (up to an unsupported conversion), also when less was stored.
int stub_vsnprintf(char* buffer, uint64_t size, const char* format, va_list arguments);
int stub_snprintf(char* buffer, uint64_t size, const char* format, ...);

// A width or precision at *format: decimal digits, or '*' taking the next
// int argument. 0, with nothing consumed, when neither is there.
int read_format_number(const char** format, va_list* arguments);
// The four decimal digits of value (below 10000) into the four bytes before
// end; returns end - 4.
char* four_digits_backward(char* end, uint32_t value);
// value mod 10000 as four digits before *end (moved back by four); returns
// value / 10000.
uint32_t low_four_digits_backward(char** end, uint32_t value);

}  // extern "C"
