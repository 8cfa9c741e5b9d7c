// Single 4 KiB mappings changed on behalf of the confidential-guest code.
#include "arch/machine.h"
#include "coco/sev_page_state.h"
#include "decompressor/page_tables.h"

namespace {

constexpr uint64_t cache_line_size = 64;

// The level-2 entry for address, reached through entry 0 of the top table,
// or nullptr when a table on the way is missing.
uint64_t* level2_entry_through_first_top_entry(uint64_t address) {
  uint64_t* top = reinterpret_cast<uint64_t*>(ident_top_table);
  uint64_t level4_entry = top[0];
  if (five_level_paging) {
    if (!(top[0] & entry_present)) return nullptr;
    level4_entry = entry_table(top[0])[(address >> 39) & (level4_entry_count - 1)];
  }
  if (!(level4_entry & entry_present)) return nullptr;
  uint64_t level3_entry = entry_table(level4_entry)[(address >> 30) % entries_per_table];
  // A 1 GiB leaf has no level-2 table to edit.
  if (!(level3_entry & entry_present) || (level3_entry & entry_large_page)) return nullptr;
  return &entry_table(level3_entry)[(address >> 21) % entries_per_table];
}

// Replaces the 2 MiB leaf by a table of 4 KiB entries with the split flags.
uint64_t* split_block(uint64_t* level2_entry, uint64_t address) {
  auto* table = reinterpret_cast<uint64_t*>(boot_map_params.alloc_page(boot_map_params.alloc_context));
  if (!table) return nullptr;
  uint64_t base = address & ~(block_size - 1);
  uint64_t flags = boot_map_params.leaf_flags & ~entry_large_page;
  for (uint32_t i = 0; i < entries_per_table; i++) table[i] = (base + i * page_size) | flags;
  *level2_entry = reinterpret_cast<uint64_t>(table) | boot_map_params.table_flags;
  machine_write_cr3(ident_top_table);
  return table;
}

}  // namespace

extern "C" {

int adjust_entry_flags(uint64_t address, uint64_t set_bits, uint64_t clear_bits) {
  // Entry 0 of the top table covers only the first 1 << top_level_shift
  // bytes; an address above them would edit the entry of another page.
  if (address >> top_level_shift) return mapping_out_of_reach;

  // A missing block is mapped by the page-fault handler on this read.
  (void)*reinterpret_cast<volatile uint64_t*>(address);

  uint64_t* level2_entry = level2_entry_through_first_top_entry(address);
  if (!level2_entry) return mapping_no_table_page;
  uint64_t* level1 = (*level2_entry & entry_large_page) ? split_block(level2_entry, address)
                                                         : entry_table(*level2_entry);
  if (!level1) return mapping_no_table_page;
  uint64_t* entry = &level1[(address >> 12) % entries_per_table];
  uint64_t page = address & ~(page_size - 1);

  if ((set_bits | clear_bits) & memory_encryption_mask) {
    // No line may be written back under the old encryption state later.
    machine_memory_fence();
    for (uint64_t line = page; line < page + page_size; line += cache_line_size) machine_flush_cache_line(line);
    if (clear_bits) make_page_shared(page);
  }
  *entry = (*entry | set_bits) & ~clear_bits;
  if (set_bits & memory_encryption_mask) make_page_private(page);

  machine_write_cr3(ident_top_table);
  return 0;
}

int mapping_drop_cbit(uint64_t address) { return adjust_entry_flags(address, 0, memory_encryption_mask); }
int mapping_add_cbit(uint64_t address) { return adjust_entry_flags(address, memory_encryption_mask, 0); }
int mapping_remove_present(uint64_t address) { return adjust_entry_flags(address, 0, entry_present); }

}  // extern "C"
