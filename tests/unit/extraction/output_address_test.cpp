// The boot entries' output address and copy position, run as the
// instructions the entries themselves assemble: boot_entry_64's in 64 bits,
// boot_entry_32's in 32.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "image/boot_parameter_block.h"

namespace {

// Under the System V x86-64 convention two 64-bit integers come back in RAX and RDX, so the field
// order is part of the agreement with the assembly.
struct relocation_plan {
  uint64_t output;
  uint64_t copy_head;
};

// Output is head rounded up to the alignment and, if the flag is 1, raised to at least 16 MiB. The
// copy then goes to output + unpack span - image span, so that its end meets the end of the unpack
// span: 0x1000000 + 0x37dd000 - 0xb8e000 = 0x3c4f000.
extern "C" relocation_plan entry_output_address(uint64_t head, const boot_parameter_block* block,
                                                const uint8_t* native_firmware_calls, uint64_t image_span);

// The image's own values.
constexpr uint32_t image_alignment = 0x200000;
constexpr uint32_t image_unpack_span = 0x37dd000;
// 64 bits wide, so subtracting it widens the expected sums in the 64-bit table.
constexpr uint64_t image_span = 0xb8e000;

struct output_case {
  const char* name;
  uint64_t head;
  uint32_t load_alignment;
  // Added as an unsigned value: 0xfffff000 must move the copy up by almost 4 GiB, where sign
  // extension would move it down by 0x1000.
  uint32_t inplace_unpack_span;
  uint64_t image_span;
  // Compared with exactly 1: the row with 2 gets no floor, just like those with 0.
  uint8_t native_firmware_calls;
  uint64_t output;
  uint64_t copy_head;
};

// The same head 0x2001000 becomes 0x2200000 with 2 MiB alignment and stays put with 0x1000. When
// both spans are equal they cancel out, and the copy lands on the output address itself.
const output_case cases[] = {
    {"below_16m_raised_to_link_base", 0x100000, image_alignment, image_unpack_span, image_span, 1, 0x1000000,
     0x3c4f000},
    {"aligned_at_32m_stays", 0x2000000, image_alignment, image_unpack_span, image_span, 1, 0x2000000,
     0x2000000 + image_unpack_span - image_span},
    {"misaligned_rounds_up", 0x2001000, image_alignment, image_unpack_span, image_span, 1, 0x2200000,
     0x2200000 + image_unpack_span - image_span},
    {"below_16m_misaligned_raised", 0xf01000, image_alignment, image_unpack_span, image_span, 1, 0x1000000,
     0x3c4f000},
    {"exactly_16m", 0x1000000, image_alignment, image_unpack_span, image_span, 1, 0x1000000, 0x3c4f000},
    {"small_alignment_keeps_offset", 0x2001000, 0x1000, image_unpack_span, image_span, 1, 0x2001000,
     0x2001000 + image_unpack_span - image_span},
    {"span_equal_copies_onto_itself", 0x4000000, image_alignment, 0xb8e000, image_span, 1, 0x4000000,
     0x4000000},
    {"firmware_entry_no_floor", 0x100000, 0x1000, 0xb8e000, image_span, 0, 0x100000, 0x100000},
    {"firmware_entry_rounds_without_floor", 0x301000, image_alignment, image_unpack_span, image_span, 0,
     0x400000, 0x400000 + image_unpack_span - image_span},
    {"other_flag_value_no_floor", 0x100000, 0x1000, 0xb8e000, image_span, 2, 0x100000, 0x100000},
    {"above_4g_in_64_bits", 0x100001000, image_alignment, image_unpack_span, image_span, 1, 0x100200000,
     0x100200000 + image_unpack_span - image_span},
    // The fields are unsigned 32-bit values widened without sign.
    {"span_with_bit_31", 0x2000000, image_alignment, 0xfffff000, image_span, 1, 0x2000000,
     0x2000000 + 0xfffff000ull - image_span},
    {"alignment_bit_31", 0x100000, 0x80000000, image_unpack_span, image_span, 1, 0x80000000,
     0x80000000 + image_unpack_span - image_span},
};

class entry_output_address_test : public testing::TestWithParam<output_case> {};

TEST_P(entry_output_address_test, matches) {
  const output_case& c = GetParam();
  boot_parameter_block block;
  // The fill is nonzero, so a read from a wrong offset would tend to show up as a wrong address
  // instead of passing as 0.
  std::memset(&block, 0xa5, sizeof(block));  // the entry reads no other field
  block.header_copy.load_alignment = c.load_alignment;
  block.header_copy.inplace_unpack_span = c.inplace_unpack_span;
  // The flag is passed by address, as the entry reads it from memory.
  relocation_plan plan = entry_output_address(c.head, &block, &c.native_firmware_calls, c.image_span);
  EXPECT_EQ(plan.output, c.output);
  EXPECT_EQ(plan.copy_head, c.copy_head);
}

INSTANTIATE_TEST_SUITE_P(cases, entry_output_address_test, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<output_case>& info) { return info.param.name; });

