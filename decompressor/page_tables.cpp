/*
 * Builds page tables that map physical memory at its own address plus a fixed offset, working from
 * the top level down with one fill function per level. Present tables are reused and existing
 * leaves are kept, so ranges can be added to the same tree over many calls. New tables come from
 * the alloc_page callback in the parameters. map_identity_range is the simple way in; it needs
 * boot_map_params and ident_top_table set beforehand and halts on failure.
 */
#include "decompressor/page_tables.h"

#include "decompressor/console.h"

extern "C" {
// These three describe one paging mode and must change together: 0, 39 and 1 for four levels, as
// here, or 1, 48 and 512 for five.
SURVIVES_RELOCATION uint32_t five_level_paging = 0;
SURVIVES_RELOCATION uint32_t top_level_shift = 39;
SURVIVES_RELOCATION uint32_t level4_entry_count = 1;

uint64_t ident_top_table;
ident_map_params boot_map_params;
table_page_pool_record table_page_pool;
}

namespace {

constexpr uint32_t physical_address_bits = 52;

// Works only for a size that is a power of two.
uint64_t align_down(uint64_t value, uint64_t size) { return value & ~(size - 1); }

// End of the size-aligned step that contains addr, capped at end. A step
// that ends at the top of the address space wraps to 0; so does *next then.
uint64_t step_end(uint64_t addr, uint64_t size, uint64_t end, uint64_t* next) {
  *next = align_down(addr, size) + size;
  // For addr 0x40200000, 1 GiB steps and end 0x90000000, the first step ends at 0x80000000. The
  // second is capped at 0x90000000, while *next is 0xc0000000, which ends the caller's loop.
  return *next == 0 || *next > end ? end : *next;
}

// A fresh table page from the pool, or nullptr.
uint64_t* take_table_page(ident_map_params* params) {
  return reinterpret_cast<uint64_t*>(params->alloc_page(params->alloc_context));
}

using level_filler = int (*)(ident_map_params* params, uint64_t* table, uint64_t addr, uint64_t end);

// Fills the table that entry points to; an empty entry first gets a new
// table, linked in once it is filled.
int fill_below(ident_map_params* params, uint64_t* entry, level_filler fill, uint64_t addr, uint64_t end,
               uint64_t extra_bits) {
  if (*entry & entry_present) return fill(params, entry_table(*entry), addr, end);
  uint64_t* table = take_table_page(params);
  if (!table) return mapping_no_table_page;
  // A failure below leaves the entry empty, so a partly filled new table is never reachable
  // through it.
  if (fill(params, table, addr, end)) return mapping_no_table_page;
  *entry = reinterpret_cast<uint64_t>(table) | params->table_flags | extra_bits;
  return 0;
}

// Gives the level-2 filler the common signature. It takes no table pages and so cannot fail.
int fill_level2(ident_map_params* params, uint64_t* table, uint64_t addr, uint64_t end) {
  ident_fill_level2(params, table, addr, end);
  return 0;
}

}  // namespace

