// Reading the kernel command line in place: two read-only lookups (the
// tokenizer that splits a writable copy is lib/cmdline_tokenizer.h).
//
// The lookups treat every byte 0x01-0x20 as a blank and never read past a
// 64 KiB window from the line's 16-byte-aligned start, so a line without
// its NUL cannot run them away.
#pragma once

#include <stdint.h>

extern "C" {

// Address of the active block's command line; 0 when there is none.
uint64_t cmdline_from_boot_block();

// Value of the last "option=value" word: at most size - 1 bytes of it and a
// NUL go into buffer. Returns the value's full length (also when cut), 0 for
// an empty value, -1 when the option is absent (buffer emptied) or there is
// no command line (buffer untouched).
int cmdline_option_value(const char* option, char* buffer, int size);
int cmdline_value_scan(uint64_t address, const char* option, char* buffer, int size);

// 1-based position of the first whole word equal to option; 0 when there is
// none, -1 when there is no command line.
int cmdline_option_position(const char* option);
int cmdline_word_scan(uint64_t address, const char* option);

}  // extern "C"
