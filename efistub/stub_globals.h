// The EFI stub's firmware handles and run-wide state, in zero-filled data.
#pragma once

#include <stdint.h>

#include "efistub/efi_base.h"

extern "C" {
// The system table in use (64-bit or 32-bit layout, as native_firmware_calls
// says). Set by firmware_image_entry and again by efi_stub_entry.
extern void* firmware_system_table_pointer;
// The running image's loaded-image protocol interface; null on the handover
// roads.
extern void* stub_loaded_image;
// The PI DXE services table, null when absent or rejected.
extern void* dxe_services_table;
// The memory-attribute protocol interface, null when the firmware has none.
extern void* memory_attribute_protocol;
// The command-line word that switched physical randomisation off, or null.
extern const char* kaslr_blocking_option;
}
