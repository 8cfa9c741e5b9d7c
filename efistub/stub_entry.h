// The EFI stub's main routine and the firmware image entry's body.
#pragma once

#include <stdint.h>

#include "efistub/efi_base.h"
#include "image/boot_parameter_block.h"

extern "C" {
// Build-time facts of the payload (defined with the image's payload).
extern const uint32_t kernel_unpacked_size;
extern const uint64_t kernel_footprint_size;
extern const uint64_t kernel_code_span;

// The three words whose presence on the command line switches physical
// randomisation off.
extern const char kaslr_blocking_words[3][14];

// Every EFI road ends here (System V convention). Never returns: it jumps
// into the kernel proper or leaves through Exit (or halts).
[[noreturn]] void efi_stub_entry(efi_handle image, void* system_table, boot_parameter_block* block);

// firmware_image_entry's body: builds a block and runs efi_stub_entry.
// Returns only EFI_INVALID_PARAMETER for a refused system table on 64-bit
// firmware.
efi_status firmware_image_entry_body(efi_handle image, void* system_table);

// Jumps to entry with RSI = block; nothing returns.
[[noreturn]] void enter_kernel_proper(uint64_t entry, boot_parameter_block* block);
}

// Steps of the main flow, separated for their tests.

// The first of kaslr_blocking_words found at the start of the command line
// or after a blank (only each word's first occurrence counts), or null.
const char* find_kaslr_blocking_option(const char* command_line);

// True for firmware of revision 2.0 or older whose vendor is
// "American Megatrends"; the vendor text is read no further than its end.
bool old_ami_firmware(uint32_t revision, const uint16_t* vendor);

// The random virtual address for a seed: below 1 GiB with room for the
// kernel's footprint, 2 MiB aligned.
uint64_t random_virtual_address(uint64_t seed, uint64_t footprint);