extern "C" {

// Hands out pages in sequence without clearing them. The pool must be zero-filled beforehand,
// because the fill functions test an entry's bits before writing it.
uint64_t table_pool_alloc(void* pool) {
  auto* p = static_cast<table_page_pool_record*>(pool);
  // Only the start of the page is checked, so pool_bytes must be a whole number of pages.
  if (p->pool_used >= p->pool_bytes) return 0;
  uint64_t page = p->pool_base + p->pool_used;
  p->pool_used += page_size;
  return page;
}

void ident_fill_level2(ident_map_params* params, uint64_t* table, uint64_t addr, uint64_t end) {
  // The start is rounded down and a partial last block is mapped whole, so the mapping can reach
  // past both ends of the range.
  for (addr = align_down(addr, block_size); addr < end; addr += block_size) {
    uint64_t* entry = &table[(addr >> 21) % entries_per_table];
    if (!(*entry & level2_in_use_bits)) *entry = (addr - params->map_offset) | params->leaf_flags;
    // After the last block of the address space addr would wrap to 0 and the loop would start
    // again from the bottom.
    if (addr + block_size == 0) break;
  }
}

int ident_fill_level3(ident_map_params* params, uint64_t* table, uint64_t addr, uint64_t end) {
  while (addr < end) {
    uint64_t next;
    uint64_t this_end = step_end(addr, gigabyte_size, end, &next);
    uint64_t* entry = &table[(addr >> 30) % entries_per_table];
    if (*entry & entry_large_page) {
      // A 1 GiB leaf stays as it is.
    } else if (params->use_gigabyte_leaves && !(*entry & entry_present) && addr % gigabyte_size == 0 &&
               this_end % gigabyte_size == 0) {
      *entry = (addr - params->map_offset) | params->leaf_flags;
    } else if (fill_below(params, entry, fill_level2, addr, this_end, 0)) {
      return mapping_no_table_page;
    }
    if (next == 0) break;
    addr = next;
  }
  return 0;
}

int ident_fill_level4(ident_map_params* params, uint64_t* table, uint64_t addr, uint64_t end) {
  constexpr uint64_t level4_step = 1ull << 39;
  while (addr < end) {
    uint64_t next;
    uint64_t this_end = step_end(addr, level4_step, end, &next);
    // With a count of 1 the mask is 0, so the index is always 0 and table is the single top entry
    // passed in. With 512 it is an ordinary table index.
    uint64_t* entry = &table[(addr >> 39) & (level4_entry_count - 1)];
    if (fill_below(params, entry, ident_fill_level3, addr, this_end, entry_upper_table_mark))
      return mapping_no_table_page;
    if (next == 0) break;
    addr = next;
  }
  return 0;
}

int kernel_ident_mapping_init(ident_map_params* params, uint64_t* top, uint64_t pstart, uint64_t pend) {
  // Table indexes come from these offset addresses; the leaf entries subtract the offset again to
  // hold physical ones.
  uint64_t addr = pstart + params->map_offset;
  uint64_t end = pend + params->map_offset;
  // Above what the top table spans the top index would wrap onto the entry
  // of a low address; above 2^52 no entry can hold the physical address.
  if (addr < end && (((end - 1) >> (top_level_shift + 9)) || ((pend - 1) >> physical_address_bits)))
    return mapping_out_of_reach;
  // The default is stored in params and kept for later calls, so the encryption mask must be
  // settled before the first one.
  if (!params->table_flags) params->table_flags = table_flag_bits | memory_encryption_mask;

  while (addr < end) {
    uint64_t next;
    uint64_t this_end = step_end(addr, 1ull << top_level_shift, end, &next);
    uint64_t* entry = &top[(addr >> top_level_shift) % entries_per_table];
    // With 4 levels the top table is the level-4 table: its entry serves
    // as a one-entry table.
    int result = five_level_paging
                     ? fill_below(params, entry, ident_fill_level4, addr, this_end, entry_upper_table_mark)
                     : ident_fill_level4(params, entry, addr, this_end);
    if (result) return mapping_no_table_page;
    if (next == 0) break;
    addr = next;
  }
  return 0;
}

void release_table_tree(ident_map_params* params, uint64_t* top) {
  if (!params->release_page) return;
  // Tables are released from the bottom up, because a table's entries must be read before its own
  // page is given back.
  auto release = [params](uint64_t* page) {
    params->release_page(reinterpret_cast<uint64_t>(page), params->alloc_context);
  };
  for (uint32_t i = 0; i < entries_per_table; i++) {
    uint64_t* level4 = &top[i];
    // With four levels the top entry stands in as a one-entry level-4 table. It lies inside the
    // top page, so it is not released separately.
    uint32_t level4_entries = 1;
    if (five_level_paging) {
      if (!(top[i] & entry_present)) continue;
      level4 = entry_table(top[i]);
      level4_entries = level4_entry_count;
    }
    for (uint32_t j = 0; j < level4_entries; j++) {
      if (!(level4[j] & entry_present)) continue;
      uint64_t* level3 = entry_table(level4[j]);
      for (uint32_t k = 0; k < entries_per_table; k++) {
        // A 1 GiB leaf points to memory, not to a table, and must not be followed.
        if (!(level3[k] & entry_present) || (level3[k] & entry_large_page)) continue;
        uint64_t* level2 = entry_table(level3[k]);
        for (uint32_t m = 0; m < entries_per_table; m++) {
          // An entry in use that is not a 2 MiB leaf points to a table of 4 KiB pages. That table
          // is released, but the pages it maps are not.
          if (!(level2[m] & entry_large_page) && (level2[m] & level2_in_use_bits)) release(entry_table(level2[m]));
        }
        release(level2);
      }
      release(level3);
    }
    if (five_level_paging) release(level4);
  }
  release(top);
}

void map_identity_range(uint64_t start, uint64_t end) {
  start = align_down(start, block_size);
  // Rounds up to a whole block: 0x200001 becomes 0x400000, and 0x200000 stays. An end of 0, or one
  // in the last block of the address space, gives 0, and nothing is mapped.
  end = ((end - 1) | (block_size - 1)) + 1;
  if (start >= end) return;
  if (kernel_ident_mapping_init(&boot_map_params, reinterpret_cast<uint64_t*>(ident_top_table), start, end))
    fatal_halt("Error: kernel_ident_mapping_init() failed\n");
}

}  // extern "C"
