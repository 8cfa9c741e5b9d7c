// The number parsers' contract, written out for the fuzz targets that check
// parse_unsigned and its users: the base from the prefix, digits '0'-'9',
// 'a'-'f' and 'A'-'F' below the base, wrapping, and exact overflow.
#pragma once

#include <cstddef>
#include <cstdint>

struct reference_number {
  uint64_t value = 0;  // modulo 2^64
  bool overflowed = false;
  size_t digits = 0;
  size_t end = 0;  // index of the first byte not taken
};

inline unsigned int reference_digit_worth(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned int>(c - 'A' + 10);
  return 99;
}

inline reference_number reference_parse(const char* s, unsigned int base) {
  reference_number r;
  size_t i = 0;
  bool prefix = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (base == 0) {
    if (prefix && reference_digit_worth(s[2]) < 16) {
      i = 2;
      base = 16;
    } else {
      base = s[0] == '0' ? 8 : 10;
    }
  } else if (base == 16 && prefix) {
    i = 2;
  }
  unsigned __int128 exact = 0;
  for (; reference_digit_worth(s[i]) < base; i++, r.digits++) {
    r.value = r.value * base + reference_digit_worth(s[i]);
    exact = exact * base + reference_digit_worth(s[i]);
    if (exact > UINT64_MAX) {
      r.overflowed = true;
      exact = static_cast<unsigned __int128>(UINT64_MAX) + 1;
    }
  }
  r.end = i;
  return r;
}
