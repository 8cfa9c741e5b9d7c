// The command-line tokenizer: splits a writable copy of the line into
// parameters and reads their sizes, lists and integers. Its blanks are the
// space class of char_class_table (0x09-0x0d, 0x20, 0xa0).
#pragma once

#include <stdint.h>

extern "C" {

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
