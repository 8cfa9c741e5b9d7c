// State shared across the decompressor, the EFI stub and the
// confidential-guest code.
#pragma once

#include <stdint.h>

#include "image/boot_parameter_block.h"

// Globals written before boot_entry_64 copies the image must live in the
// copied initialised data, not in zero_filled_data (cleared after the copy).
#define SURVIVES_RELOCATION __attribute__((section(".data.survives_relocation")))

extern "C" {
// The boot parameter block in use.
extern boot_parameter_block* active_boot_block;
// Page-table bit marking encrypted pages (the C-bit); 0 when encryption is off.
extern uint64_t memory_encryption_mask;
// Cached SEV status MSR: bit 0 SEV, bit 1 SEV-ES, bit 2 SEV-SNP.
extern uint64_t guest_encryption_status;
// Physical-address bits of a page-table entry; the C-bit is removed from it.
extern uint64_t entry_address_mask;
// 1 in the image; 0 once a 32-bit firmware entry runs.
extern uint8_t native_firmware_calls;
}
