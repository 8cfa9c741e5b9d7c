// SEV start-up: whether the image runs as an AMD SEV guest, and the block's
// published CC-blob address.
#pragma once

#include "image/boot_parameter_block.h"

extern "C" {
// block may be null. Clears the block's cc_blob_handoff and, where the
// processor offers SEV, caches the SEV status in guest_encryption_status.
// An active SEV guest halts for now: its start-up (GHCB protocol, CC blob,
// encryption mask) is still to come.
void sev_guest_startup(boot_parameter_block* block);
}
