// The ACPI root pointer (RSDP) handed to the kernel proper, and the memory
// the SRAT says cannot be hot-removed, which confines the load-address choice.
#pragma once

#include <stdint.h>

#include "image/record_layout.h"

struct __attribute__((packed)) immovable_range {
  uint64_t base;
  uint64_t size;
};
RECORD_FIELD_AT(immovable_range, base, 0x0);
RECORD_FIELD_AT(immovable_range, size, 0x8);
RECORD_SIZE_IS(immovable_range, 16);

constexpr int immovable_range_capacity = 2048;

extern "C" {
// The first immovable_count entries are valid; a count of 0 restricts nothing.
extern immovable_range immovable_ranges[immovable_range_capacity];
// Kept by the load-address choice from srat_immovable_ranges.
extern int32_t immovable_count;

// Added to every physical address of the BIOS data and ROM areas (the EBDA
// pointer at 0x40e, 0xe0000-0xfffff). 0 in the image, which reaches them
// through the identity map; host tests point it at a simulated first
// megabyte.
extern uint64_t bios_area_base;

// The RSDP's physical address, or 0 when none is found: the loader's value,
// else the EFI configuration tables' (stops the machine when the block
// records an EFI boot without them), else the BIOS-area search.
uint64_t rsdp_search();

// Fills immovable_ranges from the SRAT and returns how many are valid; 0
// (no restriction) for "acpi=off", no RSDP or SRAT, malformed tables or
// 2048 ranges or more.
int srat_immovable_ranges();
}
