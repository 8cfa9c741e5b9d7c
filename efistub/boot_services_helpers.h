// Small operations the whole stub shares: configuration tables by GUID,
// whole-page allocation and release, leaving through Exit, and the error
// callback handed to the unpacker. Each makes its firmware calls in the form
// native_firmware_calls names.
#pragma once

#include <stdint.h>

#include "efistub/efi_base.h"

extern "C" {
// The table of the first configuration-table entry whose GUID equals guid,
// or null.
void* stub_vendor_table_by_guid(efi_guid guid);

// Whole pages of EfiLoaderData holding size bytes, page-aligned, ending at
// or below limit (inclusive; below 4 GiB on 32-bit firmware whatever the
// limit). The address goes to *address only on success. A limit below the
// end of the first page leaves no room: EFI_OUT_OF_RESOURCES.
efi_status allocate_below_limit(uint64_t size, uint64_t* address, uint64_t limit);

// Frees the pages an allocation of size bytes at address occupies; a size
// of 0 frees nothing. The firmware's answer is not looked at.
void free_page_range(uint64_t size, uint64_t address);

// Hands status to the firmware's Exit service; halts should Exit return.
[[noreturn]] void exit_to_firmware(efi_handle image, efi_status status);

// The unpacker's error callback: the text as a warning.
void report_unpack_error(const char* text);
}
