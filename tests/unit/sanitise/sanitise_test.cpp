/*
 * Checks that sanitising a boot block leaves a fixed set of byte ranges unchanged and zeroes the
 * others. The expected ranges are written out here, compared with the table in use, and expanded
 * into a per-byte map. The parameterised test fills a block from the boot image and garbage,
 * sanitises it, and uses that map to compare each byte with its input or zero.
 */
#include "decompressor/boot_block_sanitise.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// The kept fields of the block layout, in copy order.
const preserved_boot_field expected_keep_list[] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x8},  {0x060, 0x10}, {0x080, 0x10},  {0x090, 0x10}, {0x0a0, 0x10},
    {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 0x4},  {0x1e4, 0x4},  {0x1e8, 0x1},   {0x1e9, 0x1},  {0x1ea, 0x1},
    {0x290, 0x40}, {0x1ec, 0x1},  {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x4},
};
// Equal counts let the table test index both arrays with one loop variable.
static_assert(std::size(expected_keep_list) == preserved_boot_field_count);

// A byte map makes the order of the ranges irrelevant and exposes the gaps: 0x040 + 0x14 ends at
// 0x054, so 0x054 to 0x057 must be cleared. at() throws if a range leaves the block.
std::vector<bool> kept_bytes() {
  std::vector<bool> kept(sizeof(boot_parameter_block), false);
  for (const auto& field : expected_keep_list)
    for (uint32_t i = 0; i < field.kept_length; i++) kept.at(field.kept_offset + i) = true;
  return kept;
}

std::vector<uint8_t> image_first_4k() {
  std::ifstream file(BOOTIMAGE_FILE, std::ios::binary);
  std::vector<uint8_t> bytes(sizeof(boot_parameter_block), 0);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // EXPECT is used because ASSERT cannot return from a function with a result; after a short read
  // the tail stays zero.
  EXPECT_EQ(file.gcount(), static_cast<std::streamsize>(bytes.size())) << "cannot read " << BOOTIMAGE_FILE;
  return bytes;
}

// Bit 0x40 keeps the value from ever being zero, so an uncleared byte is noticed. Neighbours
// differ too: offsets 0 and 1 give 0x4b and 0x70.
uint8_t garbage(size_t offset) { return static_cast<uint8_t>((offset * 37 + 11) | 0x40); }

TEST(PreservedBootFields, AreTheKeptFieldsInCopyOrder) {
  for (uint32_t i = 0; i < preserved_boot_field_count; i++) {
    EXPECT_EQ(preserved_boot_fields[i].kept_offset, expected_keep_list[i].kept_offset) << "record " << i;
    EXPECT_EQ(preserved_boot_fields[i].kept_length, expected_keep_list[i].kept_length) << "record " << i;
  }
}

struct sanitise_case {
  const char* name;
  bool garbage_in_kept_bytes;  // else the image's own bytes stay there
};

class SanitiseBootBlock : public ::testing::TestWithParam<sanitise_case> {};

TEST_P(SanitiseBootBlock, KeepsKeptBytesAndZeroesTheRest) {
  std::vector<bool> kept = kept_bytes();
  std::vector<uint8_t> bytes = image_first_4k();
  ASSERT_NE(bytes[offsetof(boot_parameter_block, copied_sector_marker)], 0) << "the image's marker";
  for (size_t i = 0; i < bytes.size(); i++)
    if (!kept[i] || GetParam().garbage_in_kept_bytes) bytes[i] = garbage(i);

  boot_parameter_block block;
  // The call works on a copy, so bytes still holds the expected input afterwards.
  std::memcpy(&block, bytes.data(), sizeof(block));
  // On the boot-protocol road the scratch buffer is uncleared zero-filled data.
  std::memset(boot_block_scratch, 0xcc, sizeof(boot_block_scratch));
  // A byte carried over from the dirty scratch buffer would show up as 0xcc in the comparison.
  sanitise_boot_block(&block);

  const auto* after = reinterpret_cast<const uint8_t*>(&block);
  for (size_t i = 0; i < bytes.size(); i++)
    ASSERT_EQ(after[i], kept[i] ? bytes[i] : 0) << "offset 0x" << std::hex << i << (kept[i] ? " kept" : " cleared");

  // The same result by field name, which ties the struct's members to the cleared offsets.
  EXPECT_EQ(block.copied_sector_marker, 0);
  EXPECT_EQ(block.acpi_root_pointer, 0u);
  EXPECT_EQ(block.initrd_address_high, 0u);
  EXPECT_EQ(block.initrd_size_high, 0u);
  EXPECT_EQ(block.command_line_high, 0u);
  EXPECT_EQ(block.keyboard_shift_state, 0);
  for (uint8_t b : block.display_edid) EXPECT_EQ(b, 0);
  EXPECT_EQ(std::memcmp(&block.header_copy, bytes.data() + 0x1f1, sizeof(block.header_copy)), 0);
}

INSTANTIATE_TEST_SUITE_P(Blocks, SanitiseBootBlock,
                         ::testing::Values(sanitise_case{"image_bytes_kept", false},
                                           sanitise_case{"garbage_everywhere", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
