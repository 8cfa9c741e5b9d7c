// Reading the kernel command line: two read-only lookups over the line in
// place, and a tokenizer that splits a writable copy into parameters.
//
// The lookups treat every byte 0x01-0x20 as a blank and never read past a
// 64 KiB window from the line's 16-byte-aligned start, so a line without
// its NUL cannot run them away. The tokenizer's blanks are the space class
// of char_class_table (0x09-0x0d, 0x20, 0xa0).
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

// First byte of s that is not a tokenizer blank (never past the NUL).
char* first_non_blank(const char* s);
// Splits the parameter at s into name and optional value (null when there
// is none), writing NULs into s, and returns the next parameter.
char* take_name_value_pair(char* s, char** name_out, char** value_out);
// A number (base from its prefix) with one optional K/M/G/T/P/E suffix.
uint64_t parse_size_suffix(const char* s, const char** end_out);
// True when one of the comma-separated items of list is exactly word.
bool list_contains(const char* list, const char* word);

// One item of an integer list: 0 when there is none, else the value is
// stored (when value is not null) and the result tells what follows it:
// 2 a ',' (stepped over), 3 a '-' (a range; *text left on it), 1 anything
// else (*text left there).
int parse_int_option_item(const char** text, int* value);
// Comma-separated integers and ranges a-b into ints[1..n-1], their count
// into ints[0]; with n = 0 only counts (ints may then be null). Returns the
// text after the last item read.
const char* parse_int_list(const char* text, int n, int* ints);

}  // extern "C"
