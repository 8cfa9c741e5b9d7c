/*
 * Follows the path from a boot parameter block to a vendor table: the loader tag gives the
 * firmware's width, the two address halves give the system table, that gives the configuration
 * array and its count, and a GUID search gives the table. Tests start from a zeroed block, usually
 * let fake_firmware::describe_in fill in the tag and address, and then change what the case is
 * about. On 64-bit firmware a list of boot data nodes can replace the array's address but not its
 * count. The last suites cover nodes with short payloads and lists that are too long, whose single
 * warning depends on global state that has to be reset between tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decompressor/efi_tables.h"
#include "console_capture.h"
#include "fake_firmware.h"
#include "guarded_bytes.h"
#include "image/boot_data_node.h"
#include "lib/boot_data_walk.h"

namespace {

// A boot_data_node with its payload in place.
struct __attribute__((packed)) override_node {
  uint64_t next_node;
  uint32_t node_type;
  uint32_t node_payload_bytes;
  efi_table_override_payload payload;
};
// Tests write nodes through override_node while the code reads them as boot_data_node at the same
// address, so the layouts must agree. Packed, the type sits at offset 8 and the payload at 16.
static_assert(offsetof(override_node, node_type) == offsetof(boot_data_node, node_type));
static_assert(offsetof(override_node, payload) == offsetof(boot_data_node, node_payload));

// Zero in every field means no loader tag, no system table and no node list, so a test sets only
// what it needs.
boot_parameter_block blank_block() {
  boot_parameter_block block;
  std::memset(&block, 0, sizeof block);
  return block;
}

// Copies the four characters in memory order, as a loader stores them. On a little-endian host
// "EL64" becomes 0x34364c45. The text must have at least four bytes.
uint32_t tag_of(const char* text) {
  uint32_t tag = 0;
  std::memcpy(&tag, text, 4);
  return tag;
}

struct kind_case {
  const char* name;
  // Four characters and the terminator. The "\0\0\0\0" case fills all five bytes as well, the last
  // from the literal's own terminator.
  const char tag[5];
  int kind;
};

class loader_kind : public testing::TestWithParam<kind_case> {};

TEST_P(loader_kind, classifies_tag) {
  boot_parameter_block block = blank_block();
  block.efi_loader.loader_tag = tag_of(GetParam().tag);
  EXPECT_EQ(efi_loader_kind(&block), GetParam().kind);
}

const kind_case kind_cases[] = {
    {"el64", "EL64", efi_loader_64}, {"el32", "EL32", efi_loader_32}, {"el16", "EL16", efi_loader_none},
    {"lower_case", "el64", efi_loader_none}, {"empty", "\0\0\0\0", efi_loader_none},
};
INSTANTIATE_TEST_SUITE_P(cases, loader_kind, testing::ValuesIn(kind_cases),
                         [](const testing::TestParamInfo<kind_case>& info) { return info.param.name; });

// The address is built as high << 32 | low without looking at the tag, so callers must check the
// loader kind themselves.
TEST(system_table, joins_halves_whatever_the_tag) {
  boot_parameter_block block = blank_block();
  block.efi_loader.loader_tag = tag_of("EL16");
  block.efi_loader.system_table_low = 0x9e5f6018;
  block.efi_loader.system_table_high = 0x1;
  EXPECT_EQ(system_table_from_boot_block(&block), 0x19e5f6018u);
}

// The first three fields are stored little-endian, so 0x8868e871 becomes 71 e8 68 88, while the
// last eight bytes keep their written order and begin bc 22.
TEST(guid, written_form_gives_uefi_byte_order) {
  efi_guid g = make_efi_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc220080c73c8881);
  EXPECT_EQ(std::memcmp(g.bytes, acpi_20_guid_bytes.data(), 16), 0);
}

// Configuration tables with a node list in front of them.
struct node_spec {
  uint32_t type;
  uint64_t payload_address;  // the u64 at payload offset 0x10
};

// Zero can serve as the marker because an override address of zero is itself expected to leave the
// firmware's array in use.
constexpr uint64_t firmware_array = 0;  // expected: the system table's own array

struct config_case {
  const char* name;
  int kind;
  std::vector<node_spec> nodes;
  uint64_t expected_tables;
};

class config_tables : public testing::TestWithParam<config_case> {};

TEST_P(config_tables, picks_array_and_keeps_firmware_count) {
  const config_case& c = GetParam();
  std::vector<fake_config_entry> entries(3, fake_config_entry{acpi_10_guid_bytes, 0x1000});
  // With count_high set, 64-bit firmware's entry count reads 0x100000003 as a whole. The expected
  // 3 shows that only the low half is taken, also when an override replaces the array.
  fake_firmware firmware(c.kind, entries, /*count_high=*/1);
  boot_parameter_block block = blank_block();
  firmware.describe_in(block);
  // Sized once and not grown afterwards, since the nodes point at each other by address and a
  // reallocation would break the links.
  std::vector<override_node> nodes(c.nodes.size());
  for (size_t i = 0; i < nodes.size(); i++) {
    nodes[i].next_node = i + 1 < nodes.size() ? reinterpret_cast<uint64_t>(&nodes[i + 1]) : 0;
    nodes[i].node_type = c.nodes[i].type;
    nodes[i].node_payload_bytes = sizeof(efi_table_override_payload);
    // Fills the payload ahead of the address field, so a read at the wrong offset gives 0xa5 bytes
    // instead of a harmless zero.
    std::memset(nodes[i].payload.unread_00, 0xa5, sizeof nodes[i].payload.unread_00);
    nodes[i].payload.override_table_address = c.nodes[i].payload_address;
  }
  if (!nodes.empty()) block.header_copy.boot_data_list = reinterpret_cast<uint64_t>(nodes.data());

  uint64_t tables = 0;
  uint32_t count = 0;
  ASSERT_EQ(config_tables_from_boot_block(&block, &tables, &count), 0);
  EXPECT_EQ(tables, c.expected_tables == firmware_array ? firmware.tables() : c.expected_tables);
  EXPECT_EQ(count, 3u);
}

