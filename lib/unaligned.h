// Little-endian values read from memory of any alignment: firmware hands
// over texts and records at whatever byte address it chose.
#pragma once

#include <stdint.h>

inline uint16_t read_u16(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t read_u32(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return read_u16(p) | static_cast<uint32_t>(read_u16(p + 2)) << 16;
}

// Unit index of UTF-16 text starting at text.
inline uint16_t utf16_unit(const void* text, uint64_t index) {
  return read_u16(static_cast<const uint8_t*>(text) + 2 * index);
}
