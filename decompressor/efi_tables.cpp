/*
 * Derives the firmware's configuration tables from the boot parameter block alone, reading
 * firmware memory without changing it. The loader tag steers everything: it selects the 64-bit or
 * 32-bit layout of the system table and, later, of the configuration entries. A caller takes an
 * array address and a count from config_tables_from_boot_block and hands both to
 * vendor_table_by_guid, which classifies the same block again and so steps through the array with
 * the matching entry width. No state is kept between calls.
 */
#include "decompressor/efi_tables.h"

#include "image/boot_data_node.h"
#include "lib/boot_data_walk.h"
#include "lib/string_routines.h"

namespace {

// The parts of the UEFI system table and configuration-table entries read
// here, in the firmware's own widths.
struct __attribute__((packed)) efi_system_table_64 {
  uint8_t unread_00[0x68];
  uint64_t number_of_table_entries;  // only the low 32 bits are used
  uint64_t configuration_table;
};
struct __attribute__((packed)) efi_system_table_32 {
  uint8_t unread_00[0x40];
  uint32_t number_of_table_entries;
  uint32_t configuration_table;
};
struct __attribute__((packed)) efi_config_entry_64 {
  efi_guid vendor_guid;
  uint64_t vendor_table;
};
// Entry i lies 20 * i bytes into the array here, against 24 * i in the 64-bit layout, so the wrong
// layout would misplace each entry after the first.
struct __attribute__((packed)) efi_config_entry_32 {
  efi_guid vendor_guid;
  uint32_t vendor_table;
};
RECORD_FIELD_AT(efi_system_table_64, number_of_table_entries, 0x68);
RECORD_FIELD_AT(efi_system_table_64, configuration_table, 0x70);
RECORD_FIELD_AT(efi_system_table_32, number_of_table_entries, 0x40);
RECORD_FIELD_AT(efi_system_table_32, configuration_table, 0x44);
RECORD_FIELD_AT(efi_config_entry_64, vendor_table, 16);
RECORD_SIZE_IS(efi_config_entry_64, 24);
RECORD_FIELD_AT(efi_config_entry_32, vendor_table, 16);
RECORD_SIZE_IS(efi_config_entry_32, 20);

template <typename T>
const T* at_physical(uint64_t address) {
  // The number becomes the pointer unchanged, so the memory behind it must be identity-mapped
  // before anything is read through it.
  return reinterpret_cast<const T*>(address);
}

// override_table_address of the first node_efi_table_override node whose
// payload holds the field; 0 when there is none.
uint64_t override_table_address(const boot_parameter_block* block) {
  boot_data_walk walk = boot_data_walk_start(block, walker_efi_tables);
  while (const boot_data_node* node = boot_data_walk_next(&walk)) {
    if (node->node_type != node_efi_table_override) continue;
    // A payload too short for the field is passed over and the walk continues. The first one long
    // enough ends it, even if its address is 0, and the caller then keeps the firmware's own
    // array.
    if (node->node_payload_bytes < sizeof(efi_table_override_payload)) continue;
    return reinterpret_cast<const efi_table_override_payload*>(node->node_payload)->override_table_address;
  }
  return 0;
}

}  // namespace

extern "C" {

int efi_loader_kind(const boot_parameter_block* block) {
  const char* tag = reinterpret_cast<const char*>(&block->efi_loader.loader_tag);
  // Exactly four bytes are compared, so the tag needs no terminating zero.
  if (BOOTLIB_NAME(strncmp)(tag, "EL64", 4) == 0) return efi_loader_64;
  if (BOOTLIB_NAME(strncmp)(tag, "EL32", 4) == 0) return efi_loader_32;
  return efi_loader_none;
}

uint64_t system_table_from_boot_block(const boot_parameter_block* block) {
  return join_halves(block->efi_loader.system_table_low, block->efi_loader.system_table_high);
}

int config_tables_from_boot_block(const boot_parameter_block* block, uint64_t* tables_out,
                                  uint32_t* count_out) {
  // Failures return before either output is written, so the caller's variables keep their old
  // values.
  if (!tables_out || !count_out) return efi_tables_invalid;
  uint64_t systab = system_table_from_boot_block(block);
  if (!systab) return efi_tables_invalid;
  switch (efi_loader_kind(block)) {
    case efi_loader_64: {
      const efi_system_table_64* table = at_physical<efi_system_table_64>(systab);
      uint64_t replacement = override_table_address(block);
      *tables_out = replacement ? replacement : table->configuration_table;
      *count_out = static_cast<uint32_t>(table->number_of_table_entries);
      return 0;
    }
    case efi_loader_32: {
      const efi_system_table_32* table = at_physical<efi_system_table_32>(systab);
      *tables_out = table->configuration_table;
      *count_out = table->number_of_table_entries;
      return 0;
    }
    default:
      return efi_tables_invalid;
  }
}

uint64_t vendor_table_by_guid(const boot_parameter_block* block, uint64_t tables, uint32_t count,
                              efi_guid guid) {
  int kind = efi_loader_kind(block);
  if (kind == efi_loader_none) return 0;
  for (uint32_t i = 0; i < count; i++) {
    if (kind == efi_loader_64) {
      const efi_config_entry_64* entry = at_physical<efi_config_entry_64>(tables) + i;
      // The first match decides. If its table address is itself 0, the caller cannot tell that
      // from finding no match.
      if (compare_bytes(&guid, &entry->vendor_guid, sizeof guid) == 0) return entry->vendor_table;
    } else {
      const efi_config_entry_32* entry = at_physical<efi_config_entry_32>(tables) + i;
      if (compare_bytes(&guid, &entry->vendor_guid, sizeof guid) == 0) return entry->vendor_table;
    }
  }
  return 0;
}

}  // extern "C"