// The search stops at the first override node. If that one holds zero, the firmware's array is
// used even though a later override names an address. 32-bit firmware does not consult the list at
// all.
const config_case config_cases[] = {
    {"el64_without_nodes", efi_loader_64, {}, firmware_array},
    {"el64_override", efi_loader_64, {{node_efi_table_override, 0x7e5d0000}}, 0x7e5d0000},
    {"el64_override_of_zero", efi_loader_64, {{node_efi_table_override, 0}}, firmware_array},
    {"el64_override_above_4_gib", efi_loader_64, {{node_efi_table_override, 0x17e5d0000}}, 0x17e5d0000},
    {"el64_override_behind_other_node", efi_loader_64,
     {{node_device_properties, 0x1111000}, {node_efi_table_override, 0x7e5d0000}}, 0x7e5d0000},
    {"el64_first_override_wins", efi_loader_64,
     {{node_efi_table_override, 0x7e5d0000}, {node_efi_table_override, 0x6000}}, 0x7e5d0000},
    {"el64_first_override_of_zero_decides", efi_loader_64,
     {{node_efi_table_override, 0}, {node_efi_table_override, 0x6000}}, firmware_array},
    {"el64_other_nodes_only", efi_loader_64, {{node_device_properties, 0x1111000}}, firmware_array},
    {"el32_without_nodes", efi_loader_32, {}, firmware_array},
    {"el32_ignores_override", efi_loader_32, {{node_efi_table_override, 0x7e5d0000}}, firmware_array},
};
INSTANTIATE_TEST_SUITE_P(cases, config_tables, testing::ValuesIn(config_cases),
                         [](const testing::TestParamInfo<config_case>& info) { return info.param.name; });

