// The exit-time firmware map turned into the block's memory_map_entry table
// and its overflow node. Runs after boot services are gone: memory only.
#pragma once

#include <stdint.h>

#include "efistub/efi_base.h"
#include "image/boot_data_node.h"
#include "image/boot_parameter_block.h"

// Entries the block's table holds before the overflow node takes over, and
// the descriptor count from which exit_boot sizes a node (the sizing map's
// count plus the 32 spare descriptors must fit table and node together).
constexpr uint32_t overflow_node_threshold = 96;

// Bytes of an overflow node for a sizing map of n descriptors; 0 for none.
constexpr uint64_t overflow_node_bytes(uint64_t n) {
  return n > overflow_node_threshold
             ? sizeof(boot_data_node) + (n - overflow_node_threshold) * sizeof(memory_map_entry)
             : 0;
}

extern "C" {
// The memory_map_entry kind of an EFI memory type; 0 for types above 15,
// which get no entry. Types 1-4 and 7 with EFI_MEMORY_SP are soft-reserved
// while honour_specific_purpose is true.
uint32_t efi_memory_type_to_kind(uint32_t type, uint64_t attribute, bool honour_specific_purpose);

// Converts the map the block's efi_loader record describes, merging ranges
// of one kind that touch, into memory_map_table and, past 128 entries, into
// overflow (node_capacity bytes, or null), which is then appended to the
// block's boot data list. Type-15 ranges go to mark_unaccepted_range first.
// EFI_BUFFER_TOO_SMALL when the entries do not fit.
efi_status convert_exit_memory_map(boot_parameter_block* block, boot_data_node* overflow,
                                   uint64_t node_capacity, bool honour_specific_purpose);
}
