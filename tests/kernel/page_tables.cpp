#include "page_tables.h"

#include "kernel_layout.h"
#include "machine_access.h"
#include "memory_routines.h"

namespace {

constexpr uint64_t entry_present = 0x1;
constexpr uint64_t entry_large = 0x80;
// Present, writable, accessed, dirty: nothing here relies on the processor
// setting the last two.
constexpr uint64_t table_flags = 0x63;
constexpr uint64_t entry_address_mask = 0x000ffffffffff000;

struct pool {
  uint64_t base;
  uint64_t bytes;
  uint64_t used;
};

EARLY_DATA pool table_pool;

constexpr unsigned level_shift(unsigned level) { return 12 + 9 * (level - 1); }

constexpr unsigned entry_index(uint64_t va, unsigned level) {
  return static_cast<unsigned>((va >> level_shift(level)) & 511);
}

}  // namespace

EARLY_DATA own_page_tables kernel_page_tables;

void table_pool_init(uint64_t base, uint64_t bytes) { table_pool = {base, bytes, 0}; }

uint64_t table_pool_pages_left() { return (table_pool.bytes - table_pool.used) / page_size_4k; }

uint64_t table_pool_alloc() {
  if (table_pool.bytes - table_pool.used < page_size_4k) return 0;
  uint64_t page = table_pool.base + table_pool.used;
  table_pool.used += page_size_4k;
  memset(reinterpret_cast<void*>(page), 0, page_size_4k);
  return page;
}

int64_t map_range(const own_page_tables& tables, uint64_t va, uint64_t pa, uint64_t length,
                  uint64_t page_size) {
  unsigned leaf_level = page_size == page_size_2m ? 2 : 1;
  uint64_t leaf_flags = table_flags | (leaf_level == 2 ? entry_large : 0);
  int64_t added = 0;
  for (uint64_t done = 0; done < length; done += page_size) {
    uint64_t address = va + done;
    auto* table = reinterpret_cast<uint64_t*>(tables.top);
    bool covered = false;
    for (unsigned level = tables.levels; level > leaf_level && !covered; --level) {
      uint64_t& entry = table[entry_index(address, level)];
      if (!(entry & entry_present)) {
        uint64_t page = table_pool_alloc();
        if (page == 0) return -1;
        entry = page | table_flags;
      } else if (entry & entry_large) {
        covered = true;
      }
      table = reinterpret_cast<uint64_t*>(entry & entry_address_mask);
    }
    if (covered) continue;
    uint64_t& leaf = table[entry_index(address, leaf_level)];
    if (leaf & entry_present) continue;
    leaf = (pa + done) | leaf_flags;
    ++added;
  }
  return added;
}

bool physical_window(uint64_t address, uint64_t length) {
  uint64_t limit = uint64_t{1} << (kernel_page_tables.levels == 5 ? 56 : 47);
  if (length == 0) length = 1;
  if (address >= limit || length > limit - address) return false;
  uint64_t start = align_down(address, page_size_2m);
  uint64_t end = align_up(address + length, page_size_2m);
  int64_t added = map_range(kernel_page_tables, start, start, end - start, page_size_2m);
  if (added < 0) return false;
  if (added > 0) write_cr3(kernel_page_tables.top);
  return true;
}

translation translate(uint64_t top, unsigned levels, uint64_t va, table_reader read_table) {
  translation result{};
  uint64_t table_address = top & entry_address_mask;
  for (unsigned level = levels; level >= 1; --level) {
    const uint64_t* table = read_table(table_address);
    if (table == nullptr) return result;
    uint64_t entry = table[entry_index(va, level)];
    if (!(entry & entry_present)) return result;
    if (level == 1 || (level <= 3 && (entry & entry_large))) {
      uint64_t size = uint64_t{1} << level_shift(level);
      result.present = true;
      result.leaf_size = size;
      result.leaf_start = align_down(va, size);
      result.physical = (entry & entry_address_mask & ~(size - 1)) + (va & (size - 1));
      return result;
    }
    table_address = entry & entry_address_mask;
  }
  return result;
}
