// The exit-time map to memory_map_entry records: the kind of every EFI type,
// merging (also across the table's end and over skipped descriptors), the
// 128-entry table and the overflow node at its sizing limits, over several
// descriptor strides.
#include "efistub/memory_map_conversion.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "case_names.h"
#include "descriptor_map.h"

namespace {

constexpr uint64_t MiB = 1 << 20;
// 256 with 4 KiB pages, so a descriptor of 256 pages in the tables below covers exactly 1 MiB.
constexpr uint64_t pages_per_mib = MiB / efi_page_size;

// One call of mark_unaccepted_range. The end is exclusive: six MiB of pages from 3 MiB are
// recorded as 3 MiB to 9 MiB.
struct marked_range {
  uint64_t start, end;
  bool operator==(const marked_range&) const = default;
};
// Filled by the mark_unaccepted_range defined below and shared by every test in the program.
// Nothing empties it between tests, so a test that compares it must clear it just before
// converting.
std::vector<marked_range> marked;

// A converted entry in comparable and printable form. The conversion writes memory_map_entry
// records of 20 bytes each; converted_block::entries copies them field by field into this type so
// that whole vectors can be compared with ==.
struct expected_entry {
  uint64_t start, length;
  uint32_t kind;
  bool operator==(const expected_entry&) const = default;
};
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the same namespace
// as expected_entry. std::hex sticks to the stream, so the kind is printed in hex as well.
void PrintTo(const expected_entry& e, std::ostream* os) {
  *os << std::hex << "{0x" << e.start << ", 0x" << e.length << ", " << e.kind << "}";
}

}  // namespace

// Stands in for the bitmap's marking: the conversion's call is what is checked.
extern "C" void mark_unaccepted_range(uint64_t start, uint64_t end) { marked.push_back({start, end}); }

namespace {

// A zeroed boot parameter block whose loader record describes the given firmware map, the state
// the conversion starts from. The record points into the descriptor_map's own buffer, so that
// object must outlive this one, and another call of its buffer() would invalidate the recorded
// address.
struct converted_block {
  std::unique_ptr<boot_parameter_block> block{new boot_parameter_block{}};
  memory_map_buffer* map = nullptr;

  explicit converted_block(descriptor_map& firmware) {
    map = firmware.buffer();
    auto address = reinterpret_cast<uint64_t>(map->descriptors);
    efi_loader_record& r = block->efi_loader;
    // The record holds the address as two 32-bit halves. It names the first descriptor, not the
    // memory_map_buffer header in front of it.
    r.memory_map_low = static_cast<uint32_t>(address);
    r.memory_map_high = static_cast<uint32_t>(address >> 32);
    r.map_descriptor_size = static_cast<uint32_t>(map->descriptor_size);
    r.memory_map_bytes = static_cast<uint32_t>(map->map_bytes);
  }

