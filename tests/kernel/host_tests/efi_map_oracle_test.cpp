// The test kernel's own conversion of a firmware memory map, which its EFI
// hand-off checks compare the block with: one table of descriptor lists and
// the entries they must give, and the two structural rules on a block map
// split between the table and the overflow node.
#include "efi_map_oracle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct descriptor {
  uint32_t type;
  uint64_t start;
  uint64_t pages;
  uint64_t attribute = 0;
};

// Descriptors as firmware lays them out, stride bytes apart, the gap
// filled with a byte no field may pick up.
std::vector<uint8_t> firmware_map(const std::vector<descriptor>& list, uint64_t stride) {
  // The vector is sized by stride, not by descriptor, so the last descriptor is followed by its
  // gap as well.
  std::vector<uint8_t> bytes(list.size() * stride, 0xcc);
  for (size_t i = 0; i < list.size(); ++i) {
    efi_memory_descriptor d{list[i].type, list[i].start, 0, list[i].pages, list[i].attribute};
    // The stride must be at least the size of a descriptor: a smaller one would let entries
    // overwrite each other and the last copy run past the vector.
    memcpy(&bytes[i * stride], &d, sizeof d);
  }
  return bytes;
}

std::vector<memory_map_entry> convert(const std::vector<descriptor>& list, bool honour, uint64_t stride = 48) {
  std::vector<uint8_t> bytes = firmware_map(list, stride);
  // Conversion merges or drops descriptors, so it needs at most one entry for each of them. The
  // spare slot gives a surplus entry somewhere to go, and it then shows up as a wrong size.
  std::vector<memory_map_entry> out(list.size() + 1);
  uint64_t n = convert_efi_map({bytes.data(), list.size(), stride}, honour, out.data(), out.size());
  // The returned count becomes the vector's size, so a caller comparing sizes is comparing the
  // number of entries produced.
  out.resize(n);
  return out;
}

constexpr uint64_t mib = 0x100000;
// 256, as a firmware page has 4 KiB.
constexpr uint64_t pages_per_mib = mib / efi_page_bytes;
constexpr uint64_t sp = EFI_MEMORY_SP;

// The first number in a `map` row is the firmware's memory type, while the last one in an
// `entries` row is the block's own kind. The two numberings differ: type 7 becomes kind 1, type 9
// kind 3.
struct conversion_case {
  const char* name;
  std::vector<descriptor> map;
  bool honour_soft_reserved;
  std::vector<memory_map_entry> entries;
};

