// Leaving the firmware's boot services: the memory-map snapshots, the exit
// with its one retry on a stale map key, and exit_boot, which sizes what the
// conversion needs before the exit and converts the final map after it.
#pragma once

#include <stdint.h>

#include "efistub/efi_base.h"
#include "efistub/memory_map_buffer.h"
#include "image/boot_parameter_block.h"

// Runs for every map handed to ExitBootServices, right before the call.
using handoff_callback = efi_status (*)(memory_map_buffer* map, void* context);

extern "C" {
// A fresh pool buffer holding the current map, with room for 32 more
// descriptors; with install it is also the exit_map_table_guid table.
efi_status firmware_map_snapshot(memory_map_buffer** map, bool install);

// 0 once boot services are gone. A stale key gets one retry, with only
// GetMemoryMap in between. Once an ExitBootServices call has failed the
// firmware allows nothing but memory-map and allocation services, so a
// failure from then on halts the processor rather than returning to code
// that would print and call Exit.
efi_status boot_services_handoff(efi_handle handle, void* context, handoff_callback callback);

// Describes the map in the efi_loader_record the context points at.
efi_status record_firmware_handoff(memory_map_buffer* map, void* context);

efi_status exit_boot(efi_handle handle, boot_parameter_block* block);
}