TEST(config_tables_el32, array_address_with_bit_31_is_zero_extended) {
  fake_firmware firmware(efi_loader_32, {});
  // Overwrites the 32-bit array address in the system table. Sign extension would turn it into
  // 0xffffffff80001000. Nothing is mapped there for the test, which only compares the address.
  firmware.memory().put<uint32_t>(0x44, 0x80001000);
  boot_parameter_block block = blank_block();
  firmware.describe_in(block);
  uint64_t tables = 0;
  // Starts at 7 so that the expected 0 proves the count was written.
  uint32_t count = 7;
  ASSERT_EQ(config_tables_from_boot_block(&block, &tables, &count), 0);
  EXPECT_EQ(tables, 0x80001000u);
  EXPECT_EQ(count, 0u);
}

TEST(config_tables_refused, leave_outputs_untouched) {
  fake_firmware firmware(efi_loader_64, {{acpi_20_guid_bytes, 0x1000}});
  // Values no successful call here would produce; every refusal below must leave them standing.
  uint64_t tables = 0x5555;
  uint32_t count = 0x66;

  boot_parameter_block block = blank_block();
  firmware.describe_in(block);
  EXPECT_EQ(config_tables_from_boot_block(&block, nullptr, &count), efi_tables_invalid);
  EXPECT_EQ(config_tables_from_boot_block(&block, &tables, nullptr), efi_tables_invalid);

  block.efi_loader.loader_tag = tag_of("EL16");
  EXPECT_EQ(config_tables_from_boot_block(&block, &tables, &count), efi_tables_invalid);

  // Restores the valid tag after the EL16 case, so the zero system table address is the only
  // reason left to refuse.
  firmware.describe_in(block);
  block.efi_loader.system_table_low = block.efi_loader.system_table_high = 0;
  EXPECT_EQ(config_tables_from_boot_block(&block, &tables, &count), efi_tables_invalid);

  EXPECT_EQ(tables, 0x5555u);
  EXPECT_EQ(count, 0x66u);
}

// GUIDs that differ from one another in one byte only, at either end.
constexpr guid_bytes guid_a = acpi_20_guid_bytes;
// Differs from guid_a in the last byte only, which catches a comparison that stops early.
constexpr guid_bytes guid_b = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                               0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x82};
// Differs from guid_a in the first byte only, which catches a comparison that skips the start.
constexpr guid_bytes guid_c = {0x72, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                               0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
// Differs from guid_a in byte 7 only (0x12 for 0x11), so comparing just the two ends would wrongly
// find it.
constexpr guid_bytes guid_absent = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x12,
                                    0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};

const std::vector<fake_config_entry> lookup_entries = {
    {guid_a, 0x7fbfa000},
    {guid_b, 0x80000010},  // bit 31 set: zero-extended on 32-bit firmware
    {guid_b, 0x7f000000},
    {guid_c, 0x123456789abcd000},  // cut to 0x9abcd000 on 32-bit firmware
};

struct lookup_case {
  const char* name;
  int kind;
  const char* tag;  // null: the firmware's own
  guid_bytes guid;
  int count;  // -1: every entry
  uint64_t expected;
};

class vendor_table : public testing::TestWithParam<lookup_case> {};

TEST_P(vendor_table, finds_first_match_within_count) {
  const lookup_case& c = GetParam();
  fake_firmware firmware(c.kind, lookup_entries);
  boot_parameter_block block = blank_block();
  firmware.describe_in(block);
  // Applied after describe_in, which writes the tag itself and would undo this.
  if (c.tag) block.efi_loader.loader_tag = tag_of(c.tag);
  uint32_t count = c.count < 0 ? static_cast<uint32_t>(lookup_entries.size()) : c.count;
  EXPECT_EQ(vendor_table_by_guid(&block, firmware.tables(), count, to_efi_guid(c.guid)), c.expected);
}

