// Latin-1 character classes, one byte of class bits per byte value.
#pragma once

#include <stdint.h>

enum : uint8_t {
  char_class_upper = 0x01,
  char_class_lower = 0x02,
  char_class_digit = 0x04,
  char_class_control = 0x08,
  char_class_punctuation = 0x10,
  char_class_space = 0x20,
  char_class_hex_letter = 0x40,
  char_class_hard_space = 0x80,
};

extern "C" {
extern const uint8_t char_class_table[256];
}

// A blank for the option tokenizer: 0x09-0x0d, 0x20 and 0xa0.
inline bool is_tokenizer_blank(char c) {
  return (char_class_table[static_cast<uint8_t>(c)] & char_class_space) != 0;
}
