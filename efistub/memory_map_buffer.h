// The stub's snapshot of the firmware memory map. The exit-time one is
// installed as a configuration table, so the kernel proper reads this very
// layout.
#pragma once

#include <stdint.h>

#include "efistub/efi_base.h"
#include "efistub/firmware_tables.h"
#include "image/record_layout.h"

// Every field lies at its natural alignment: GetMemoryMap writes them in place.
struct memory_map_buffer {
  uint64_t map_bytes;  // capacity before GetMemoryMap, bytes returned after
  uint64_t descriptor_size;
  uint32_t descriptor_version;
  uint32_t unwritten_14;
  uint64_t map_key;
  uint64_t buffer_bytes;  // capacity of descriptors
  uint8_t descriptors[];
};

// The map may grow by this many descriptors between sizing and filling.
constexpr uint64_t memory_map_spare_descriptors = 32;

// The attribute bit of hot-pluggable memory.
constexpr uint64_t efi_memory_hot_pluggable = 0x100000;

// 800f683f-d08b-423a-a293-965c3c6fe2b4: the exit-time map for the kernel.
constexpr efi_guid exit_map_table_guid = make_efi_guid(0x800f683f, 0xd08b, 0x423a, 0xa293965c3c6fe2b4ull);

// Descriptor i of a map, stepped by the firmware's stride.
inline efi_memory_descriptor* map_descriptor(memory_map_buffer* map, uint64_t i) {
  return reinterpret_cast<efi_memory_descriptor*>(map->descriptors + i * map->descriptor_size);
}

// Descriptors the map holds; none when the firmware reports a zero stride.
inline uint64_t map_descriptor_count(const memory_map_buffer* map) {
  return map->descriptor_size ? map->map_bytes / map->descriptor_size : 0;
}

RECORD_FIELD_AT(memory_map_buffer, map_bytes, 0x00);
RECORD_FIELD_AT(memory_map_buffer, descriptor_size, 0x08);
RECORD_FIELD_AT(memory_map_buffer, descriptor_version, 0x10);
RECORD_FIELD_AT(memory_map_buffer, map_key, 0x18);
RECORD_FIELD_AT(memory_map_buffer, buffer_bytes, 0x20);
RECORD_FIELD_AT(memory_map_buffer, descriptors, 0x28);
RECORD_SIZE_IS(memory_map_buffer, 0x28);