// A count of 3 hides guid_c, the fourth entry, although it is present in memory: the count bounds
// the search, not the array's contents. A miss of any kind gives 0.
const lookup_case lookup_cases[] = {
    {"el64_first_entry", efi_loader_64, nullptr, guid_a, -1, 0x7fbfa000},
    {"el64_first_of_two_matches", efi_loader_64, nullptr, guid_b, -1, 0x80000010},
    {"el64_full_width_table", efi_loader_64, nullptr, guid_c, -1, 0x123456789abcd000},
    {"el64_absent", efi_loader_64, nullptr, guid_absent, -1, 0},
    {"el64_match_beyond_count", efi_loader_64, nullptr, guid_c, 3, 0},
    {"el64_count_zero", efi_loader_64, nullptr, guid_a, 0, 0},
    {"el32_first_entry", efi_loader_32, nullptr, guid_a, -1, 0x7fbfa000},
    {"el32_zero_extended_first_match", efi_loader_32, nullptr, guid_b, -1, 0x80000010},
    {"el32_last_entry", efi_loader_32, nullptr, guid_c, -1, 0x9abcd000},
    {"el32_absent", efi_loader_32, nullptr, guid_absent, -1, 0},
    {"el32_count_zero", efi_loader_32, nullptr, guid_a, 0, 0},
    {"not_efi", efi_loader_64, "EL16", guid_a, -1, 0},
};
INSTANTIATE_TEST_SUITE_P(cases, vendor_table, testing::ValuesIn(lookup_cases),
                         [](const testing::TestParamInfo<lookup_case>& info) { return info.param.name; });

// 64-bit firmware may keep its system table and array above 4 GiB: every
// address on that road is read whole.
TEST(vendor_table_el64, tables_above_4_gib_are_reached_whole) {
  fake_firmware firmware(efi_loader_64, lookup_entries, 0, memory_placement::above_4gib);
  boot_parameter_block block = blank_block();
  firmware.describe_in(block);
  // Makes sure the placement took effect; with a zero upper half, code that drops it would still
  // pass.
  ASSERT_NE(block.efi_loader.system_table_high, 0u);
  uint64_t tables = 0;
  uint32_t count = 0;
  ASSERT_EQ(config_tables_from_boot_block(&block, &tables, &count), 0);
  EXPECT_EQ(tables, firmware.tables());
  EXPECT_EQ(count, lookup_entries.size());
  EXPECT_EQ(vendor_table_by_guid(&block, tables, count, to_efi_guid(guid_c)), 0x123456789abcd000u);
}


// An override node whose payload is too short for override_table_address is
// passed over, and nothing behind its declared payload is read (the bytes
// end at an unreadable page). A later full node still counts.
struct short_override_case {
  const char* name;
  uint32_t payload_bytes;
  bool full_node_behind;
  uint64_t expected_tables;
};

class short_override : public testing::TestWithParam<short_override_case> {};

TEST_P(short_override, is_passed_over_unread) {
  const short_override_case& c = GetParam();
  fake_firmware firmware(efi_loader_64, {{acpi_20_guid_bytes, 0x1000}});
  boot_parameter_block block = blank_block();
  firmware.describe_in(block);
  // Holds the node header and the declared payload and nothing more, so reading an address field
  // the payload does not reach touches the unreadable page.
  guarded_bytes node_bytes(sizeof(boot_data_node) + c.payload_bytes);
  auto* node = node_bytes.as<boot_data_node>();
  node->node_type = node_efi_table_override;
  node->node_payload_bytes = c.payload_bytes;
  std::memset(node->node_payload, 0x5a, c.payload_bytes);
  override_node full{};
  full.node_type = node_efi_table_override;
  full.node_payload_bytes = sizeof(efi_table_override_payload);
  full.payload.override_table_address = 0x7e5d0000;
  node->next_node = c.full_node_behind ? reinterpret_cast<uint64_t>(&full) : 0;
  block.header_copy.boot_data_list = node_bytes.address();

  uint64_t tables = 0;
  uint32_t count = 0;
  ASSERT_EQ(config_tables_from_boot_block(&block, &tables, &count), 0);
  EXPECT_EQ(tables, c.expected_tables == firmware_array ? firmware.tables() : c.expected_tables);
}

