// Interfaces of the stub's console, option and load-option code and of its
// exit and placement code, as the core calls them, until their own headers
// arrive with those branches.
#pragma once

#include <stdint.h>

#include "efistub/efi_base.h"
#include "image/boot_parameter_block.h"

extern "C" {
// Levelled console printer.
int console_print_levelled(const char* format, ...);

// Load options of the loaded-image interface as a UTF-8 command line in
// pool memory; *size receives its length + 1. Null when the pool is full.
char* load_options_to_command_line(const void* loaded_image, int* size);

// Parses the stub's options; the command line may be null.
efi_status stub_options_from_command_line(const char* command_line);
extern uint8_t no_kaslr;
extern int32_t mem_encrypt_choice;

// Leaving boot services with the memory map converted into the block.
efi_status exit_boot(efi_handle image, boot_parameter_block* block);

// Allocates size bytes at a random aligned slot of free conventional memory
// within [lowest, highest].
efi_status place_at_random_slot(uint64_t size, uint64_t alignment, uint64_t* address, uint32_t random,
                                uint32_t memory_type, uint64_t lowest, uint64_t highest);
efi_status rng_protocol_fill(uint64_t bytes, void* buffer);
efi_status publish_seed_table();
efi_status efi_setup_5level_paging();
void switch_paging_levels();
}