// Returns the copy position alone, so a wrong output address shows only through that sum. Both
// pointers must lie below 4 GiB.
extern "C" uint32_t entry_copy_head_32(uint32_t head, const boot_parameter_block* block,
                                       const uint8_t* native_firmware_calls, uint32_t image_span);

// boot_entry_32 computes in 32 bits; with native_firmware_calls 0 (a 32-bit
// firmware entry borrows it) output keeps the rounded head, so the early
// tables land in the image's own table area.
struct copy_head_32_case {
  const char* name;
  uint32_t head, load_alignment, inplace_unpack_span, image_span;
  uint8_t native_firmware_calls;
  uint32_t copy_head;
};

// Sums keep their low 32 bits: 0xf0000000 + 0x20000000 - 0xb8e000 = 0x10f472000 becomes 0xf472000.
// Head 0xfff01000 rounds up to 4 GiB, which is 0; the floor is applied after that and lifts it to
// 0x1000000, while a firmware entry keeps 0.
const copy_head_32_case cases_32[] = {
    {"below_16m_raised_to_link_base", 0x100000, image_alignment, image_unpack_span, image_span, 1, 0x3c4f000},
    {"firmware_entry_copy_is_the_image", 0x100000, 0x1000, 0xb8e000, image_span, 0, 0x100000},
    {"firmware_entry_no_floor", 0x100000, image_alignment, image_unpack_span, image_span, 0,
     0x200000 + image_unpack_span - image_span},
    {"firmware_entry_rounds_without_floor", 0x301000, image_alignment, image_unpack_span, image_span, 0,
     0x400000 + image_unpack_span - image_span},
    {"other_flag_value_no_floor", 0x100000, 0x1000, 0xb8e000, image_span, 2, 0x100000},
    {"misaligned_rounds_up", 0x2001000, image_alignment, image_unpack_span, image_span, 1,
     0x2200000 + image_unpack_span - image_span},
    {"small_alignment_keeps_offset", 0x2001000, 0x1000, image_unpack_span, image_span, 1,
     0x2001000 + image_unpack_span - image_span},
    // Past 4 GiB the sums wrap: the loader must keep the copy below.
    {"span_wraps_at_4g", 0xf0000000, image_alignment, 0x20000000, image_span, 1,
     static_cast<uint32_t>(0xf0000000ull + 0x20000000 - image_span)},
    {"rounding_wraps_to_0_then_the_floor", 0xfff01000, image_alignment, image_unpack_span, image_span, 1,
     0x1000000 + image_unpack_span - image_span},
    {"rounding_wraps_to_0_firmware_entry", 0xfff01000, image_alignment, 0xb8e000, image_span, 0, 0},
};

class entry_copy_head_32_test : public testing::TestWithParam<copy_head_32_case> {};

TEST_P(entry_copy_head_32_test, matches) {
  const copy_head_32_case& c = GetParam();
  // The 32-bit addressing reaches only the first 4 GiB.
  void* low = mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  // Stops the case here, since the writes below would otherwise go through an invalid pointer.
  ASSERT_NE(low, MAP_FAILED);
  // The block takes the first page and the flag the second, so the block must not outgrow 4096
  // bytes or the two would overlap.
  auto* block = static_cast<boot_parameter_block*>(low);
  std::memset(block, 0xa5, sizeof(*block));  // the entry reads no other field
  block->header_copy.load_alignment = c.load_alignment;
  block->header_copy.inplace_unpack_span = c.inplace_unpack_span;
  uint8_t* native = static_cast<uint8_t*>(low) + 4096;
  *native = c.native_firmware_calls;
  // An EXPECT and not an ASSERT, so a mismatch still goes on to release the mapping. That matters
  // because each case maps two pages of its own.
  EXPECT_EQ(entry_copy_head_32(c.head, block, native, c.image_span), c.copy_head);
  munmap(low, 2 * 4096);
}

INSTANTIATE_TEST_SUITE_P(cases, entry_copy_head_32_test, testing::ValuesIn(cases_32),
                         [](const testing::TestParamInfo<copy_head_32_case>& info) { return info.param.name; });

}  // namespace
