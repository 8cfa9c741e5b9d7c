// The display record at the start of the boot parameter block.
#pragma once

#include "image/record_layout.h"

// Packing matters here: display_feature_bits is a u32 at 0x36, and natural alignment would push it
// to 0x38 and break every later offset.
struct __attribute__((packed)) display_record {
  uint8_t cursor_column;
  uint8_t cursor_row;
  // Sixteen bits of KiB, so it can express just under 64 MiB.
  uint16_t bios88_memory_kib;
  uint16_t active_display_page;
  uint8_t text_mode_number;  // 7 selects the monochrome text memory
  uint8_t text_columns;
  uint8_t cursor_flags;  // bit 0: cursor hidden
  uint8_t unused_09;
  uint16_t adapter_info_bx;
  uint8_t unused_0c[2];
  uint8_t text_rows;
  // Holds one of the display_class values below.
  uint8_t display_class;
  uint16_t font_height;
  uint16_t frame_width;
  uint16_t frame_height;
  uint16_t frame_depth;
  // Low half of the frame buffer address; frame_base_high at 0x3a holds the rest. A base of
  // 0x4000000000 is stored as low 0 and high 0x40.
  uint32_t frame_base_low;
  uint32_t frame_memory_size;
  uint8_t unused_20[4];
  // Distance in bytes from one line to the next, which may exceed the visible pixels: 1920 pixels
  // of 32 bits need at least 7680.
  uint16_t frame_line_bytes;
  // Each colour is a bit count and the position of its lowest bit: 8 bits at shift 16 cover
  // 0x00ff0000.
  uint8_t red_bits;
  uint8_t red_shift;
  uint8_t green_bits;
  uint8_t green_shift;
  uint8_t blue_bits;
  uint8_t blue_shift;
  uint8_t spare_bits;
  uint8_t spare_shift;
  // A real-mode segment and offset pair: 0xc000 and 0x1234 name linear address 0xc1234.
  uint16_t vbe_entry_segment;
  uint16_t vbe_entry_offset;
  uint16_t frame_page_count;
  uint16_t vbe_mode_attributes;
  uint32_t display_feature_bits;
  uint32_t frame_base_high;
  uint8_t unused_3e[2];
};

enum : uint8_t {
  display_class_other_text = 0,
  display_class_vga_text = 1,
  display_class_vesa_linear = 0x23,
  display_class_efi_frame_buffer = 0x70,
};

// The unused gaps have no check of their own; the fields after them and the total size fix their
// lengths.
RECORD_FIELD_AT(display_record, cursor_column, 0x00);
RECORD_FIELD_AT(display_record, cursor_row, 0x01);
RECORD_FIELD_AT(display_record, bios88_memory_kib, 0x02);
RECORD_FIELD_AT(display_record, active_display_page, 0x04);
RECORD_FIELD_AT(display_record, text_mode_number, 0x06);
RECORD_FIELD_AT(display_record, text_columns, 0x07);
RECORD_FIELD_AT(display_record, cursor_flags, 0x08);
RECORD_FIELD_AT(display_record, adapter_info_bx, 0x0a);
RECORD_FIELD_AT(display_record, text_rows, 0x0e);
RECORD_FIELD_AT(display_record, display_class, 0x0f);
RECORD_FIELD_AT(display_record, font_height, 0x10);
RECORD_FIELD_AT(display_record, frame_width, 0x12);
RECORD_FIELD_AT(display_record, frame_height, 0x14);
RECORD_FIELD_AT(display_record, frame_depth, 0x16);
RECORD_FIELD_AT(display_record, frame_base_low, 0x18);
RECORD_FIELD_AT(display_record, frame_memory_size, 0x1c);
RECORD_FIELD_AT(display_record, frame_line_bytes, 0x24);
RECORD_FIELD_AT(display_record, red_bits, 0x26);
RECORD_FIELD_AT(display_record, red_shift, 0x27);
RECORD_FIELD_AT(display_record, green_bits, 0x28);
RECORD_FIELD_AT(display_record, green_shift, 0x29);
RECORD_FIELD_AT(display_record, blue_bits, 0x2a);
RECORD_FIELD_AT(display_record, blue_shift, 0x2b);
RECORD_FIELD_AT(display_record, spare_bits, 0x2c);
RECORD_FIELD_AT(display_record, spare_shift, 0x2d);
RECORD_FIELD_AT(display_record, vbe_entry_segment, 0x2e);
RECORD_FIELD_AT(display_record, vbe_entry_offset, 0x30);
RECORD_FIELD_AT(display_record, frame_page_count, 0x32);
RECORD_FIELD_AT(display_record, vbe_mode_attributes, 0x34);
RECORD_FIELD_AT(display_record, display_feature_bits, 0x36);
RECORD_FIELD_AT(display_record, frame_base_high, 0x3a);
RECORD_SIZE_IS(display_record, 64);
