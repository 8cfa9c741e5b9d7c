// Unaccepted memory on the boot-protocol road: the loader's bitmap table of
// 2 MiB units the platform has not handed over yet, and accepting the units
// the kernel is unpacked into.
//
// Finding the table needs the EFI configuration tables of the block, and
// accepting needs TDX or SEV-SNP support; both are still to come. Until then
// no table is found, which is what an ordinary machine's firmware gives.
#pragma once

#include <stdint.h>

extern "C" {
// The table in use; 0 when there is none.
extern uint64_t acceptance_bitmap_address;

// True when the loader passed a table (and acceptance_bitmap_address is set).
bool find_acceptance_bitmap();
// Accepts every still-unaccepted unit overlapping [start, start + size);
// does nothing without a table.
void accept_unaccepted_range(uint64_t start, uint64_t size);
}
