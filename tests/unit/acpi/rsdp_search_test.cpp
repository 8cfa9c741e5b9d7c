// rsdp_search over a simulated first megabyte and fake EFI firmware.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "acpi_tables.h"
#include "console_capture.h"
#include "decompressor/acpi.h"
#include "fake_firmware.h"
#include "image/boot_data_node.h"
#include "lib/boot_globals.h"

namespace {

// Room past 1 MiB for an EBDA near the top and a 36-byte read at 0xffff0.
constexpr size_t simulated_bytes = 0x100000 + 0x1000;

// Physical addresses in these tests are offsets into low_megabyte, because SetUp makes
// bios_area_base the buffer's own address. An expected 0xf5a30 is therefore low_megabyte[0xf5a30].
class rsdp_search_test : public testing::Test {
 protected:
  void SetUp() override {
    std::memset(&block, 0, sizeof block);
    active_boot_block = &block;
    bios_area_base = reinterpret_cast<uint64_t>(low_megabyte.data());
  }
  // Both globals outlive the fixture, while the buffer and block they point at die with it.
  // Clearing them keeps a later test from following a stale pointer.
  void TearDown() override {
    bios_area_base = 0;
    active_boot_block = nullptr;
  }

  // The BIOS keeps the EBDA's real-mode segment in the word at 0x40e. Shifted left by 4 it is an
  // address, so 0x9fc0 means 0x9fc00.
  void set_ebda_segment(uint16_t segment) { std::memcpy(&low_megabyte[0x40e], &segment, 2); }
  // Revisions 0 and 1 get an XSDT address of 0. No table is built at either address given here,
  // since these tests compare only where the RSDP itself was found.
  void place_rsdp(uint32_t physical, uint8_t revision, rsdp_flaw flaw = rsdp_flaw::none) {
    write_rsdp(&low_megabyte[physical], revision, 0x7fe1a000, revision > 1 ? 0x7fe1b000 : 0, flaw);
  }

