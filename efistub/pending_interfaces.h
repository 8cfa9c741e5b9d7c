// The placement service as the main flow calls it, until its own header
// arrives with the exit branch.
#pragma once

#include <stdint.h>

#include "efistub/efi_base.h"

extern "C" {
// Allocates size bytes at a random aligned slot of free conventional memory
// within [lowest, highest].
efi_status place_at_random_slot(uint64_t size, uint64_t alignment, uint64_t* address, uint32_t random,
                                uint32_t memory_type, uint64_t lowest, uint64_t highest);
}