// Merging needs equal resulting kinds, not equal types, and an exact junction. In "every other
// type", types 0, 5 and 6 fill three adjacent pages and give one entry of 0x3000 bytes, while 11,
// 12 and 13 share kind 2 as well but lie a page apart and stay separate. In the last case two
// ranges of 0x40000 pages, 1 GiB each, join into 0x80000000 bytes.
const conversion_case conversion_cases[] = {
    {"adjacent conventional ranges merge", {{7, 0, 4 * pages_per_mib}, {7, 4 * mib, 2 * pages_per_mib}}, true,
     {{0, 6 * mib, 1}}},
    {"boot services data merges with conventional after it",
     {{4, 16 * mib, pages_per_mib}, {7, 17 * mib, pages_per_mib}, {1, 18 * mib, pages_per_mib}}, true,
     {{16 * mib, 3 * mib, 1}}},
    {"a gap keeps same kinds apart", {{7, 0, pages_per_mib}, {7, 2 * mib, pages_per_mib}}, true,
     {{0, mib, 1}, {2 * mib, mib, 1}}},
    {"only an entry ending where the next starts takes it",
     {{7, 2 * mib, pages_per_mib}, {7, mib, pages_per_mib}}, true, {{2 * mib, mib, 1}, {mib, mib, 1}}},
    {"specific-purpose memory is soft-reserved and stays apart",
     {{7, 0, pages_per_mib}, {7, mib, pages_per_mib, sp}, {7, 2 * mib, pages_per_mib}}, true,
     {{0, mib, 1}, {mib, mib, map_kind_soft_reserved}, {2 * mib, mib, 1}}},
    {"nosoftreserve makes it ordinary RAM",
     {{7, 0, pages_per_mib}, {7, mib, pages_per_mib, sp}, {7, 2 * mib, pages_per_mib}}, false, {{0, 3 * mib, 1}}},
    {"the attribute matters only for the RAM types",
     {{9, 0, pages_per_mib, sp}, {0, mib, pages_per_mib, sp}}, true, {{0, mib, 3}, {mib, mib, 2}}},
    {"a type above 15 gives nothing and does not part its neighbours",
     {{7, 0, pages_per_mib}, {16, 0x40000000, 1}, {7, mib, pages_per_mib}, {0x70000000, 0, 1}}, true,
     {{0, 2 * mib, 1}}},
    {"unaccepted memory is RAM", {{15, 0, pages_per_mib}, {7, mib, pages_per_mib}}, true, {{0, 2 * mib, 1}}},
    {"every other type",
     {{0, 0, 1}, {5, 0x1000, 1}, {6, 0x2000, 1}, {8, 0x4000, 1}, {9, 0x6000, 1}, {10, 0x8000, 1},
      {11, 0xa000, 1}, {12, 0xc000, 1}, {13, 0xe000, 1}, {14, 0x10000, 1}},
     true,
     {{0, 0x3000, 2}, {0x4000, 0x1000, 5}, {0x6000, 0x1000, 3}, {0x8000, 0x1000, 4}, {0xa000, 0x1000, 2},
      {0xc000, 0x1000, 2}, {0xe000, 0x1000, 2}, {0x10000, 0x1000, 7}}},
    {"ranges above 4 GiB", {{7, 0x100000000, 0x40000}, {2, 0x140000000, 0x40000}}, true,
     {{0x100000000, 0x80000000, 1}}},
};

TEST(EfiMapOracle, ConvertsAsTheStubDoes) {
  for (const conversion_case& c : conversion_cases) {
    // 40 is the bare descriptor size; 48 and 56 leave gaps of 8 and 16 bytes. A conversion that
    // stepped by its own structure size would pass the first and read filler in the others.
    for (uint64_t stride : {40, 48, 56}) {
      SCOPED_TRACE(std::string(c.name) + ", stride " + std::to_string(stride));
      std::vector<memory_map_entry> got = convert(c.map, c.honour_soft_reserved, stride);
      // Has to be an assertion that stops the test, since the loop below indexes both lists by the
      // size of one.
      ASSERT_EQ(got.size(), c.entries.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].range_start, c.entries[i].range_start) << i;
        EXPECT_EQ(got[i].range_length, c.entries[i].range_length) << i;
        EXPECT_EQ(got[i].range_kind, c.entries[i].range_kind) << i;
      }
    }
  }
}

TEST(EfiMapOracle, CountsPastItsCapacityAndWritesNoFurther) {
  std::vector<descriptor> list;
  // Ranges of 1 MiB at every second MiB never touch, so nothing merges and ten descriptors need
  // ten entries.
  for (uint64_t i = 0; i < 10; ++i) list.push_back({7, 2 * i * mib, pages_per_mib});
  std::vector<uint8_t> bytes = firmware_map(list, 48);
  // Capacity is given as 4 while the array has 5 elements; the fifth keeps its 0xee filling unless
  // the conversion writes too far.
  memory_map_entry out[5];
  memset(out, 0xee, sizeof out);
  // The result is the number of entries needed, not the number written, which is how a caller can
  // tell that its table was too small.
  EXPECT_EQ(convert_efi_map({bytes.data(), list.size(), 48}, true, out, 4), 10u);
  EXPECT_EQ(out[3].range_start, 6 * mib);
  EXPECT_EQ(out[4].range_kind, 0xeeeeeeeeu);
}

