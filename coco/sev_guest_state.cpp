/*
 * Defines the SEV start-up results without initializers, so each reads zero until start-up stores
 * it.
 */
#include "coco/sev_guest_state.h"

#include "lib/boot_globals.h"

extern "C" {
SURVIVES_RELOCATION uint16_t negotiated_ghcb_version;
SURVIVES_RELOCATION uint8_t guest_vmpl;
SURVIVES_RELOCATION uint64_t svsm_calling_area_address;
SURVIVES_RELOCATION uint64_t svsm_calling_area;
SURVIVES_RELOCATION uint64_t cc_blob_address;
}
