/*
 * Cuts a writable command line into name and value strings in place, and reads sizes, word lists
 * and integer lists from text. take_name_value_pair returns the start of the next parameter, so a
 * caller can walk the line by feeding each result back until it points at the NUL. The number
 * readers judge what follows a number by the byte where the digit parser stopped.
 */
#include "lib/cmdline_tokenizer.h"

#include "lib/char_class.h"
#include "lib/string_routines.h"

extern "C" {

char* first_non_blank(const char* s) {
  while (is_tokenizer_blank(*s)) ++s;
  return const_cast<char*>(s);
}

// s must already be past leading blanks: a blank there ends the scan at once with an empty name.
char* take_name_value_pair(char* s, char** name_out, char** value_out) {
  bool quoted_from_start = false;
  if (*s == '"') {
    ++s;
    quoted_from_start = true;
  }
  bool in_quotes = quoted_from_start;
  char* separator = nullptr;
  size_t i = 0;
  for (; s[i] != 0; ++i) {
    if (!in_quotes && is_tokenizer_blank(s[i])) break;
    // An '=' at index 0 stays in the name and later ones stay in the value: a=b=c gives a and b=c.
    if (separator == nullptr && i >= 1 && s[i] == '=') separator = &s[i];
    if (s[i] == '"') in_quotes = !in_quotes;
  }
  *name_out = s;
  bool value_quoted = false;
  *value_out = nullptr;
  if (separator != nullptr) {
    *separator = 0;
    char* value = separator + 1;
    if (*value == '"') {
      ++value;
      value_quoted = true;
    }
    *value_out = value;
  }
  if ((value_quoted || quoted_from_start) && i >= 1 && s[i - 1] == '"') s[i - 1] = 0;
  if (s[i] == 0) return &s[i];
  s[i] = 0;
  return first_non_blank(&s[i + 1]);
}

uint64_t parse_size_suffix(const char* s, const char** end_out) {
  const char* e;
  uint64_t value = parse_unsigned(s, &e, 0);
  unsigned int shift = 0;
  // Hex digits are consumed before this, so 0x1E is 30, while 1E is 1 shifted by 60.
  switch (*e) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    case 'T': case 't': shift = 40; break;
    case 'P': case 'p': shift = 50; break;
    case 'E': case 'e': shift = 60; break;
    default: break;
  }
  if (shift != 0) {
    value <<= shift;
    ++e;
  }
  if (end_out != nullptr) *end_out = e;
  return value;
}

bool list_contains(const char* list, const char* word) {
  size_t length = BOOTLIB_NAME(strlen)(word);
  while (*list != 0) {
    // The byte after the match must end the item, or "ab" would be found in "abc".
    if (BOOTLIB_NAME(strncmp)(list, word, length) == 0 && (list[length] == ',' || list[length] == 0))
      return true;
    list = BOOTLIB_NAME(strchr)(list, ',');
    if (list == nullptr) return false;
    ++list;
  }
  return false;
}

int parse_int_option_item(const char** text, int* value) {
  const char* s = *text;
  if (s == nullptr || *s == 0) return 0;
  bool negative = *s == '-';
  const char* digits = negative ? s + 1 : s;
  const char* end;
  uint64_t number = parse_unsigned(digits, &end, 0);
  if (end == digits) return 0;
  if (value != nullptr) *value = static_cast<int>(negative ? -number : number);
  if (*end == ',') {
    *text = end + 1;
    return 2;
  }
  *text = end;
  return *end == '-' ? 3 : 1;
}

const char* parse_int_list(const char* text, int n, int* ints) {
  int64_t count = 0;
  // ints[0] is kept for the count, leaving n - 1 slots.
  while (n == 0 || count < n - 1) {
    int value;
    int kind = parse_int_option_item(&text, &value);
    if (kind == 0) break;
    int upper = value;
    if (kind == 3) {
      const char* end;
      upper = static_cast<int>(parse_signed(text + 1, &end, 0));
      text = end;
    }
    if (n == 0) {
      if (upper >= value) count += int64_t{upper} - value + 1;
    } else {
      // A 64-bit v can step past an upper bound of INT_MAX and end the loop.
      for (int64_t v = value; v <= upper && count < n - 1; ++v) ints[++count] = static_cast<int>(v);
    }
    if (kind == 3) {
      if (*text != ',') break;
      ++text;
    } else if (kind != 2) {
      break;
    }
  }
  if (ints != nullptr) ints[0] = static_cast<int>(count);
  return text;
}

}  // extern "C"
