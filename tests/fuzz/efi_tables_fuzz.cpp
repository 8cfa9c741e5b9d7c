// The EFI configuration tables found from a boot block alone, on 64-bit and
// 32-bit firmware, with override nodes, and the RSDP search that uses them.
// The system table and every array hold exactly what they claim (32-bit
// firmware's below 4 GiB); each lookup is compared with a reference walk.
#include <memory>
#include <string>

#include "console_capture.h"
#include "decompressor/acpi.h"
#include "decompressor/efi_tables.h"
#include "fuzz_support.h"
#include "image/boot_data_node.h"
#include "lib/boot_globals.h"

namespace {

// The RSDP check at the end looks this GUID up first and turns to acpi_10 when the result is zero.
constexpr efi_guid acpi_20 = make_efi_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc220080c73c8881);
constexpr efi_guid acpi_10 = make_efi_guid(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a160090273fc14d);

struct entry {
  efi_guid guid;
  uint64_t table;
};

// A configuration-table array in the firmware's layout for its width.
uint64_t place_array(const std::vector<entry>& entries, bool wide) {
  // An entry is a 16-byte GUID followed directly by the table address, 8 bytes wide or 4, so 24 or
  // 20 bytes with no padding.
  size_t size = wide ? 24 : 20;
  std::vector<uint8_t> bytes(entries.size() * size);
  for (size_t i = 0; i < entries.size(); i++) {
    std::memcpy(&bytes[i * size], entries[i].guid.bytes, 16);
    // With a 4-byte field just the low half of the address is stored, which is why
    // reference_lookup cuts its result to 32 bits for narrow firmware.
    std::memcpy(&bytes[i * size + 16], &entries[i].table, wide ? 8 : 4);
  }
  return low_arena::get().address(low_arena::get().take(bytes.size(), bytes.data(), bytes.size()));
}

// Purely random GUIDs would almost never match an entry, so three choices in four aim at the ACPI
// GUIDs or one already in the list. This also produces duplicates within an array.
efi_guid guid_from(input_reader& in, const std::vector<entry>& known) {
  switch (in.u8() % 4) {
    case 0: return acpi_20;
    case 1: return acpi_10;
    case 2:
      if (!known.empty()) return known[in.below(known.size())].guid;
      [[fallthrough]];
    default: {
      efi_guid g{};
      std::vector<uint8_t> b = in.bytes(16);
      copy_bytes(g.bytes, b);
      return g;
    }
  }
}

uint64_t reference_lookup(const std::vector<entry>& entries, const efi_guid& guid, bool wide) {
  // The first match decides, even if its table is zero: a later duplicate with a real address is
  // not considered, and the result looks the same as a missing GUID.
  for (const entry& e : entries)
    if (std::memcmp(e.guid.bytes, guid.bytes, 16) == 0) return wide ? e.table : static_cast<uint32_t>(e.table);
  return 0;
}

}  // namespace