  // Entries in the order the conversion wrote them: the table first, then the node's payload if a
  // node is given. Pass a node only after a conversion has filled it; in a fresh node_allocation
  // the payload size is still the fill pattern, and the loop would run far past the buffer.
  std::vector<expected_entry> entries(const boot_data_node* node = nullptr) const {
    std::vector<expected_entry> out;
    for (uint32_t i = 0; i < block->memory_map_count; i++) {
      const memory_map_entry& e = block->memory_map_table[i];
      out.push_back({e.range_start, e.range_length, e.range_kind});
    }
    if (node) {
      auto* e = reinterpret_cast<const memory_map_entry*>(node->node_payload);
      // The payload size counts entry bytes only, without the node's 0x10-byte header, so 20 bytes
      // mean one entry.
      for (uint32_t i = 0; i < node->node_payload_bytes / sizeof(memory_map_entry); i++)
        out.push_back({e[i].range_start, e[i].range_length, e[i].range_kind});
    }
    return out;
  }
};

// A node allocation as exit_boot makes it: pool bytes of whatever content.
struct node_allocation {
  std::vector<uint8_t> bytes;
  // The nonzero fill makes header fields the conversion has to write itself visible: a next_node
  // left alone would read as 0xcc bytes, not as the end of the list.
  explicit node_allocation(uint64_t size) : bytes(size, 0xcc) {}
  boot_data_node* node() { return reinterpret_cast<boot_data_node*>(bytes.data()); }
  uint64_t capacity() const { return bytes.size(); }
};

// The first stride is the bare descriptor, 40 bytes; the others leave 8 and 40 bytes of filler
// after each one. A conversion stepping by sizeof instead of the recorded stride would read 0xa5
// filler as a type with the last two.
const uint64_t strides[] = {sizeof(efi_memory_descriptor), 48, 0x50};

// ---- kinds -----------------------------------------------------------------

TEST(EfiMemoryKind, EveryTypeWithAndWithoutSpecificPurpose) {
  // The second column is expected whenever the specific-purpose bit is clear or not honoured, the
  // third when it is set and honoured. They differ only for types 1 to 4 and 7; type 15 stays ram
  // even then. Kind 0 marks a type that gets no entry, which is what the merge cases call skipped.
  struct row {
    uint32_t type, kind, kind_specific_purpose_honoured;
  };
  const uint32_t ram = map_kind_ram, reserved = map_kind_reserved, soft = map_kind_soft_reserved;
  const row rows[] = {
      {0, reserved, reserved},   {1, ram, soft},       {2, ram, soft},
      {3, ram, soft},            {4, ram, soft},       {5, reserved, reserved},
      {6, reserved, reserved},   {7, ram, soft},       {8, map_kind_unusable, map_kind_unusable},
      {9, map_kind_acpi_reclaimable, map_kind_acpi_reclaimable},
      {10, map_kind_acpi_nvs, map_kind_acpi_nvs},
      {11, reserved, reserved},  {12, reserved, reserved}, {13, reserved, reserved},
      {14, map_kind_persistent, map_kind_persistent}, {15, ram, ram},
      {16, 0, 0},                {0x6fffffff, 0, 0},   {0x70000000, 0, 0},
      {0x80000000, 0, 0},        {0xffffffff, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.type);
    EXPECT_EQ(efi_memory_type_to_kind(r.type, 0, true), r.kind);
    // The bit is set here but not honoured, so the attribute must make no difference.
    EXPECT_EQ(efi_memory_type_to_kind(r.type, EFI_MEMORY_SP, false), r.kind);
    EXPECT_EQ(efi_memory_type_to_kind(r.type, EFI_MEMORY_SP, true), r.kind_specific_purpose_honoured);
    // Only bit 18 makes memory specific-purpose.
    EXPECT_EQ(efi_memory_type_to_kind(r.type, ~EFI_MEMORY_SP, true), r.kind);
  }
}

// ---- merging -----------------------------------------------------------------

struct merge_case {
  const char* name;
  // In firmware order, which the conversion keeps: it does not sort, as the descending case shows.
  std::vector<descriptor_spec> descriptors;
  bool honour_specific_purpose;
  // The kinds in the rows are written as numbers: 1 is ram, 2 reserved and 3 ACPI reclaimable.
  std::vector<expected_entry> entries;
};
PRINTED_AS_ITS_NAME(merge_case)

class MapMerging : public testing::TestWithParam<std::tuple<merge_case, uint64_t>> {};

TEST_P(MapMerging, GivesTheEntries) {
  const auto& [c, stride] = GetParam();
  descriptor_map firmware(stride);
  for (auto& d : c.descriptors) firmware.add(d);
  converted_block converted(firmware);
  marked.clear();
  // No node is needed, since no row comes near 128 entries.
  EXPECT_EQ(convert_exit_memory_map(converted.block.get(), nullptr, 0, c.honour_specific_purpose), EFI_SUCCESS);
  EXPECT_EQ(converted.entries(), c.entries);
  // The same figure is expected for every row, the empty map included, so it does not depend on
  // the descriptors.
  EXPECT_EQ(converted.block->e801_memory_kib, 0x8000u);
  EXPECT_EQ(converted.block->header_copy.boot_data_list, 0u);
}

// Two descriptors merge when their kinds, not their types, are equal and the second starts where
// the entry written last ends. In the second row type 4 covers 16 pages, 0x10000 bytes, from 16
// MiB; type 7 starts right there and is ram too, so one entry of 0x20000 bytes results.
const merge_case merge_cases[] = {
    {"adjacent_conventional", {{7, 0, 256}, {7, MiB, 256}}, true, {{0, 2 * MiB, 1}}},
    {"boot_services_data_then_conventional", {{4, 16 * MiB, 16}, {7, 16 * MiB + 0x10000, 16}}, true,
     {{16 * MiB, 0x20000, 1}}},
    {"gap_keeps_two", {{7, 0, 256}, {7, MiB + 0x1000, 256}}, true, {{0, MiB, 1}, {MiB + 0x1000, MiB, 1}}},
    {"other_kind_keeps_two", {{7, 0, 256}, {9, MiB, 256}}, true, {{0, MiB, 1}, {MiB, MiB, 3}}},
    {"reserved_kinds_merge_too", {{0, 0, 1}, {5, 0x1000, 1}, {11, 0x2000, 2}}, true, {{0, 0x4000, 2}}},
    {"soft_reserved_stays_apart", {{7, 0, 256}, {7, MiB, 256, EFI_MEMORY_SP}}, true,
     {{0, MiB, 1}, {MiB, MiB, map_kind_soft_reserved}}},
    {"nosoftreserve_merges", {{7, 0, 256}, {7, MiB, 256, EFI_MEMORY_SP}}, false, {{0, 2 * MiB, 1}}},
    {"skipped_type_does_not_break_a_merge", {{7, 0, 256}, {16, 8 * MiB, 1}, {7, MiB, 256}}, true,
     {{0, 2 * MiB, 1}}},
    // The skipped range does not extend the previous entry: what follows must
    // touch the previous entry itself.
    {"skipped_type_does_not_bridge_a_gap", {{7, 0, 256}, {0x70000000, MiB, 256}, {7, 2 * MiB, 256}}, true,
     {{0, MiB, 1}, {2 * MiB, MiB, 1}}},
    {"only_the_previous_entry_merges", {{7, 0, 256}, {9, 4 * MiB, 1}, {7, MiB, 256}}, true,
     {{0, MiB, 1}, {4 * MiB, 0x1000, 3}, {MiB, MiB, 1}}},
    {"descending_order_does_not_merge", {{7, MiB, 256}, {7, 0, 256}}, true, {{MiB, MiB, 1}, {0, MiB, 1}}},
    {"unaccepted_becomes_ram_and_merges", {{7, 0, 256}, {15, MiB, 768}}, true, {{0, 4 * MiB, 1}}},
    {"nothing_but_unknown_types", {{16, 0, 1}, {0x80000000, 0x1000, 1}}, true, {}},
    {"empty_map", {}, true, {}},
};
INSTANTIATE_TEST_SUITE_P(cases, MapMerging, testing::Combine(testing::ValuesIn(merge_cases), testing::ValuesIn(strides)),
                         [](const auto& info) {
                           // The stride is part of the name because each case runs once per stride
                           // and GoogleTest requires unique test names.
                           return std::string(std::get<0>(info.param).name) + "_stride_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Marking goes by descriptor, entries by merged range. The 6 MiB from 3 MiB are marked up to 9 MiB
// only, while the entry also takes in the conventional page at 9 MiB and becomes 6 MiB + 0x1000
// long.
TEST(MapConversion, UnacceptedRangesAreMarkedWithTheirWholeExtent) {
  descriptor_map firmware({{15, 3 * MiB, 6 * pages_per_mib}, {7, 9 * MiB, 1}, {15, 64 * MiB, 1}}, 48);
  converted_block converted(firmware);
  marked.clear();
  ASSERT_EQ(convert_exit_memory_map(converted.block.get(), nullptr, 0, true), EFI_SUCCESS);
  EXPECT_EQ(marked, (std::vector<marked_range>{{3 * MiB, 9 * MiB}, {64 * MiB, 64 * MiB + 0x1000}}));
  EXPECT_EQ(converted.entries(),
            (std::vector<expected_entry>{{3 * MiB, 6 * MiB + 0x1000, 1}, {64 * MiB, 0x1000, 1}}));
}

// ---- the table's end and the overflow node ----------------------------------

// count ranges that neither merge nor are skipped: kinds alternate.
descriptor_map separate_ranges(uint32_t count, uint64_t stride) {
  descriptor_map firmware(stride);
  // Each range is one page at i MiB, so neighbours differ in kind and also leave a gap. Even
  // numbers are ram, odd ones ACPI reclaimable; tests that append a descriptor to merge with the
  // last range have to match that type.
  for (uint32_t i = 0; i < count; i++) firmware.add({i % 2 ? 9u : 7u, uint64_t{i} * MiB, 1});
  return firmware;
}

// The entries separate_ranges(count) must convert to, at any stride: one page each, type 7 as kind
// 1 and type 9 as kind 3. Change both functions together.
std::vector<expected_entry> separate_entries(uint32_t count) {
  std::vector<expected_entry> out;
  for (uint32_t i = 0; i < count; i++) out.push_back({uint64_t{i} * MiB, 0x1000, i % 2 ? 3u : 1u});
  return out;
}

class MapOverflow : public testing::TestWithParam<uint64_t> {};

// The node is sized for 32 descriptors more than were counted, less the 128 that fit the table:
// 200 + 32 - 128 = 104 entries of 20 bytes after a 0x10-byte header. So 128 + 104 = 232 separate
// ranges fit, and the 233rd does not.
TEST_P(MapOverflow, NodeSizedForTwoHundredHolds232AndNot233) {
  EXPECT_EQ(overflow_node_bytes(200), 0x10u + 104 * 20);
  for (uint32_t count : {232u, 233u}) {
    SCOPED_TRACE(count);
    descriptor_map firmware = separate_ranges(count, GetParam());
    converted_block converted(firmware);
    node_allocation node(overflow_node_bytes(200));
    efi_status status = convert_exit_memory_map(converted.block.get(), node.node(), node.capacity(), true);
    if (count == 233) {
      EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
      continue;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(converted.block->memory_map_count, 128);
    EXPECT_EQ(node.node()->node_type, node_memory_map_overflow);
    EXPECT_EQ(node.node()->next_node, 0u);
    EXPECT_EQ(node.node()->node_payload_bytes, 104u * 20);
    // The list was empty, so the node becomes its head.
    EXPECT_EQ(converted.block->header_copy.boot_data_list, reinterpret_cast<uint64_t>(node.node()));
    EXPECT_EQ(converted.entries(node.node()), separate_entries(232));
  }
}

TEST_P(MapOverflow, ExactlyOneHundredTwentyEightEntriesLinkNoNode) {
  for (bool with_merging_descriptor : {false, true}) {
    SCOPED_TRACE(with_merging_descriptor);
    descriptor_map firmware = separate_ranges(128, GetParam());
    // 129 descriptors, the last merging into entry 127: still 128 entries.
    if (with_merging_descriptor) firmware.add({9, 127 * MiB + 0x1000, 1});
    converted_block converted(firmware);
    node_allocation node(overflow_node_bytes(129));
    // The whole allocation is compared afterwards, so even a header written without linking the
    // node would be noticed.
    std::vector<uint8_t> untouched = node.bytes;
    ASSERT_EQ(convert_exit_memory_map(converted.block.get(), node.node(), node.capacity(), true), EFI_SUCCESS);
    EXPECT_EQ(converted.block->memory_map_count, 128);
    EXPECT_EQ(converted.block->header_copy.boot_data_list, 0u);
    EXPECT_EQ(node.bytes, untouched);
    std::vector<expected_entry> expected = separate_entries(128);
    if (with_merging_descriptor) expected[127].length = 0x2000;
    EXPECT_EQ(converted.entries(), expected);
  }
}

TEST_P(MapOverflow, MergesAcrossTheTableEnd) {
  // Entry 128 would be the node's first, but it touches entry 127 (same kind).
  descriptor_map firmware = separate_ranges(128, GetParam());
  // Entry 127 is odd, hence type 9, and one page long. These 15 pages start at its end and bring
  // it to 16 pages, 0x10000 bytes, although the table is already full.
  firmware.add({9, 127 * MiB + 0x1000, 15});
  // This touches nothing, so it becomes entry 128 and the only one in the node: 20 payload bytes.
  firmware.add({7, 200 * MiB, 1});
  converted_block converted(firmware);
  node_allocation node(overflow_node_bytes(130));
  ASSERT_EQ(convert_exit_memory_map(converted.block.get(), node.node(), node.capacity(), true), EFI_SUCCESS);
  std::vector<expected_entry> expected = separate_entries(128);
  expected[127].length = 0x10000;
  expected.push_back({200 * MiB, 0x1000, 1});
  EXPECT_EQ(converted.block->memory_map_count, 128);
  EXPECT_EQ(node.node()->node_payload_bytes, 20u);
  EXPECT_EQ(converted.entries(node.node()), expected);
}

TEST_P(MapOverflow, MergesInsideTheNode) {
  descriptor_map firmware = separate_ranges(130, GetParam());
  // Range 129 is the node's second entry, so the merge has to look at the last entry in the node,
  // not at the table's.
  firmware.add({9, 129 * MiB + 0x1000, 1});
  converted_block converted(firmware);
  node_allocation node(overflow_node_bytes(131));
  ASSERT_EQ(convert_exit_memory_map(converted.block.get(), node.node(), node.capacity(), true), EFI_SUCCESS);
  std::vector<expected_entry> expected = separate_entries(130);
  expected[129].length = 0x2000;
  EXPECT_EQ(converted.entries(node.node()), expected);
}

TEST_P(MapOverflow, NodeRoomCountsEveryLaterDescriptor) {
  // The node is checked once, when entry 128 is written, against all the
  // descriptors still to come, merged, skipped or not.
  struct row {
    const char* name;
    uint32_t separate;        // leading descriptors that neither merge nor skip
    uint32_t merging_before;  // then descriptors merging into the last entry
    uint32_t skipped_after;   // descriptors of type 16 at the end
    efi_status status;
  };
  // Both rows have 233 descriptors against a node for 104 entries. In the first, the merging one
  // is used up before entry 128 is written, leaving 232 - 128 = 104 to come, that entry's own
  // included. In the second, the skipped one is still ahead, which makes 105, and the conversion
  // refuses although only 104 entries would be written.
  const row rows[] = {
      {"merge_before_the_table_end_makes_room", 232, 1, 0, EFI_SUCCESS},
      {"skipped_after_counts_against_the_node", 232, 0, 1, EFI_BUFFER_TOO_SMALL},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    descriptor_map firmware(GetParam());
    for (uint32_t i = 0; i < r.separate; i++) {
      firmware.add({i % 2 ? 9u : 7u, uint64_t{i} * MiB, 1});
      // The merging descriptors follow range 0 directly and extend entry 0: the first covers
      // 0x1000 to 0x2000, just where that entry ends. Range 1 at 1 MiB still starts a new entry.
      if (i == 0)
        for (uint32_t m = 0; m < r.merging_before; m++) firmware.add({7, (m + 1) * 0x1000, 1});
    }
    for (uint32_t s = 0; s < r.skipped_after; s++) firmware.add({16, 0, 1});
    converted_block converted(firmware);
    node_allocation node(overflow_node_bytes(200));
    EXPECT_EQ(convert_exit_memory_map(converted.block.get(), node.node(), node.capacity(), true), r.status);
  }
}

// Up to 96 descriptors, the 32 spare ones still fit the table, 96 + 32 = 128, and the size is 0.
// At 97 one entry could spill over. A map that outgrows the table without a node must give an
// error, not a silently shortened map.
TEST_P(MapOverflow, NinetyDescriptorSizingHasNoNodeForMoreThan128) {
  EXPECT_EQ(overflow_node_bytes(90), 0u);
  EXPECT_EQ(overflow_node_bytes(96), 0u);
  EXPECT_EQ(overflow_node_bytes(97), 0x10u + 20);
  descriptor_map firmware = separate_ranges(129, GetParam());
  converted_block converted(firmware);
  EXPECT_EQ(convert_exit_memory_map(converted.block.get(), nullptr, 0, true), EFI_BUFFER_TOO_SMALL);
}

INSTANTIATE_TEST_SUITE_P(strides, MapOverflow, testing::ValuesIn(strides));

// The node is appended after the last existing one; the links already in the list must survive, as
// must the head in the header copy.
TEST(MapConversion, NodeGoesAtTheEndOfTheBootDataList) {
  descriptor_map firmware = separate_ranges(129, 48);
  converted_block converted(firmware);
  boot_data_node first{}, second{};
  first.next_node = reinterpret_cast<uint64_t>(&second);
  converted.block->header_copy.boot_data_list = reinterpret_cast<uint64_t>(&first);
  node_allocation node(overflow_node_bytes(129));
  ASSERT_EQ(convert_exit_memory_map(converted.block.get(), node.node(), node.capacity(), true), EFI_SUCCESS);
  EXPECT_EQ(converted.block->header_copy.boot_data_list, reinterpret_cast<uint64_t>(&first));
  EXPECT_EQ(first.next_node, reinterpret_cast<uint64_t>(&second));
  EXPECT_EQ(second.next_node, reinterpret_cast<uint64_t>(node.node()));
  EXPECT_EQ(node.node()->next_node, 0u);
}

// The record still states 4 * 40 = 160 bytes of descriptors, so the zero stride alone has to end
// the conversion. Stepping through the map by it would never advance.
TEST(MapConversion, ZeroStrideMeansNoDescriptors) {
  descriptor_map firmware = separate_ranges(4, 40);
  converted_block converted(firmware);
  converted.block->efi_loader.map_descriptor_size = 0;
  // A leftover count shows that the conversion sets the field even when it writes no entry.
  converted.block->memory_map_count = 77;
  ASSERT_EQ(convert_exit_memory_map(converted.block.get(), nullptr, 0, true), EFI_SUCCESS);
  EXPECT_EQ(converted.block->memory_map_count, 0);
}

}  // namespace
