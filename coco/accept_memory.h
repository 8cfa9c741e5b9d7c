// Unaccepted memory: the bitmap table of units the platform has not handed
// over yet (kept by the EFI stub's acceptance_bitmap code, which also holds
// the accept-range operation below), finding a loader's table on the
// boot-protocol road, and accepting a range on whatever confidential
// platform the guest runs on (TDX, or SEV-SNP by page validation).
#pragma once

#include <stdint.h>

extern "C" {
// The table in use; 0 when there is none.
extern uint64_t acceptance_bitmap_address;

// The platform probe of accept_range_on_platform: 1 once it has run, and
// then 1 for a TDX guest.
extern uint8_t tdx_probe_done;
extern uint8_t tdx_guest_cached;

// True when the loader passed a table (and acceptance_bitmap_address is set);
// a table of an unknown version stops.
bool find_acceptance_bitmap();
// Accepts every still-unaccepted unit overlapping [start, start + size);
// does nothing without a table.
void accept_unaccepted_range(uint64_t start, uint64_t size);
// Accepts [start, end) on whatever confidential platform this is; returns
// only on success.
void accept_range_on_platform(uint64_t start, uint64_t end);
}
