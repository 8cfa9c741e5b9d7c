/*
 * Fills tables with 2 MiB identity mappings and links them upwards to the table that CR3 is to
 * name.
 */
#include "tests/loader/identity_tables.h"

#include "tests/loader/loader_memory.h"

namespace {
constexpr uint64_t table_entry_flags = 0x3;  // present, writable
constexpr uint64_t leaf_entry_flags = 0x83;  // present, writable, 2 MiB page
}  // namespace

uint64_t build_identity_tables(identity_table_space* space, uint32_t gigabytes, bool five_level,
                               table_address_of address_of) {
  if (gigabytes > identity_table_gigabytes) gigabytes = identity_table_gigabytes;
  // Clearing first leaves all unused entries not present.
  loader_fill(space, 0, sizeof(*space));
  for (uint32_t g = 0; g < gigabytes; ++g) {
    for (uint32_t i = 0; i < 512; ++i) {
      // For g = 1 and i = 3 the entry is 0x40000000 + 0x600000 + 0x83 = 0x40600083.
      space->level2[g][i] = ((static_cast<uint64_t>(g) << 30) + (static_cast<uint64_t>(i) << 21)) |
                            leaf_entry_flags;
    }
    space->level3[g] = address_of(space->level2[g]) | table_entry_flags;
  }
  space->level4[0] = address_of(space->level3) | table_entry_flags;
  if (!five_level) return address_of(space->level4);
  space->level5[0] = address_of(space->level4) | table_entry_flags;
  return address_of(space->level5);
}
