/*
 * Zero-valued globals need the section attribute here; nonzero initialisers already place theirs
 * in copied data.
 */
#include "lib/boot_globals.h"

extern "C" {
SURVIVES_RELOCATION boot_parameter_block* active_boot_block;
SURVIVES_RELOCATION uint64_t memory_encryption_mask;
SURVIVES_RELOCATION uint64_t guest_encryption_status;
uint64_t entry_address_mask = 0x000fffffffffffffull;
uint8_t native_firmware_calls = 1;
}