// Input is consumed in a fixed order, so adding or moving a read changes what existing corpus
// inputs mean from that point on.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_reader in(data, size);
  low_arena::get().reset();
  // Owns the boot data nodes. The chain holds bare addresses, so they must stay alive until the
  // last lookup.
  std::vector<std::unique_ptr<exact_block>> keep;

  exact_block block_bytes(sizeof(boot_parameter_block));
  auto& block = *reinterpret_cast<boot_parameter_block*>(block_bytes.data());
  uint8_t kind = in.u8();
  uint32_t tag = kind % 4 == 0 ? efi_loader_tag_64 : kind % 4 == 1 ? efi_loader_tag_32 : in.u32();
  // Derived from the tag's bytes rather than from kind, because a random tag may happen to spell
  // either signature.
  bool wide = std::memcmp(&tag, "EL64", 4) == 0;
  bool narrow = std::memcmp(&tag, "EL32", 4) == 0;
  block.efi_loader.loader_tag = tag;

  // The firmware's array, and maybe a loader's replacement of it.
  uint64_t count_field = in.u64();
  uint32_t count = static_cast<uint32_t>(count_field) % 64;
  // On 64-bit firmware the upper half of the count stays random and the lookup must report the low
  // half alone: 0x100000045 has low half 69, 69 % 64 is 5, so the field becomes 0x100000005 and
  // the expected count is 5.
  count_field = (count_field & ~uint64_t{0xffffffff}) | count;
  if (!wide) count_field = count;
  // Both arrays have the same length because an override replaces the array's address while the
  // count still comes from the system table.
  std::vector<entry> firmware(count), replacement(count);
  for (std::vector<entry>* list : {&firmware, &replacement})
    for (entry& e : *list) {
      // The replacement also draws from the firmware's GUIDs, so one GUID can lead to different
      // tables in the two arrays and a walk of the wrong one shows up.
      e.guid = guid_from(in, firmware);
      e.table = in.u8() % 4 == 0 ? 0 : in.u64();
    }
  uint64_t firmware_array = place_array(firmware, !narrow);
  uint64_t replacement_array = place_array(replacement, !narrow);

  uint8_t systab_choice = in.u8();
  uint64_t systab = 0;
  if (systab_choice % 8 != 0) {
    size_t bytes = narrow ? 0x48 : 0x78;
    uint8_t* t = low_arena::get().take(bytes);
    // The rest of the system table is noise; the count and array address are written over it
    // afterwards, at the offsets for the firmware's width.
    copy_bytes(t, in.bytes(bytes));
    if (narrow) {
      uint32_t count32 = count, array32 = static_cast<uint32_t>(firmware_array);
      std::memcpy(t + 0x40, &count32, 4);
      std::memcpy(t + 0x44, &array32, 4);
    } else {
      std::memcpy(t + 0x68, &count_field, 8);
      std::memcpy(t + 0x70, &firmware_array, 8);
    }
    systab = low_arena::get().address(t);
  }
  block.efi_loader.system_table_low = static_cast<uint32_t>(systab);
  block.efi_loader.system_table_high = static_cast<uint32_t>(systab >> 32);

  // Boot data: a chain of nodes. Open faults kept out: a list that loops
  // (no walk is bounded) and an override node shorter than its address
  // field (it is read all the same).
  uint64_t expected_override = 0;
  bool override_seen = false;
  // Null until a node exists, so the first is linked from the boot block and later ones from their
  // predecessor.
  boot_data_node* last = nullptr;
  for (unsigned n = in.u8() % 6; n > 0; n--) {
    uint8_t type_choice = in.u8();
    uint32_t type = type_choice % 3 == 0 ? node_efi_table_override : type_choice % 3 == 1 ? in.u32() : 1;
    uint32_t payload = static_cast<uint32_t>(in.below(64));
    if (type == node_efi_table_override && payload < sizeof(efi_table_override_payload))
      payload = sizeof(efi_table_override_payload);
    keep.push_back(std::make_unique<exact_block>(sizeof(boot_data_node) + payload));
    auto* node = reinterpret_cast<boot_data_node*>(keep.back()->data());
    node->node_type = type;
    node->node_payload_bytes = payload;
    if (type == node_efi_table_override) {
      uint64_t address = in.flag() ? replacement_array : 0;
      reinterpret_cast<efi_table_override_payload*>(node->node_payload)->override_table_address = address;
      // The first override node settles the matter even when its address is zero: with 0 followed
      // by the replacement's address, the firmware's array stands.
      if (!override_seen) expected_override = address;
      override_seen = true;
    }
    (last ? last->next_node : block.header_copy.boot_data_list) = keep.back()->address();
    last = node;
  }

  // What the lookups must give.
  int expected_kind = wide ? efi_loader_64 : narrow ? efi_loader_32 : efi_loader_none;
  REQUIRE(efi_loader_kind(&block) == expected_kind);
  REQUIRE(system_table_from_boot_block(&block) == systab);

  bool config_found = systab != 0 && (wide || narrow);
  // An override counts on 64-bit firmware alone; a 32-bit boot keeps the firmware's array whatever
  // the chain holds.
  uint64_t expected_tables = wide && expected_override ? expected_override : firmware_array;
  const std::vector<entry>& expected_entries = wide && expected_override ? replacement : firmware;
  // Marker values, which must still be there after a failed call: outputs are written on success
  // alone.
  uint64_t tables = 0x1111, unused = 0;
  uint32_t found_count = 0x2222, unused_count = 0;
  // A null output pointer is refused whatever the tag and system table are.
  REQUIRE(config_tables_from_boot_block(&block, nullptr, &unused_count) == efi_tables_invalid);
  REQUIRE(config_tables_from_boot_block(&block, &unused, nullptr) == efi_tables_invalid);
  int result = config_tables_from_boot_block(&block, &tables, &found_count);
  if (config_found) {
    REQUIRE(result == 0 && tables == expected_tables && found_count == count);
    for (int k = 0; k < 4; k++) {
      efi_guid guid = guid_from(in, expected_entries);
      REQUIRE(vendor_table_by_guid(&block, tables, found_count, guid) ==
              reference_lookup(expected_entries, guid, wide));
    }
  } else {
    REQUIRE(result == efi_tables_invalid && tables == 0x1111 && found_count == 0x2222);
  }
  if (!wide && !narrow) REQUIRE(vendor_table_by_guid(&block, firmware_array, count, acpi_20) == 0);

  // The RSDP search: a loader's pointer stands; an EFI boot must have its
  // tables; the BIOS areas (blank here) come last.
  block.acpi_root_pointer = in.u8() % 4 == 0 ? in.u64() : 0;
  // rsdp_search takes no argument and finds the block through this global, which is cleared again
  // below because the block is freed on return.
  active_boot_block = &block;
  std::string stop;
  uint64_t rsdp = 0;
  try {
    rsdp = rsdp_search();
  } catch (const fatal_stop& s) {
    stop = s.message;
  }
  active_boot_block = nullptr;
  if (block.acpi_root_pointer) {
    // A nonzero pointer wins before any EFI check, so even a tagged block without a system table
    // must not stop here.
    REQUIRE(stop.empty() && rsdp == block.acpi_root_pointer);
  } else if (!wide && !narrow) {
    REQUIRE(stop.empty() && rsdp == 0);
  } else if (systab == 0) {
    REQUIRE(stop == "EFI support advertised, but unable to locate system table.");
  } else if (expected_tables == 0) {
    REQUIRE(stop == "EFI config table not found.");
  } else {
    uint64_t expected = reference_lookup(expected_entries, acpi_20, wide);
    // Zero covers both an absent acpi_20 entry and one whose table is zero; either way acpi_10 is
    // tried, and if that gives zero too the search must return zero without stopping.
    if (!expected) expected = reference_lookup(expected_entries, acpi_10, wide);
    REQUIRE(stop.empty() && rsdp == expected);
  }
  return 0;
}
