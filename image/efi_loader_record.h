// What the EFI stub leaves in the boot parameter block at its exit from boot
// services; "EL64" or "EL32" in loader_tag marks an EFI boot.
#pragma once

#include "image/record_layout.h"

struct __attribute__((packed)) efi_loader_record {
  uint32_t loader_tag;
  uint32_t system_table_low;
  uint32_t map_descriptor_size;
  uint32_t map_descriptor_version;
  uint32_t memory_map_low;
  uint32_t memory_map_bytes;
  uint32_t system_table_high;
  uint32_t memory_map_high;
};

// The tags as the u32 their four ASCII bytes form in memory.
constexpr uint32_t efi_loader_tag_64 = 0x34364c45;  // "EL64"
constexpr uint32_t efi_loader_tag_32 = 0x32334c45;  // "EL32"

RECORD_FIELD_AT(efi_loader_record, loader_tag, 0x00);
RECORD_FIELD_AT(efi_loader_record, system_table_low, 0x04);
RECORD_FIELD_AT(efi_loader_record, map_descriptor_size, 0x08);
RECORD_FIELD_AT(efi_loader_record, map_descriptor_version, 0x0c);
RECORD_FIELD_AT(efi_loader_record, memory_map_low, 0x10);
RECORD_FIELD_AT(efi_loader_record, memory_map_bytes, 0x14);
RECORD_FIELD_AT(efi_loader_record, system_table_high, 0x18);
RECORD_FIELD_AT(efi_loader_record, memory_map_high, 0x1c);
RECORD_SIZE_IS(efi_loader_record, 32);