TEST(EfiMapOracle, SoftReservedFollowsTheLastEfiListBeforeDoubleDash) {
  // The option must be a whole word in the list of an argument named exactly efi. A later efi=
  // list replaces an earlier one, so "efi=nosoftreserve efi=debug" honours the reservation again.
  // A bare -- ends the search, but "--=1" is an ordinary argument and does not.
  const struct {
    const char* line;
    bool honour;
  } cases[] = {
      {"", true},
      {"efi=nosoftreserve", false},
      {"quiet efi=debug,nosoftreserve root=/dev/sda", false},
      {"efi=nosoftreserve efi=debug", true},
      {"efi=nosoftreserveX", true},
      {"xefi=nosoftreserve", true},
      {"-- efi=nosoftreserve", true},
      {"efi=nosoftreserve --", false},
      {"--=1 efi=nosoftreserve", false},
      {"a\tefi=nosoftreserve", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(honours_soft_reserved(c.line, strlen(c.line)), c.honour);
  }
}

// The result is the index of the later entry of the first mergeable pair, counted through the
// table and on into the node, or the total count if there is no such pair. So 3 means "none" for
// the table alone, but node[0] once the node is attached. In `apart` the node starts 1 MiB after
// table[2] ends, and the answer is the count, 4.
TEST(EfiMapOracle, FindsMergeableEntriesAcrossTheTableAndTheNode) {
  memory_map_entry table[] = {{0, mib, 1}, {mib, mib, 3}, {2 * mib, mib, 1}};
  memory_map_entry node[] = {{3 * mib, mib, 1}, {4 * mib, mib, 2}};
  EXPECT_EQ(first_mergeable_entry({table, 3, nullptr, 0}), 3u);
  EXPECT_EQ(first_mergeable_entry({table, 3, node, 2}), 3u);  // node[0] continues table[2]
  memory_map_entry apart[] = {{4 * mib, mib, 1}};
  EXPECT_EQ(first_mergeable_entry({table, 3, apart, 1}), 4u);
  memory_map_entry within[] = {{0, mib, 1}, {mib, mib, 1}};
  EXPECT_EQ(first_mergeable_entry({within, 2, nullptr, 0}), 1u);
}

// Indices run across table and node here too, and equal maps give their common count, 3. The last
// two cases differ in a single field, the kind of entry 2 and the length of entry 0, to show that
// a matching start is not enough.
TEST(EfiMapOracle, ComparesTheWholeSplitMap) {
  memory_map_entry expected[] = {{0, mib, 1}, {mib, mib, 3}, {2 * mib, mib, 1}};
  memory_map_entry table[] = {{0, mib, 1}, {mib, mib, 3}};
  memory_map_entry node[] = {{2 * mib, mib, 1}};
  EXPECT_EQ(first_difference({table, 2, node, 1}, expected, 3), 3u);
  EXPECT_EQ(first_difference({table, 2, nullptr, 0}, expected, 3), 2u);  // shorter: its size
  memory_map_entry wrong_kind[] = {{2 * mib, mib, 2}};
  EXPECT_EQ(first_difference({table, 2, wrong_kind, 1}, expected, 3), 2u);
  memory_map_entry wrong_length[] = {{0, mib + 1, 1}, {mib, mib, 3}};
  EXPECT_EQ(first_difference({wrong_length, 2, node, 1}, expected, 3), 0u);
}

TEST(EfiMapOracle, KnowsTheKindsTheStubWrites) {
  for (uint32_t kind : {1u, 2u, 3u, 4u, 5u, 7u, 0xefffffffu}) EXPECT_TRUE(valid_map_kind(kind)) << kind;
  // The refused values lie in the gap at 6 and next to or beyond the accepted ones, so a plain
  // range test would not pass.
  for (uint32_t kind : {0u, 6u, 8u, 12u, 0xf0000000u}) EXPECT_FALSE(valid_map_kind(kind)) << kind;
}

}  // namespace
