// What loader_jump (loader_entry.S) does last: optionally enter long mode on
// the loader's tables and copy the high node, then enter the image.
#pragma once

#include "image/record_layout.h"

enum : uint32_t { jump_to_entry_32 = 0, jump_to_entry_64 = 1 };

struct __attribute__((packed)) jump_plan {
  uint32_t entry_address;
  uint32_t block;
  uint32_t top_table;     // CR3 for long mode; 0: stay in 32-bit mode
  uint32_t control4;      // CR4 for long mode: PAE, and LA57 for 5 levels
  uint32_t mode;          // jump_to_entry_32 leaves long mode again first
  uint32_t node_source;
  uint64_t node_destination;
  uint32_t node_bytes;
};

RECORD_FIELD_AT(jump_plan, entry_address, 0x00);
RECORD_FIELD_AT(jump_plan, block, 0x04);
RECORD_FIELD_AT(jump_plan, top_table, 0x08);
RECORD_FIELD_AT(jump_plan, control4, 0x0c);
RECORD_FIELD_AT(jump_plan, mode, 0x10);
RECORD_FIELD_AT(jump_plan, node_source, 0x14);
RECORD_FIELD_AT(jump_plan, node_destination, 0x18);
RECORD_FIELD_AT(jump_plan, node_bytes, 0x20);

extern "C" [[noreturn]] void loader_jump(const jump_plan* plan);
