// Files named by an option in the loaded image's UTF-16 load options (such
// as "initrd=file"), read back to back into one run of whole pages.
#pragma once

#include <stdint.h>

#include "efistub/efi_base.h"

extern "C" {
// The device-path-from-text protocol, located on first need; null at start.
extern void* device_path_from_text_interface;

// option: UTF-16, not terminated, option_bytes long. Pages below soft_limit
// are preferred, any below hard_limit taken otherwise.
//   EFI_SUCCESS: at least one byte loaded; *address and *size written.
//   EFI_NOT_READY: no occurrence, or only empty files; both written
//     (0 and 0 when nothing was allocated).
//   EFI_INVALID_PARAMETER: a result address is null.
//   other: the failing step's status; nothing written, nothing kept.
efi_status load_option_files(const void* loaded_image, const uint16_t* option, int option_bytes, uint64_t soft_limit,
                             uint64_t hard_limit, uint64_t* address, uint64_t* size);
}
