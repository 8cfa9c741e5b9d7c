#include "decompressor/cmdline.h"

#include "lib/boot_globals.h"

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

}  // extern "C"
