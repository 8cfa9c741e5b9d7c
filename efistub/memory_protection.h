// Making code pages read-only and executable where the firmware maps fresh
// allocations non-executable.
#pragma once

#include <stdint.h>

#include "efistub/efi_base.h"

extern "C" {
// Through the memory-attribute protocol: the pages of the range read-only
// and executable, or the status of the call that failed. Without it, through
// the DXE services: read-only and non-executable attributes removed from the
// system memory of the range; always 0.
efi_status protect_code_range(uint64_t start, uint64_t length);

// Code pages of a loaded image read-only (and executable), its data
// non-executable, through the memory-attribute protocol (64-bit firmware).
void harden_image_mappings(uint64_t image_base, uint32_t image_size, uint64_t code_size);
}
