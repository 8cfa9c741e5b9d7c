// Shared by the page-table and interrupt-table tests: the paging depths, a
// table walker of their own, page-aligned host memory standing in for
// physical memory, and a transcript of the console output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct paging_depth {
  const char* name;
  uint32_t five_level, shift, level4_entries;
};
constexpr paging_depth four_level_paging{"four_level", 0, 39, 1};
constexpr paging_depth five_level_paging_depth{"five_level", 1, 48, 512};

// Everything the code under test keeps in globals, back to a fresh boot.
void reset_boot_state(const paging_depth& depth);

// What the identity map does with an address.
struct translation {
  uint64_t entry = 0;      // the leaf entry; 0 when a table on the way is missing
  uint64_t leaf_size = 0;  // 0x1000, 0x200000 or 0x40000000
  bool mapped() const { return entry & 1; }
  uint64_t physical(uint64_t address) const;
};
translation translate(uint64_t top, uint64_t address);

// Zeroed, page-aligned host memory.
struct host_pages {
  explicit host_pages(size_t count);
  ~host_pages();
  host_pages(const host_pages&) = delete;
  host_pages& operator=(const host_pages&) = delete;
  uint64_t* page(size_t i) const;
  uint64_t address(size_t i = 0) const;
  uint8_t* bytes;
  size_t count;
};

// Host memory at a chosen address (for addresses the walk through top entry
// 0 reaches, or spread far apart); unmapped again on destruction.
struct fixed_mapping {
  fixed_mapping(uint64_t address, size_t bytes);
  ~fixed_mapping();
  fixed_mapping(const fixed_mapping&) = delete;
  fixed_mapping& operator=(const fixed_mapping&) = delete;
  uint64_t address;
  size_t bytes;
};

// Console text since the last reset, in the order printed.
std::string& console_transcript();
// Called before each piece of console output; empty after a reset.
std::function<void()>& on_console_output();
