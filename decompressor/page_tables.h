// Identity page tables of the boot-protocol road: a small table-building
// library, the fixed pool it draws pages from, the start-up construction,
// the on-demand mapping done by the page-fault handler, and single-page
// edits for the confidential-guest code.
//
// Physical addresses are used as pointers (the tables are identity-mapped),
// which also lets host tests build and walk tables in their own memory.
#pragma once

#include <stdint.h>

#include "image/boot_parameter_block.h"
#include "image/record_layout.h"
#include "lib/boot_globals.h"

struct trap_frame;

constexpr uint64_t page_size = 0x1000;
constexpr uint64_t block_size = 0x200000;        // one 2 MiB leaf
constexpr uint64_t gigabyte_size = 0x40000000;   // one 1 GiB leaf
constexpr uint32_t entries_per_table = 512;

// Entry bits.
constexpr uint64_t entry_present = 0x1;
constexpr uint64_t entry_large_page = 0x80;
constexpr uint64_t entry_global = 0x100;
// Ignored by the processor; marks entries that point to level-4 and level-3 tables.
constexpr uint64_t entry_upper_table_mark = 1ull << 58;

// Flag sets, before the encryption bit is added.
constexpr uint64_t leaf_flag_bits = 0x1e3;   // present, writable, accessed, dirty, large, global
constexpr uint64_t split_flag_bits = 0x163;  // the same for 4 KiB entries
constexpr uint64_t table_flag_bits = 0x63;   // present, writable, accessed, dirty
// A level-2 entry with any of these is left as it is.
constexpr uint64_t level2_in_use_bits = entry_present | entry_large_page | entry_global;

// Results.
constexpr int mapping_no_table_page = -12;
// The tables cannot reach the address: kernel_ident_mapping_init for a range
// beyond what the top table spans (2^48 with 4 levels) or beyond 2^52
// physical, adjust_entry_flags beyond what top entry 0 spans.
constexpr int mapping_out_of_reach = -22;

// Parameter record of the table-building library.
struct __attribute__((packed)) ident_map_params {
  uint64_t (*alloc_page)(void* context);  // a zeroed page, or 0
  void (*release_page)(uint64_t page, void* context);
  void* alloc_context;
  uint64_t leaf_flags;
  uint64_t map_offset;  // virtual = physical + map_offset
  uint8_t use_gigabyte_leaves;
  uint64_t table_flags;
};
RECORD_FIELD_AT(ident_map_params, alloc_page, 0x00);
RECORD_FIELD_AT(ident_map_params, release_page, 0x08);
RECORD_FIELD_AT(ident_map_params, alloc_context, 0x10);
RECORD_FIELD_AT(ident_map_params, leaf_flags, 0x18);
RECORD_FIELD_AT(ident_map_params, map_offset, 0x20);
RECORD_FIELD_AT(ident_map_params, use_gigabyte_leaves, 0x28);
RECORD_FIELD_AT(ident_map_params, table_flags, 0x29);
RECORD_SIZE_IS(ident_map_params, 0x31);

struct __attribute__((packed)) table_page_pool_record {
  uint64_t pool_base;
  uint64_t pool_bytes;
  uint64_t pool_used;
};
RECORD_FIELD_AT(table_page_pool_record, pool_base, 0x00);
RECORD_FIELD_AT(table_page_pool_record, pool_bytes, 0x08);
RECORD_FIELD_AT(table_page_pool_record, pool_used, 0x10);
RECORD_SIZE_IS(table_page_pool_record, 0x18);

constexpr uint32_t table_pool_pages = 32;
// Pages of the pool that the 32-bit entry fills with its 0-4 GiB tables.
constexpr uint32_t early_table_pages = 6;

// The table an entry points to.
inline uint64_t* entry_table(uint64_t entry) {
  return reinterpret_cast<uint64_t*>(entry & entry_address_mask & ~(page_size - 1));
}

extern "C" {
// Paging depth, written by the paging-level step before the image copies
// itself (hence kept in the copied data). 4-level by default.
extern uint32_t five_level_paging;   // 0 or 1
extern uint32_t top_level_shift;     // 39 or 48
extern uint32_t level4_entry_count;  // 1 or 512

// Top-level table of the identity map (no flags, no encryption bit).
extern uint64_t ident_top_table;
// The library's parameters as the decompressor sets them.
extern ident_map_params boot_map_params;
extern table_page_pool_record table_page_pool;

// Table-building library. kernel_ident_mapping_init returns 0,
// mapping_no_table_page, or mapping_out_of_reach (nothing written).
int kernel_ident_mapping_init(ident_map_params* params, uint64_t* top, uint64_t pstart, uint64_t pend);
int ident_fill_level4(ident_map_params* params, uint64_t* table, uint64_t addr, uint64_t end);
int ident_fill_level3(ident_map_params* params, uint64_t* table, uint64_t addr, uint64_t end);
void ident_fill_level2(ident_map_params* params, uint64_t* table, uint64_t addr, uint64_t end);
// Gives every table page of the tree under top to release_page, top last.
// Does nothing while release_page is not set.
void release_table_tree(ident_map_params* params, uint64_t* top);
uint64_t table_pool_alloc(void* pool);

// Builds and loads the identity map for the relocated image, the block, the
// command line and the boot data; stops the machine on failure.
void construct_boot_page_tables(boot_parameter_block* block);
// Identity-maps [start, end) widened to 2 MiB; stops the machine on failure.
void map_identity_range(uint64_t start, uint64_t end);

// The page-fault handler: maps the faulting 2 MiB block, or reports and stops
// when the fault is not a missing mapping that it can add.
void page_fault_map_on_demand(trap_frame* frame, uint64_t error_code);
[[noreturn]] void report_page_fault(const char* message, uint64_t error_code, uint64_t address, uint64_t rip);

// Edits the 4 KiB entry that maps address (splitting its 2 MiB leaf first):
// 0, mapping_no_table_page, or mapping_out_of_reach for an address at or
// above 1 << top_level_shift.
int adjust_entry_flags(uint64_t address, uint64_t set_bits, uint64_t clear_bits);
int mapping_drop_cbit(uint64_t address);
int mapping_add_cbit(uint64_t address);
int mapping_remove_present(uint64_t address);
}
