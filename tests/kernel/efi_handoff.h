// A hand-off by the EFI stub: what it left in the block, checked against
// the firmware's own tables, which stay readable after boot services are
// gone. The stub's hand-off is told from a loader's by the exit-map
// configuration table it installs (a loader that leaves boot services
// itself, as GRUB's protected-mode command does, tags the block too but
// installs none); the boot tests compare the verdict with the road.
#pragma once

#include <stdint.h>

#include "efi_map_oracle.h"
#include "image/boot_parameter_block.h"

struct efi_handoff_facts {
  bool firmware_32;       // "EL32"
  uint64_t system_table;  // 0 without an EFI tag or with a bad signature
  uint64_t exit_map;      // the exit-map table (a memory_map_buffer), or 0
  uint64_t acpi_rsdp;     // ACPI 2.0 table, else 1.0, from the configuration tables
  const char* acpi_rsdp_table;  // "acpi_20" or "acpi_10", null for none
  bool stub_road() const { return exit_map != 0; }
};

// Worked out once per boot.
const efi_handoff_facts& efi_handoff(const boot_parameter_block& block);

// The configuration table under guid in the system table the block names,
// or 0 (also without a valid system table).
uint64_t efi_configuration_table(const boot_parameter_block& block, const efi_guid& guid);

// The block's memory map: memory_map_table, and when it is full the first
// overflow node of boot_data_list after it.
block_map_view block_memory_map(const boot_parameter_block& block);

// info lines (handoff_road and the EFI facts); always.
void report_efi_handoff(const boot_parameter_block& block);
// The checks of a hand-off by the stub; nothing on other roads.
void check_efi_handoff(const boot_parameter_block& block);
