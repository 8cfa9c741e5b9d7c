#include "decompressor/acpi.h"

#include "decompressor/boot_globals.h"

extern "C" {
immovable_range immovable_ranges[immovable_range_capacity];
int32_t immovable_count;
uint64_t bios_area_base;

uint64_t rsdp_search() {
  if (active_boot_block && active_boot_block->acpi_root_pointer) return active_boot_block->acpi_root_pointer;
  return 0;
}

// No SRAT is read yet: nothing restricts the choice.
int srat_immovable_ranges() { return 0; }
}
