/*
 * Clears a boot parameter block by collecting the listed ranges in a zeroed scratch copy, each at
 * its own offset, then overwriting the whole block with that copy.
 */
#include "decompressor/boot_block_sanitise.h"

#include "lib/string_routines.h"

// Takes offset and length from the block's declaration, so an entry follows a field that moves or
// grows.
#define KEPT(field) {offsetof(boot_parameter_block, field), sizeof(boot_parameter_block::field)}

extern "C" {

// A surplus entry fails to compile, but a missing one leaves a {0, 0} range that silently copies
// nothing.
const preserved_boot_field preserved_boot_fields[preserved_boot_field_count] = {
    KEPT(display),
    KEPT(kept_area_040),
    KEPT(kept_area_058),
    KEPT(bios_e980_registers),
    KEPT(kept_area_080),
    KEPT(kept_area_090),
    KEPT(kept_area_0a0),
    KEPT(kept_area_0b0),
    KEPT(efi_loader),
    KEPT(e801_memory_kib),
    KEPT(entry_scratch),
    KEPT(memory_map_count),
    KEPT(disk_record_count),
    KEPT(disk_signature_count),
    KEPT(disk_signatures),
    KEPT(secure_boot_finding),
    KEPT(header_copy),
    KEPT(memory_map_table),
    KEPT(disk_records),
    KEPT(cc_blob_handoff),
};

// On the boot-protocol road zero_filled_data is not yet cleared when this
// runs: the sanitiser clears the scratch itself.
alignas(16) uint8_t boot_block_scratch[sizeof(boot_parameter_block)];

void sanitise_boot_block(boot_parameter_block* block) {
  BOOTLIB_NAME(memset)(boot_block_scratch, 0, sizeof(boot_block_scratch));
  const uint8_t* source = reinterpret_cast<const uint8_t*>(block);
  for (const preserved_boot_field& kept : preserved_boot_fields)
    BOOTLIB_NAME(memcpy)(boot_block_scratch + kept.kept_offset, source + kept.kept_offset, kept.kept_length);
  // Must come last: the kept ranges are read from this same block.
  BOOTLIB_NAME(memcpy)(block, boot_block_scratch, sizeof(boot_block_scratch));
}

}  // extern "C"
