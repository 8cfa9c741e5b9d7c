// Allocating the kernel's pages at a randomly chosen slot.
#pragma once

#include <stdint.h>

#include "efistub/efi_base.h"

extern "C" {
// Allocates size bytes (whole pages of memory_type) at the aligned slot of
// free conventional memory within [lowest, highest] that random picks
// uniformly; random 0 gives the first slot in map order.
efi_status place_at_random_slot(uint64_t size, uint64_t alignment, uint64_t* address, uint32_t random,
                                uint32_t memory_type, uint64_t lowest, uint64_t highest);
}
