#include "decompressor/cmdline.h"

#include "decompressor/boot_globals.h"
#include "decompressor/char_class.h"
#include "lib/string_routines.h"

namespace {

constexpr uint64_t scan_window_bytes = 0x10000;

bool is_lookup_blank(unsigned char c) { return c >= 0x01 && c <= 0x20; }

// The lookups read from the line's start up to its NUL or the end of the
// window, whichever comes first.
struct scan_window {
  const unsigned char* start;
  const unsigned char* end;
};

scan_window window_at(uint64_t address) {
  return {reinterpret_cast<const unsigned char*>(address),
          reinterpret_cast<const unsigned char*>((address & ~uint64_t{0xf}) + scan_window_bytes)};
}

bool at_end(const unsigned char* p, const scan_window& window) { return p >= window.end || *p == 0; }

const unsigned char* skip_blanks(const unsigned char* p, const scan_window& window) {
  while (!at_end(p, window) && is_lookup_blank(*p)) ++p;
  return p;
}

const unsigned char* skip_word(const unsigned char* p, const scan_window& window) {
  while (!at_end(p, window) && !is_lookup_blank(*p)) ++p;
  return p;
}

// Compares the word at p with option byte by byte; returns where the
// comparison stopped, and whether every byte of option matched.
const unsigned char* match_option(const unsigned char* p, const scan_window& window, const char* option,
                                  bool& whole_option) {
  while (*option != 0 && !at_end(p, window) && !is_lookup_blank(*p) && *p == static_cast<unsigned char>(*option))
    ++p, ++option;
  whole_option = *option == 0;
  return p;
}

}  // namespace

extern "C" {

uint64_t cmdline_from_boot_block() {
  const boot_parameter_block* block = active_boot_block;
  if (block == nullptr) return 0;
  return (uint64_t{block->command_line_high} << 32) | block->header_copy.command_line_low;
}

int cmdline_value_scan(uint64_t address, const char* option, char* buffer, int size) {
  if (address == 0) return -1;
  scan_window window = window_at(address);
  int result = -1;
  char* w = buffer;
  for (const unsigned char* p = skip_blanks(window.start, window); !at_end(p, window); p = skip_blanks(p, window)) {
    bool whole_option;
    const unsigned char* q = match_option(p, window, option, whole_option);
    // q != p: a word that starts with '=' is never an occurrence.
    if (whole_option && q != p && !at_end(q, window) && *q == '=') {
      result = 0;
      w = buffer;
      for (++q; !at_end(q, window) && !is_lookup_blank(*q); ++q, ++result)
        if (size > 0 && result < size - 1) *w++ = static_cast<char>(*q);
    }
    p = skip_word(q, window);
  }
  if (size > 0) *w = 0;
  return result;
}

int cmdline_option_value(const char* option, char* buffer, int size) {
  return cmdline_value_scan(cmdline_from_boot_block(), option, buffer, size);
}

int cmdline_word_scan(uint64_t address, const char* option) {
  if (address == 0) return -1;
  if (*option == 0) return 0;
  scan_window window = window_at(address);
  for (const unsigned char* p = skip_blanks(window.start, window); !at_end(p, window); p = skip_blanks(p, window)) {
    bool whole_option;
    const unsigned char* q = match_option(p, window, option, whole_option);
    // The word must end inside the window: one cut off there is not known whole.
    if (whole_option && q < window.end && (*q == 0 || is_lookup_blank(*q)))
      return static_cast<int>(p - window.start) + 1;
    p = skip_word(q, window);
  }
  return 0;
}

int cmdline_option_position(const char* option) {
  return cmdline_word_scan(cmdline_from_boot_block(), option);
}

char* first_non_blank(const char* s) {
  while (is_tokenizer_blank(*s)) ++s;
  return const_cast<char*>(s);
}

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
