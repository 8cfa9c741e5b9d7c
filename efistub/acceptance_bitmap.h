// Tracking of memory the firmware left unaccepted, as the exit from boot
// services and the memory-map conversion use it.
#pragma once

#include <stdint.h>

#include "efistub/efi_base.h"
#include "efistub/memory_map_buffer.h"

extern "C" {
// Before the exit: makes sure a table exists for the unaccepted memory of
// the n descriptors of map. EFI_SUCCESS also when none is needed.
efi_status install_acceptance_bitmap(uint32_t n, memory_map_buffer* map);

// After the exit, for each unaccepted range [start, end) of the final map.
void mark_unaccepted_range(uint64_t start, uint64_t end);
}
