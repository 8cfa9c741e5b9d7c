// The register image the BIOS gateway loads before a software interrupt and
// stores after it, in the order of a PUSHAD followed by the segment
// registers and the flags.
#pragma once

#include "image/record_layout.h"

struct __attribute__((packed)) interrupt_register_image {
  uint32_t edi;
  uint32_t esi;
  uint32_t ebp;
  uint32_t esp_slot;  // ignored when loading, filled when storing
  uint32_t ebx;
  uint32_t edx;
  uint32_t ecx;
  uint32_t eax;
  uint16_t gs;
  uint16_t fs;
  uint16_t es;
  uint16_t ds;
  uint32_t eflags;
};

RECORD_FIELD_AT(interrupt_register_image, edi, 0x00);
RECORD_FIELD_AT(interrupt_register_image, esi, 0x04);
RECORD_FIELD_AT(interrupt_register_image, ebp, 0x08);
RECORD_FIELD_AT(interrupt_register_image, esp_slot, 0x0c);
RECORD_FIELD_AT(interrupt_register_image, ebx, 0x10);
RECORD_FIELD_AT(interrupt_register_image, edx, 0x14);
RECORD_FIELD_AT(interrupt_register_image, ecx, 0x18);
RECORD_FIELD_AT(interrupt_register_image, eax, 0x1c);
RECORD_FIELD_AT(interrupt_register_image, gs, 0x20);
RECORD_FIELD_AT(interrupt_register_image, fs, 0x22);
RECORD_FIELD_AT(interrupt_register_image, es, 0x24);
RECORD_FIELD_AT(interrupt_register_image, ds, 0x26);
RECORD_FIELD_AT(interrupt_register_image, eflags, 0x28);
RECORD_SIZE_IS(interrupt_register_image, 0x2c);

constexpr uint32_t eflags_carry = 1u << 0;
constexpr uint32_t eflags_zero = 1u << 6;

// Byte halves of the 32-bit slots, as the BIOS services name them.
inline uint8_t low_byte(uint32_t r) { return static_cast<uint8_t>(r); }
inline uint8_t high_byte(uint32_t r) { return static_cast<uint8_t>(r >> 8); }
inline uint16_t low_word(uint32_t r) { return static_cast<uint16_t>(r); }
