// Clearing a boot parameter block that a loader made by copying the image's
// first sector instead of starting from zeroes.
#pragma once

#include <stdint.h>

#include "image/boot_parameter_block.h"
#include "image/record_layout.h"

// One block range that survives sanitising.
struct __attribute__((packed)) preserved_boot_field {
  uint32_t kept_offset;
  uint32_t kept_length;
};
RECORD_FIELD_AT(preserved_boot_field, kept_offset, 0x0);
RECORD_FIELD_AT(preserved_boot_field, kept_length, 0x4);
RECORD_SIZE_IS(preserved_boot_field, 8);

constexpr uint32_t preserved_boot_field_count = 20;

extern "C" {
// The kept ranges, in the order they are copied.
extern const preserved_boot_field preserved_boot_fields[preserved_boot_field_count];

// The sanitiser's working copy, in zero_filled_data.
extern uint8_t boot_block_scratch[sizeof(boot_parameter_block)];

// Zeroes every byte of the block outside preserved_boot_fields (the
// copied_sector_marker among them). The caller decides from the marker.
void sanitise_boot_block(boot_parameter_block* block);
}
