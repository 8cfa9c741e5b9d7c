// Long-mode page tables: building our own (4- or 5-level, from a pool inside
// the image) and walking anyone's. Table pages are reached at their physical
// address, which our own tables keep identity-mapped.
#pragma once

#include <stdint.h>

constexpr uint64_t page_size_4k = 0x1000;
constexpr uint64_t page_size_2m = 0x200000;
constexpr uint64_t page_size_1g = 0x40000000;
constexpr uint64_t cr4_la57 = 1u << 12;

constexpr uint64_t align_down(uint64_t value, uint64_t alignment) {
  return value & ~(alignment - 1);
}
constexpr uint64_t align_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// The tree the kernel runs on after the switch.
struct own_page_tables {
  uint64_t top;     // physical address of the top table (CR3)
  unsigned levels;  // 4 or 5
};

extern own_page_tables kernel_page_tables;

void table_pool_init(uint64_t base, uint64_t bytes);
uint64_t table_pool_pages_left();
// A zeroed table page, or 0 when the pool is used up.
uint64_t table_pool_alloc();

// Maps [va, va + length) to [pa, ...) with pages of page_size (4 KiB or
// 2 MiB), all three aligned to it. Present entries are left as they are.
// Result: entries added, or -1 when the pool ran out.
int64_t map_range(const own_page_tables& tables, uint64_t va, uint64_t pa, uint64_t length,
                  uint64_t page_size);

// Makes [address, address + length) reachable at the same address through
// our tables, adding 2 MiB identity pages where needed. False when the range
// cannot be identity-mapped (beyond the canonical lower half, or the pool is
// used up).
bool physical_window(uint64_t address, uint64_t length);

// Supplies a table page of a foreign tree by physical address (null when it
// cannot be read).
typedef const uint64_t* (*table_reader)(uint64_t physical);

struct translation {
  bool present;
  uint64_t physical;    // of va itself
  uint64_t leaf_size;   // 4 KiB, 2 MiB or 1 GiB: how far the leaf reaches
  uint64_t leaf_start;  // first virtual address the leaf maps
};

translation translate(uint64_t top, unsigned levels, uint64_t va, table_reader read_table);
