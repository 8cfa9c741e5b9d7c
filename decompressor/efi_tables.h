// What the boot parameter block tells about the EFI firmware that ran
// before the image, and the firmware's configuration tables found from it
// alone, for 64-bit and 32-bit firmware. Firmware memory is reached through
// the physical addresses as they stand.
#pragma once

#include "image/boot_parameter_block.h"
#include "image/record_layout.h"

enum : int {
  efi_loader_64 = 0,  // "EL64"
  efi_loader_32 = 1,  // "EL32"
  efi_loader_none = 2,
};

// A GUID in the UEFI byte order: the first three groups little-endian.
struct __attribute__((packed)) efi_guid {
  uint8_t bytes[16];
};
RECORD_SIZE_IS(efi_guid, 16);

// The GUID written as d1-d2-d3-d4[0..1]-d4[2..7].
constexpr efi_guid make_efi_guid(uint32_t d1, uint16_t d2, uint16_t d3, uint64_t d4) {
  efi_guid g{};
  for (int i = 0; i < 4; i++) g.bytes[i] = static_cast<uint8_t>(d1 >> (8 * i));
  for (int i = 0; i < 2; i++) g.bytes[4 + i] = static_cast<uint8_t>(d2 >> (8 * i));
  for (int i = 0; i < 2; i++) g.bytes[6 + i] = static_cast<uint8_t>(d3 >> (8 * i));
  for (int i = 0; i < 8; i++) g.bytes[8 + i] = static_cast<uint8_t>(d4 >> (8 * (7 - i)));
  return g;
}

constexpr int efi_tables_invalid = -22;

extern "C" {
// Classifies the block's loader_tag: efi_loader_64, efi_loader_32, or
// efi_loader_none when no EFI firmware started the image.
int efi_loader_kind(const boot_parameter_block* block);

// The system table's address from the two halves, whatever the tag says.
uint64_t system_table_from_boot_block(const boot_parameter_block* block);

// The configuration-table array and its entry count: 0 with both written,
// efi_tables_invalid with neither (no output address, no system table, no
// EFI tag). On 64-bit firmware a node_efi_table_override node with a
// non-zero address replaces the array, never its count. A tables address of
// 0 is passed on as it stands.
int config_tables_from_boot_block(const boot_parameter_block* block, uint64_t* tables_out,
                                  uint32_t* count_out);

// VendorTable of the first of count entries at tables whose GUID is guid;
// 0 when none matches or the block records no EFI boot.
uint64_t vendor_table_by_guid(const boot_parameter_block* block, uint64_t tables, uint32_t count,
                              efi_guid guid);
}
