// Display adapters, their mode lists and the state the video step shares
// with them.
#pragma once

#include <stdint.h>

#include "image/record_layout.h"

struct __attribute__((packed)) video_mode_record {
  uint16_t id;
  uint16_t x;  // columns, or width in pixels
  uint16_t y;  // rows, or height in pixels
  uint16_t depth;  // bits per pixel, 0 for text modes
};
RECORD_SIZE_IS(video_mode_record, 8);

struct display_adapter_record {
  const char* name;
  int (*switch_entry)(video_mode_record* mode);
  int (*detect_entry)();
  video_mode_record* mode_list;
  uint32_t count;
  uint32_t unsafe;  // 1: probed only when the user asks for a scan
  uint16_t ext_first;  // mode numbers accepted without a listed record
  uint16_t ext_count;
};

constexpr unsigned display_adapter_count = 3;
extern display_adapter_record display_adapters[display_adapter_count];

extern uint32_t adapter_class;  // 0 CGA/MDA/HGC, 1 EGA, 2 VGA
extern uint32_t graphics_mode_set;
extern uint32_t screen_restore_wanted;
extern uint32_t forced_text_columns;
extern uint32_t forced_text_rows;
extern uint8_t vbe_mode_info_buffer[256];
extern uint8_t vbe_controller_info_buffer[256];

int rm_vga_card_detect();
int rm_vesa_card_detect();
int rm_bios_card_detect();
int rm_vga_card_switch(video_mode_record* mode);
int rm_vesa_card_switch(video_mode_record* mode);
int rm_bios_card_switch(video_mode_record* mode);
int rm_bios_mode_by_number(uint8_t mode);
void rm_edid_read();
uint16_t rm_crtc_index_port();
uint8_t rm_vga_reg_read(uint16_t port, uint8_t index);
void rm_vga_reg_write(uint16_t port, uint8_t index, uint8_t value);
int rm_video_mode_listed(uint16_t id);

// BIOS data area fields the video code reads.
constexpr uint32_t bda_text_columns = 0x44a;
constexpr uint32_t bda_text_rows_minus_one = 0x484;
constexpr uint32_t bda_font_height = 0x485;
