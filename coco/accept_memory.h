// Unaccepted memory: the bitmap table of units the platform has not handed
// over yet (kept by the EFI stub's acceptance_bitmap code, which also holds
// the accept-range operation below), and accepting a range on the platform.
//
// Finding a loader's table on the boot-protocol road needs the EFI
// configuration tables of the block, and accepting needs TDX or SEV-SNP
// support; both are still to come. Until then no table is found, and a
// machine that is neither stops when asked to accept.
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
// Accepts [start, end) on whatever confidential platform this is; returns
// only on success.
void accept_range_on_platform(uint64_t start, uint64_t end);
}