  std::vector<uint8_t> low_megabyte = std::vector<uint8_t>(simulated_bytes, 0);
  // Left uninitialised here; SetUp zeroes it, so a test starts with no loader pointer, no EFI tag
  // and an empty boot data list.
  boot_parameter_block block;
};

struct placed_rsdp {
  uint32_t physical;
  uint8_t revision;
  rsdp_flaw flaw;
};

// An expected value of 0 means that no RSDP was found. The entries of placed may be in any order,
// as it is their addresses that decide which one is met first.
struct bios_case {
  const char* name;
  uint16_t ebda_segment;
  std::vector<placed_rsdp> placed;
  uint64_t expected;
};

class bios_areas : public rsdp_search_test, public testing::WithParamInterface<bios_case> {};

TEST_P(bios_areas, finds_first_valid_rsdp) {
  const bios_case& c = GetParam();
  // An RSDP at 0x410 begins just behind the segment word at 0x40e-0x40f, so placing it and setting
  // the segment don't disturb each other.
  for (const placed_rsdp& p : c.placed) place_rsdp(p.physical, p.revision, p.flaw);
  set_ebda_segment(c.ebda_segment);
  EXPECT_EQ(rsdp_search(), c.expected);
}

constexpr rsdp_flaw ok = rsdp_flaw::none;
// The rows sit on the edges of the search. Segment 0x9fc0 gives 0x9fc00, and its first KiB ends at
// 0xa0000, so 0x9fff0 is the last step that counts. Segment 0x40 is passed over although a valid
// RSDP lies at 0x410, while 0x41 is searched from exactly there. In the ROM area the steps run
// from 0xe0000 to 0xffff0, and 0xf0008 is missed because it lies between two of them.
const bios_case bios_cases[] = {
    {"nothing_anywhere", 0x9fc0, {}, 0},
    {"rom_area_only", 0, {{0xf5a30, 2, ok}}, 0xf5a30},
    {"ebda_before_rom_area", 0x9fc0, {{0xf0000, 2, ok}, {0x9fc20, 2, ok}}, 0x9fc20},
    {"ebda_first_step", 0x9fc0, {{0x9fc00, 0, ok}, {0xf0000, 0, ok}}, 0x9fc00},
    {"ebda_last_step", 0x9fc0, {{0x9fff0, 0, ok}}, 0x9fff0},
    {"past_ebda_first_kib", 0x9fc0, {{0xa0000, 0, ok}}, 0},
    {"ebda_segment_0x40_skipped", 0x40, {{0x410, 0, ok}, {0xe0010, 0, ok}}, 0xe0010},
    {"ebda_segment_0x41_searched", 0x41, {{0x410, 0, ok}, {0xe0010, 0, ok}}, 0x410},
    {"broken_ebda_rsdp_falls_to_rom", 0x9fc0, {{0x9fc00, 2, rsdp_flaw::bad_checksum}, {0xf0000, 0, ok}}, 0xf0000},
    {"rom_area_first_step", 0, {{0xe0000, 0, ok}}, 0xe0000},
    {"rom_area_last_step", 0, {{0xffff0, 0, ok}}, 0xffff0},
    {"below_rom_area", 0, {{0xdfff0, 0, ok}}, 0},
    {"off_the_16_byte_steps", 0, {{0xf0008, 0, ok}}, 0},
    {"first_in_rom_area_wins", 0, {{0xf0000, 2, ok}, {0xe1230, 2, ok}}, 0xe1230},
    {"revision_0_needs_only_20_byte_sum", 0, {{0xf0000, 0, rsdp_flaw::bad_extended_checksum}}, 0xf0000},
    {"revision_1_needs_only_20_byte_sum", 0, {{0xf0000, 1, rsdp_flaw::bad_extended_checksum}}, 0xf0000},
    {"revision_2_needs_36_byte_sum", 0,
     {{0xf0000, 2, rsdp_flaw::bad_extended_checksum}, {0xf0100, 2, ok}}, 0xf0100},
    {"revision_3_needs_36_byte_sum", 0,
     {{0xf0000, 3, rsdp_flaw::bad_extended_checksum}, {0xf0100, 2, ok}}, 0xf0100},
    {"bad_20_byte_sum_skipped", 0, {{0xe0000, 0, rsdp_flaw::bad_checksum}, {0xf0000, 0, ok}}, 0xf0000},
    {"bad_signature_skipped", 0, {{0xe0000, 0, rsdp_flaw::bad_signature}, {0xf0000, 0, ok}}, 0xf0000},
};
INSTANTIATE_TEST_SUITE_P(cases, bios_areas, testing::ValuesIn(bios_cases),
                         [](const testing::TestParamInfo<bios_case>& info) { return info.param.name; });

// No RSDP is written at 0x12345678, yet that address must come back as it is, ahead of the valid
// RSDP in the BIOS area.
TEST_F(rsdp_search_test, loader_pointer_is_returned_unchecked) {
  place_rsdp(0xf0000, 2);
  // An EFI tag with no system table would stop the machine if looked at.
  block.efi_loader.loader_tag = efi_loader_tag_64;
  block.acpi_root_pointer = 0x12345678;
  EXPECT_EQ(rsdp_search(), 0x12345678u);
}

// The three addresses differ, so the result alone tells which source the search took.
constexpr uint64_t acpi_20_rsdp = 0x7fb7e000;
constexpr uint64_t acpi_10_rsdp = 0x7fb7e014;
constexpr uint64_t bios_rsdp = 0xf0000;
const guid_bytes other_guid = {0x1, 0x2, 0x3, 0x4};

struct efi_case {
  const char* name;
  int kind;
  std::vector<fake_config_entry> entries;
  uint64_t expected;
};

class efi_tables_road : public rsdp_search_test, public testing::WithParamInterface<efi_case> {};

// A valid RSDP always waits in the BIOS area here. Falling through the EFI tables thus shows up as
// bios_rsdp and can't be mistaken for a failed search, which would give 0.
TEST_P(efi_tables_road, prefers_acpi_20_then_10_then_bios_areas) {
  const efi_case& c = GetParam();
  place_rsdp(bios_rsdp, 2);
  fake_firmware firmware(c.kind, c.entries);
  firmware.describe_in(block);
  EXPECT_EQ(rsdp_search(), c.expected);
}

// In the first row ACPI 1.0 stands before 2.0 and still loses, so array order must not decide. A
// 2.0 entry with address 0 counts as absent and lets the 1.0 entry win.
const efi_case efi_cases[] = {
    {"el64_acpi_20_preferred", efi_loader_64,
     {{other_guid, 0x1000}, {acpi_10_guid_bytes, acpi_10_rsdp}, {acpi_20_guid_bytes, acpi_20_rsdp}}, acpi_20_rsdp},
    {"el64_acpi_10_only", efi_loader_64, {{other_guid, 0x1000}, {acpi_10_guid_bytes, acpi_10_rsdp}}, acpi_10_rsdp},
    {"el64_acpi_20_of_zero", efi_loader_64, {{acpi_20_guid_bytes, 0}, {acpi_10_guid_bytes, acpi_10_rsdp}},
     acpi_10_rsdp},
    {"el64_neither", efi_loader_64, {{other_guid, 0x1000}}, bios_rsdp},
    {"el64_no_entries", efi_loader_64, {}, bios_rsdp},
    {"el32_acpi_20_preferred", efi_loader_32,
     {{acpi_10_guid_bytes, acpi_10_rsdp}, {other_guid, 0x1000}, {acpi_20_guid_bytes, acpi_20_rsdp}}, acpi_20_rsdp},
    {"el32_acpi_10_only", efi_loader_32, {{other_guid, 0x1000}, {acpi_10_guid_bytes, acpi_10_rsdp}}, acpi_10_rsdp},
    {"el32_neither", efi_loader_32, {{other_guid, 0x1000}}, bios_rsdp},
};
INSTANTIATE_TEST_SUITE_P(cases, efi_tables_road, testing::ValuesIn(efi_cases),
                         [](const testing::TestParamInfo<efi_case>& info) { return info.param.name; });

// Both arrays hold an ACPI 2.0 entry, with 0x7fb7e000 in the firmware's own and 0x7e000000 in the
// replacement, so the result shows which array was read.
TEST_F(rsdp_search_test, el64_override_node_replaces_array) {
  fake_firmware firmware(efi_loader_64, {{acpi_20_guid_bytes, acpi_20_rsdp}, {other_guid, 0x1000}});
  fake_firmware replacement(efi_loader_64, {{other_guid, 0x2000}, {acpi_20_guid_bytes, 0x7e000000}});
  firmware.describe_in(block);
  // Packed so that the payload follows the 16-byte node header (8 + 4 + 4) without padding. A
  // next_node of 0 ends the list.
  struct __attribute__((packed)) {
    uint64_t next_node;
    uint32_t node_type;
    uint32_t node_payload_bytes;
    efi_table_override_payload payload;
  } node = {0, node_efi_table_override, sizeof(efi_table_override_payload), {{}, replacement.tables()}};
  // The list is linked by raw address, so the node has to stay alive until the search has
  // returned.
  block.header_copy.boot_data_list = reinterpret_cast<uint64_t>(&node);
  EXPECT_EQ(rsdp_search(), 0x7e000000u);
}

// Turns the exception that stands for a machine stop into its message. A search that returns
// normally gives an empty string, which then fails the comparison with the expected text.
std::string fatal_text(boot_parameter_block& block) {
  active_boot_block = &block;
  try {
    rsdp_search();
  } catch (const fatal_stop& stop) {
    return stop.message;
  }
  return "";
}

TEST_F(rsdp_search_test, efi_boot_without_tables_stops) {
  place_rsdp(bios_rsdp, 2);
  fake_firmware firmware(efi_loader_64, {{acpi_20_guid_bytes, acpi_20_rsdp}});
  firmware.describe_in(block);
  // Cleared after describe_in, so that the EFI tag stays set while both halves of the system
  // table's address are 0.
  block.efi_loader.system_table_low = block.efi_loader.system_table_high = 0;
  EXPECT_EQ(fatal_text(block), "EFI support advertised, but unable to locate system table.");

  // Here the system table exists but its pointer to the config array is zeroed, in the width of
  // the firmware's kind: eight bytes at 0x70 for 64-bit, four at 0x44 for 32-bit.
  for (int kind : {efi_loader_64, efi_loader_32}) {
    fake_firmware without_array(kind, {{acpi_20_guid_bytes, acpi_20_rsdp}});
    if (kind == efi_loader_64)
      without_array.memory().put<uint64_t>(0x70, 0);
    else
      without_array.memory().put<uint32_t>(0x44, 0);
    // Describing the new firmware also replaces the zero system table address left by the first
    // half of the test, which would otherwise stop the search with the earlier message.
    without_array.describe_in(block);
    EXPECT_EQ(fatal_text(block), "EFI config table not found.") << "kind " << kind;
  }
}

}  // namespace
