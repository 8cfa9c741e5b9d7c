// The 64-bit check of the encryption-bit position: a value written through
// the tables in force must read back unchanged through the new ones.
#pragma once

#include <stdint.h>

extern "C" {
// Written and read back by the round-trip checks; in the copied data.
extern uint64_t cbit_probe_word;

// Maps the confidential-computing blob and its CPUID page on SEV-SNP guests,
// then runs cbit_roundtrip_check. top: the new top-level table.
uint64_t map_blob_then_cbit_roundtrip(uint64_t top);
// Returns top when the check passes or is not needed; halts otherwise.
uint64_t cbit_roundtrip_check(uint64_t top);
}
