// The memory-map conversion the EFI stub makes after leaving boot services,
// done once more by the test kernel from the firmware descriptors it
// recorded, so that the block's table can be compared with it; and the
// rules the converted table must keep on its own. Plain code: the host
// tests run it too.
#pragma once

#include <stdint.h>

#include "efistub/firmware_tables.h"
#include "image/memory_map_entry.h"

constexpr uint32_t efi_type_unaccepted = 15;
constexpr uint64_t efi_page_bytes = 0x1000;

// Firmware descriptors, descriptor-size bytes apart.
struct efi_descriptor_list {
  const uint8_t* first;
  uint64_t count;
  uint64_t stride;
  const efi_memory_descriptor& operator[](uint64_t i) const {
    return *reinterpret_cast<const efi_memory_descriptor*>(first + i * stride);
  }
};

// The kind an EFI type becomes, or 0 when it gives no entry (above 15).
uint32_t efi_type_kind(uint32_t type, uint64_t attribute, bool honour_soft_reserved);

// Converts as the stub does: descriptors in the firmware's order, types
// above 15 skipped, a descriptor merged into the entry before it when that
// has the same kind and ends where it starts. Writes at most capacity
// entries and returns how many the conversion gives.
uint64_t convert_efi_map(const efi_descriptor_list& descriptors, bool honour_soft_reserved,
                         memory_map_entry* out, uint64_t capacity);

// False once the command line's last "efi=" list holds "nosoftreserve"
// (before a bare "--"), as the stub's option parsing decides it.
bool honours_soft_reserved(const char* line, uint64_t length);

bool valid_map_kind(uint32_t kind);

// The block's converted map: its table, continued in the overflow node.
struct block_map_view {
  const memory_map_entry* table;
  uint64_t table_count;
  const memory_map_entry* overflow;  // null when there is no overflow node
  uint64_t overflow_count;
  uint64_t size() const { return table_count + overflow_count; }
  const memory_map_entry& operator[](uint64_t i) const {
    return i < table_count ? table[i] : overflow[i - table_count];
  }
};

// Index of the first entry that the conversion would have merged into the
// entry before it, or size() when there is none.
uint64_t first_mergeable_entry(const block_map_view& map);

// Index of the first entry where the block's map and the expected entries
// differ, or size() of both when they agree (also in their number).
uint64_t first_difference(const block_map_view& map, const memory_map_entry* expected, uint64_t expected_count);