// The address takes payload bytes 0x10 to 0x17, so 0x17 bytes fall one short and 0x18 are just
// enough. In the last case the address read is the 0x5a fill itself.
const short_override_case short_override_cases[] = {
    {"no_payload", 0, false, firmware_array},
    {"payload_without_the_address", 0x10, false, firmware_array},
    {"one_byte_short", 0x17, false, firmware_array},
    {"one_byte_short_then_a_full_node", 0x17, true, 0x7e5d0000},
    {"exactly_the_field", 0x18, false, 0x5a5a5a5a5a5a5a5a},
};
INSTANTIATE_TEST_SUITE_P(cases, short_override, testing::ValuesIn(short_override_cases),
                         [](const testing::TestParamInfo<short_override_case>& info) { return info.param.name; });

// A list that loops back or runs on is taken to end after
// boot_data_walk_limit nodes, with one warning however often it is walked.
class bounded_list : public testing::Test {
 protected:
  void SetUp() override {
    captured_warnings().clear();
    // The flags that hold the warning to one outlive a test. Left set, they would silence the
    // warning a later test expects.
    std::memset(boot_data_limit_reported, 0, sizeof boot_data_limit_reported);
    block = blank_block();
    firmware.describe_in(block);
  }
  // count nodes in a row, the last one an override of 0x7e5d0000.
  void link_nodes(size_t count) {
    // Replaces the whole list before any address is taken, so the links and the list head point
    // into the final storage.
    nodes.assign(count, override_node{});
    for (size_t i = 0; i < count; i++) {
      nodes[i].next_node = i + 1 < count ? reinterpret_cast<uint64_t>(&nodes[i + 1]) : 0;
      nodes[i].node_type = i + 1 < count ? node_device_properties : node_efi_table_override;
      nodes[i].node_payload_bytes = sizeof(efi_table_override_payload);
      nodes[i].payload.override_table_address = 0x7e5d0000;
    }
    block.header_copy.boot_data_list = reinterpret_cast<uint64_t>(nodes.data());
  }
  uint64_t tables() {
    uint64_t t = 0;
    uint32_t count = 0;
    EXPECT_EQ(config_tables_from_boot_block(&block, &t, &count), 0);
    return t;
  }

  fake_firmware firmware{efi_loader_64, {{acpi_20_guid_bytes, 0x1000}}};
  boot_parameter_block block;
  std::vector<override_node> nodes;
};

// Compared as a whole list, so both a missing warning and a repeated one fail.
const std::vector<std::string> bound_warning = {
    "boot_data_list longer than 1024 nodes (or looping): the rest is ignored"};

TEST_F(bounded_list, node_looping_to_itself_ends_the_list) {
  link_nodes(1);
  // An override here would end the search at the first node and the loop would not be noticed.
  nodes[0].node_type = node_device_properties;
  nodes[0].next_node = reinterpret_cast<uint64_t>(&nodes[0]);
  EXPECT_EQ(tables(), firmware.tables());
  EXPECT_EQ(tables(), firmware.tables());
  EXPECT_EQ(captured_warnings(), bound_warning);
}

TEST_F(bounded_list, override_as_last_of_the_limit_counts) {
  link_nodes(boot_data_walk_limit);
  EXPECT_EQ(tables(), 0x7e5d0000u);
  EXPECT_TRUE(captured_warnings().empty());
}

// One node more than the walk allows: the override sits just out of reach, the firmware's array is
// used, and the cut is reported.
TEST_F(bounded_list, override_one_past_the_limit_is_not_reached) {
  link_nodes(boot_data_walk_limit + 1);
  EXPECT_EQ(tables(), firmware.tables());
  EXPECT_EQ(captured_warnings(), bound_warning);
}

}  // namespace
