// The test loader's own identity page tables for the 64-bit entry: 2 MiB
// pages over [0, mapped_bytes), under a level-4 table or, for LA57, under a
// level-5 table whose entry 0 leads to it.
#pragma once

#include <stdint.h>

constexpr uint32_t identity_table_gigabytes = 64;  // most the tables can map

struct __attribute__((aligned(4096))) identity_table_space {
  uint64_t level5[512];
  uint64_t level4[512];
  uint64_t level3[512];
  uint64_t level2[identity_table_gigabytes][512];
};

// Physical address of a table page; the loader runs identity mapped.
using table_address_of = uint64_t (*)(const void* page);

// Fills `space` to map [0, gigabytes GiB) (at most identity_table_gigabytes)
// and returns the address for CR3: the level-5 table when five_level.
uint64_t build_identity_tables(identity_table_space* space, uint32_t gigabytes, bool five_level,
                               table_address_of address_of);
