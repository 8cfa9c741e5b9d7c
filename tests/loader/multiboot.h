// The Multiboot (version 1) records this loader reads: its own header, and
// the information record and module list the starting loader hands over.
#pragma once

#include "image/record_layout.h"

constexpr uint32_t multiboot_header_magic = 0x1badb002;
constexpr uint32_t multiboot_entry_magic = 0x2badb002;  // EAX at the entry

// Header flags: modules page aligned, memory information wanted.
constexpr uint32_t multiboot_want_page_aligned_modules = 0x1;
constexpr uint32_t multiboot_want_memory_info = 0x2;

// multiboot_info.flags: which fields are valid.
constexpr uint32_t multiboot_info_has_memory = 0x001;
constexpr uint32_t multiboot_info_has_command_line = 0x004;
constexpr uint32_t multiboot_info_has_modules = 0x008;
constexpr uint32_t multiboot_info_has_memory_map = 0x040;

struct __attribute__((packed)) multiboot_info {
  uint32_t flags;
  uint32_t memory_lower_kib;
  uint32_t memory_upper_kib;
  uint32_t boot_device;
  uint32_t command_line;
  uint32_t module_count;
  uint32_t module_list;
  uint32_t symbols[4];
  uint32_t memory_map_length;
  uint32_t memory_map_address;
};

struct __attribute__((packed)) multiboot_module {
  uint32_t module_start;
  uint32_t module_end;  // one past the last byte
  uint32_t module_text;
  uint32_t reserved;
};

// One memory-map record; `record_size` counts the bytes after itself.
struct __attribute__((packed)) multiboot_memory_range {
  uint32_t record_size;
  uint64_t range_start;
  uint64_t range_length;
  uint32_t range_type;  // 1 available RAM; the rest as the firmware said
};

RECORD_FIELD_AT(multiboot_info, flags, 0);
RECORD_FIELD_AT(multiboot_info, command_line, 16);
RECORD_FIELD_AT(multiboot_info, module_count, 20);
RECORD_FIELD_AT(multiboot_info, module_list, 24);
RECORD_FIELD_AT(multiboot_info, memory_map_length, 44);
RECORD_FIELD_AT(multiboot_info, memory_map_address, 48);
RECORD_SIZE_IS(multiboot_module, 16);
RECORD_FIELD_AT(multiboot_memory_range, range_start, 4);
RECORD_FIELD_AT(multiboot_memory_range, range_type, 20);
RECORD_SIZE_IS(multiboot_memory_range, 24);
