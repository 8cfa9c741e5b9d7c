// The firmware services that the stub's console, option parser and
// load-option conversion use. The firmware-call layer implements them in the
// native or the mixed form; host tests of those parts may link fakes instead.
#pragma once

#include <stdint.h>

#include "efistub/efi_base.h"

extern "C" {
// AllocatePool / FreePool through the boot services.
efi_status stub_allocate_pool(uint32_t memory_type, uint64_t size, void** buffer);
void stub_free_pool(void* buffer);

// OutputString on the system table's ConOut; the status is not looked at.
void console_write_wide(const uint16_t* text);

// LoadOptions and LoadOptionsSize of a loaded-image protocol interface, read
// in the layout of the running firmware.
void loaded_image_load_options(const void* loaded_image, const uint16_t** options,
                               uint32_t* option_bytes);

// Measures bytes into PCR 9 as event 0 (initrd) or 1 (load options);
// EFI_UNSUPPORTED, silently, when the firmware has no measurement protocol.
efi_status measure_boot_event(uint64_t data, uint64_t bytes, uint32_t event);
}
