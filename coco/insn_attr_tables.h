// The attribute tables of the x86 opcode map, generated at build time from
// coco/x86_opcode_map.txt, and where each one belongs in the index arrays.
#pragma once

#include <stdint.h>

#include "coco/insn_decoder.h"

// One index-array slot: [row][column] gets table number `table`.
struct attr_table_slot {
  uint8_t row;
  uint8_t column;
  uint8_t table;
};

constexpr int opcode_attr_table_count = 27;
constexpr int group_attr_table_count = 32;

extern "C" {
extern const opcode_attr primary_attr_table[256];
extern const opcode_attr opcode_attr_tables[opcode_attr_table_count][256];
extern const opcode_attr group_attr_tables[group_attr_table_count][8];

// Escape maps 0F, 0F 38 and 0F 3A, four columns each.
extern const attr_table_slot escape_table_slots[12];
// VEX/EVEX maps 1-7; maps 1-3 name the escape maps' tables.
extern const attr_table_slot vex_map_table_slots[27];
extern const attr_table_slot group_table_slots[group_attr_table_count];
}
