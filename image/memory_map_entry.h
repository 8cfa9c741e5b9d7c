// One firmware memory-map range, as the boot parameter block carries it.
#pragma once

#include "image/record_layout.h"

// Packing keeps an entry at 20 bytes; natural alignment would pad it to 24, and 128 entries would
// then take 3072 bytes instead of 2560 and overrun their place in the block.
struct __attribute__((packed)) memory_map_entry {
  uint64_t range_start;
  uint64_t range_length;
  uint32_t range_kind;
};

enum : uint32_t {
  map_kind_ram = 1,
  map_kind_reserved = 2,
  map_kind_acpi_reclaimable = 3,
  map_kind_acpi_nvs = 4,
  map_kind_unusable = 5,
  map_kind_persistent = 7,
  map_kind_soft_reserved = 0xefffffff,
};

RECORD_FIELD_AT(memory_map_entry, range_start, 0x00);
RECORD_FIELD_AT(memory_map_entry, range_length, 0x08);
RECORD_FIELD_AT(memory_map_entry, range_kind, 0x10);
RECORD_SIZE_IS(memory_map_entry, 20);
