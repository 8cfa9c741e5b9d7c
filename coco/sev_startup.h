// SEV start-up: whether the image runs as an AMD SEV, SEV-ES or SEV-SNP
// guest, and everything the rest of the image needs for that (the
// encryption mask, the cached status, the GHCB version, the SNP CPUID table,
// the VMPL and SVSM calling area, the published CC-blob address).
#pragma once

#include "image/boot_parameter_block.h"

extern "C" {
// 1 once snp_probe_cached has found SEV-SNP active (zero-filled data).
extern uint8_t snp_active_cached;

// block may be null. Always clears the block's cc_blob_handoff first; on an
// unrecoverable finding it ends the guest (termination request) or stops
// with a message, and does not return.
void sev_guest_startup(boot_parameter_block* block);
// True when SEV-SNP is active; on the first yes it also learns the SVSM
// calling area from its MSR when CPUID reports an SVSM the start-up did not
// see.
bool snp_probe_cached();
// Bit 2 (SEV-SNP) of guest_encryption_status.
bool snp_bit_in_status();
}
