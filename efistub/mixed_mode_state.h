// What the 32-bit firmware entries keep of the firmware's state for the
// 64-bit side: its descriptor tables, selectors and stack, and the entry's
// arguments. Written only by the 32-bit entries; read by the 64-bit
// continuation and every mixed-form call. Shared with the assembly.
#pragma once

#define MIXED_SAVED_GDTR 0
#define MIXED_SAVED_IDTR 10
#define MIXED_CODE_SELECTOR 20
#define MIXED_DATA_SELECTOR 22
#define MIXED_STACK_POINTER 24
#define MIXED_IMAGE_HANDLE 28
#define MIXED_SYSTEM_TABLE 32
#define MIXED_BOOT_BLOCK 36
#define MIXED_STATE_SIZE 40

#ifndef __ASSEMBLER__
#include <stdint.h>

#include "image/record_layout.h"

// A pseudo-descriptor as the 64-bit LGDT/LIDT reads it; the 32-bit stores
// write the limit and the base's low half, the high half stays 0.
struct __attribute__((packed)) saved_descriptor_table {
  uint16_t limit;
  uint64_t base;
};

struct __attribute__((packed)) mixed_mode_state {
  saved_descriptor_table saved_firmware_gdtr;
  saved_descriptor_table saved_firmware_idtr;
  uint16_t firmware_code_selector;
  uint16_t firmware_data_selector;
  uint32_t firmware_stack_pointer;
  uint32_t saved_image_handle;
  uint32_t saved_system_table;
  uint32_t saved_boot_block;  // 0 on the 32-bit PE road
};
RECORD_FIELD_AT(mixed_mode_state, saved_firmware_gdtr, MIXED_SAVED_GDTR);
RECORD_FIELD_AT(mixed_mode_state, saved_firmware_idtr, MIXED_SAVED_IDTR);
RECORD_FIELD_AT(mixed_mode_state, firmware_code_selector, MIXED_CODE_SELECTOR);
RECORD_FIELD_AT(mixed_mode_state, firmware_data_selector, MIXED_DATA_SELECTOR);
RECORD_FIELD_AT(mixed_mode_state, firmware_stack_pointer, MIXED_STACK_POINTER);
RECORD_FIELD_AT(mixed_mode_state, saved_image_handle, MIXED_IMAGE_HANDLE);
RECORD_FIELD_AT(mixed_mode_state, saved_system_table, MIXED_SYSTEM_TABLE);
RECORD_FIELD_AT(mixed_mode_state, saved_boot_block, MIXED_BOOT_BLOCK);
RECORD_SIZE_IS(mixed_mode_state, MIXED_STATE_SIZE);

extern "C" mixed_mode_state mixed_mode_saved_state;
#endif
