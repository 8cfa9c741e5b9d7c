// The random slot choice: slot counts against a brute-force enumeration of
// every aligned position over random maps, the mirrored preference, the ends
// of the random value's range, descriptors outside the window and ranges at
// the top of the address space.
#include "efistub/random_slot.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "case_names.h"
#include "descriptor_map.h"

namespace {

// Each choice runs in steps: a window is built from size, alignment and limits, a first pass
// counts the slots per descriptor, the random value is scaled to a slot index, and a second pass
// turns that index into an address. The random-map test checks this against a plain search that
// shares none of the slot arithmetic, and the table of edge cases states counts and end addresses
// outright. The counting pass writes into the map, so it has to precede the address lookup on that
// same map.
constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t GiB = MiB << 10;
constexpr uint64_t all_ones = ~uint64_t{0};
constexpr uint64_t pages_per_mib = MiB / efi_page_size;

random_slot_window window_for(uint64_t size, uint64_t alignment, uint64_t lowest, uint64_t highest,
                              bool honour_specific_purpose = true) {
  random_slot_window w{};
  EXPECT_TRUE(make_random_slot_window(size, alignment, lowest, highest, honour_specific_purpose, &w));
  return w;
}

// Every slot, in map order, found by trying each aligned address in turn.
std::vector<uint64_t> every_slot(descriptor_map& firmware, uint64_t size, uint64_t alignment, uint64_t lowest,
                                 uint64_t highest, bool honour_specific_purpose) {
  memory_map_buffer* map = firmware.buffer();
  // The size is rounded up to whole pages, so 1 byte takes 0x1000.
  uint64_t rounded = (size + 0xfff) & ~uint64_t{0xfff};
  auto slots_of = [&](bool mirrored_only) {
    std::vector<uint64_t> slots;
    for (uint64_t i = 0; i < map_descriptor_count(map); i++) {
      const efi_memory_descriptor* d = map_descriptor(map, i);
      // Type 7 is conventional memory. The attribute 0x100000 marks hot-pluggable memory, which is
      // refused whatever the other settings, while specific-purpose memory is refused only on
      // request.
      if (d->type != 7 || (d->attribute & 0x100000)) continue;
      if (honour_specific_purpose && (d->attribute & EFI_MEMORY_SP)) continue;
      if (mirrored_only && !(d->attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
      // 128 bits keep the end exact even where start plus length would pass 2^64.
      unsigned __int128 end = static_cast<unsigned __int128>(d->physical_start) + d->number_of_pages * 4096;
      unsigned __int128 from = (d->physical_start + alignment - 1) / alignment * alignment;
      for (unsigned __int128 a = from; a + rounded <= end; a += alignment)
        if (a >= lowest && a + rounded - 1 <= highest) slots.push_back(static_cast<uint64_t>(a));
    }
    return slots;
  };
  std::vector<uint64_t> mirrored = slots_of(true);
  // Mirrored memory wins as soon as it has one slot; the whole map counts only when it has none.
  return mirrored.empty() ? slots_of(false) : mirrored;
}

uint64_t chosen(descriptor_map& firmware, const random_slot_window& w, uint32_t random, uint64_t* total_slots) {
  memory_map_buffer* map = firmware.buffer();
  // The lookup takes the same map, window and total as the count, since a slot index has meaning
  // only within that count.
  random_slot_total total = count_random_slots(map, w);
  *total_slots = total.slots;
  uint64_t address = 0;
  bool found = random_slot_address(map, w, total, random_slot_target(total.slots, random), &address);
  EXPECT_EQ(found, total.slots != 0);
  // Slots are page-aligned, so all ones cannot be mistaken for a real address.
  return found ? address : all_ones;
}

TEST(RandomSlot, MatchesBruteForceOverRandomMaps) {
  // The fixed seed makes each run produce the same maps, so a failing round number can be
  // reproduced.
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 400; round++) {
    SCOPED_TRACE(round);
    descriptor_map firmware(round % 2 ? 40 : 48);
    uint64_t at = (rng() % 64) * 0x1000;
    int count = 1 + rng() % 12;
    for (int i = 0; i < count; i++) {
      // At least three of four descriptors are conventional memory, which keeps enough maps with
      // slots in them.
      uint32_t type = rng() % 4 ? 7 : static_cast<uint32_t>(rng() % 16);
      uint64_t attribute = 0;
      if (rng() % 8 == 0) attribute |= EFI_MEMORY_MORE_RELIABLE;
      if (rng() % 10 == 0) attribute |= EFI_MEMORY_SP;
      if (rng() % 12 == 0) attribute |= 0x100000;
      uint64_t pages = 1 + rng() % (96 * pages_per_mib);
      firmware.add({type, at, pages, attribute});
      // Two times in three the next descriptor follows without a gap; otherwise up to 31 pages lie
      // between. Slots are still counted within one descriptor and never across two adjacent ones.
      at += pages * 4096 + (rng() % 3 ? 0 : (rng() % 32) * 0x1000);
    }
    uint64_t size = 1 + rng() % (24 * MiB);
    // Shifts of 0 to 9 give alignments from 4 KiB to 2 MiB.
    uint64_t alignment = uint64_t{0x1000} << (rng() % 10);
    uint64_t lowest = rng() % 3 ? 16 * MiB : (rng() % 4) * MiB;
    uint64_t highest = rng() % 2 ? all_ones : (rng() % (at + 1));
    bool honour = rng() % 2;

    // A lowest address of 0 counts as the alignment, so the plain search is given that value
    // directly.
    std::vector<uint64_t> slots = every_slot(firmware, size, alignment, lowest ? lowest : alignment, highest, honour);
    random_slot_window w = window_for(size, alignment, lowest, highest, honour);
    for (uint32_t random : {0u, 0xffffffffu, static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())}) {
      uint64_t total = 0;
      uint64_t address = chosen(firmware, w, random, &total);
      ASSERT_EQ(total, slots.size());
      if (slots.empty()) continue;
      // The index is worked out here again, apart from random_slot_target: slots * random / 2^32,
      // rounded down. With 5 slots and 0x80000000 that is 2.
      uint64_t target = static_cast<uint64_t>((static_cast<unsigned __int128>(slots.size()) * random) >> 32);
      EXPECT_EQ(address, slots[target]) << "random " << random;
    }
  }
}

TEST(RandomSlot, FirstPassKeepsEachCountInVirtualStart) {
  descriptor_map firmware({{7, 16 * MiB, 8 * pages_per_mib},       // 4 slots
                           {2, 64 * MiB, 8 * pages_per_mib},       // not conventional
                           {7, 128 * MiB, 3 * pages_per_mib}},     // 1 slot
                          48);
  memory_map_buffer* map = firmware.buffer();
  // The first range holds slots at 16, 18, 20 and 22 MiB. The last has 3 MiB, room for the slot at
  // 128 MiB but not for one at 130 MiB, which would end at 132.
  random_slot_total total = count_random_slots(map, window_for(2 * MiB, 2 * MiB, 16 * MiB, all_ones));
  EXPECT_EQ(total.slots, 5u);
  EXPECT_FALSE(total.mirrored_only);
  EXPECT_EQ(map_descriptor(map, 0)->virtual_start, 4u);
  // A descriptor that does not qualify has a count of zero, so it takes up none of the slot
  // indexes.
  EXPECT_EQ(map_descriptor(map, 1)->virtual_start, 0u);
  EXPECT_EQ(map_descriptor(map, 2)->virtual_start, 1u);
}

struct slot_case {
  const char* name;
  std::vector<descriptor_spec> descriptors;
  uint64_t size, alignment, lowest, highest;
  uint64_t slots;
  uint64_t first, last;  // addresses random values 0 and 0xffffffff select
};
PRINTED_AS_ITS_NAME(slot_case)

class SlotEdges : public testing::TestWithParam<slot_case> {};

TEST_P(SlotEdges, CountAndEnds) {
  const slot_case& c = GetParam();
  descriptor_map firmware;
  for (auto& d : c.descriptors) firmware.add(d);
  random_slot_window w = window_for(c.size, c.alignment, c.lowest, c.highest);
  uint64_t total = 0;
  uint64_t first = chosen(firmware, w, 0, &total);
  EXPECT_EQ(total, c.slots);
  // With no slots, first and last in the row carry no meaning and are not compared.
  if (!c.slots) return;
  EXPECT_EQ(first, c.first);
  // This counts a second time on the same map, so counts left by the first call must be replaced
  // and not added to.
  EXPECT_EQ(chosen(firmware, w, 0xffffffff, &total), c.last);
}

// This is 2^64 - 64 MiB, written so that no step overflows.
const uint64_t top_64m = all_ones - 64 * MiB + 1;

// Fields after the descriptors are size, alignment, lowest, highest, slot count, first and last
// address. In shorter_than_size_after_alignment the range ends at 20 MiB + 4 KiB; the first
// aligned start is 18 MiB and 3 MiB from there reaches 21 MiB, so nothing fits. In
// whole_address_space_page_slots the length of 2^52 pages is 2^64 bytes, which wraps to 0 in 64
// bits, and the page at 0 is lost to the lowest address, leaving 2^52 - 1 slots.
const slot_case slot_cases[] = {
    {"below_lowest", {{7, 0, 15 * pages_per_mib}}, 2 * MiB, 2 * MiB, 16 * MiB, all_ones, 0, 0, 0},
    {"above_highest", {{7, 4 * GiB, 512 * pages_per_mib}}, 2 * MiB, 2 * MiB, 16 * MiB, 4 * GiB - 1, 0, 0, 0},
    {"straddles_lowest", {{7, 8 * MiB, 16 * pages_per_mib}}, 2 * MiB, 2 * MiB, 16 * MiB, all_ones, 4,
     16 * MiB, 22 * MiB},
    {"straddles_highest", {{7, 4 * GiB - 8 * MiB, 16 * pages_per_mib}}, 2 * MiB, 2 * MiB, 16 * MiB,
     4 * GiB - 1, 4, 4 * GiB - 8 * MiB, 4 * GiB - 2 * MiB},
    {"shorter_than_size_after_alignment", {{7, 16 * MiB + 0x1000, 4 * pages_per_mib}}, 3 * MiB, 2 * MiB,
     16 * MiB, all_ones, 0, 0, 0},
    {"size_rounds_up_to_whole_pages", {{7, 16 * MiB, 4 * pages_per_mib}}, 2 * MiB + 1, 2 * MiB, 16 * MiB,
     all_ones, 1, 16 * MiB, 16 * MiB},
    {"exactly_the_size", {{7, 18 * MiB, 2 * pages_per_mib}}, 2 * MiB, 2 * MiB, 16 * MiB, all_ones, 1,
     18 * MiB, 18 * MiB},
    {"lowest_zero_is_the_alignment", {{7, 0, 8 * pages_per_mib}}, 2 * MiB, 2 * MiB, 0, all_ones, 3, 2 * MiB,
     6 * MiB},
    {"small_alignment_is_one_page", {{7, 0x10000, 4}}, 0x1000, 16, 0x10000, all_ones, 4, 0x10000, 0x13000},
    {"alignment_counts_as_its_highest_bit", {{7, 16 * MiB, 8 * pages_per_mib}}, 2 * MiB, 3 * MiB, 16 * MiB,
     all_ones, 4, 16 * MiB, 22 * MiB},
    {"hot_pluggable_never", {{7, 16 * MiB, 8 * pages_per_mib, 0x100000}}, 2 * MiB, 2 * MiB, 16 * MiB,
     all_ones, 0, 0, 0},
    {"specific_purpose_honoured", {{7, 16 * MiB, 8 * pages_per_mib, EFI_MEMORY_SP}}, 2 * MiB, 2 * MiB,
     16 * MiB, all_ones, 0, 0, 0},
    {"mirrored_only_however_small",
     {{7, 16 * MiB, 64 * pages_per_mib}, {7, 128 * MiB, 2 * pages_per_mib, EFI_MEMORY_MORE_RELIABLE},
      {7, 256 * MiB, 64 * pages_per_mib}},
     2 * MiB, 2 * MiB, 16 * MiB, all_ones, 1, 128 * MiB, 128 * MiB},
    {"mirrored_too_small_counts_all",
     {{7, 16 * MiB, 4 * pages_per_mib}, {7, 128 * MiB, 1 * pages_per_mib, EFI_MEMORY_MORE_RELIABLE}},
     2 * MiB, 2 * MiB, 16 * MiB, all_ones, 2, 16 * MiB, 18 * MiB},
    {"zero_pages", {{7, 16 * MiB, 0}}, 0x1000, 0x1000, 0x1000, all_ones, 0, 0, 0},
    {"zero_pages_at_zero", {{7, 0, 0}}, 0x1000, 0x1000, 0x1000, all_ones, 0, 0, 0},
    // Ranges at the top of the address space: inclusive ends do not wrap.
    {"reaching_the_top", {{7, top_64m, 64 * pages_per_mib}}, 2 * MiB, 2 * MiB, 16 * MiB, all_ones, 32, top_64m,
     all_ones - 2 * MiB + 1},
    {"pages_past_the_top", {{7, top_64m, uint64_t{1} << 50}}, 2 * MiB, 2 * MiB, 16 * MiB, all_ones, 32,
     top_64m, all_ones - 2 * MiB + 1},
    {"lowest_rounds_past_the_top", {{7, top_64m, 64 * pages_per_mib}}, 2 * MiB, 2 * MiB, all_ones - 0x1000,
     all_ones, 0, 0, 0},
    // 2^52 - 1 slots: the top value selects slot 2^52 - 2^20 - 1, which only
    // the full 96-bit product gives.
    {"whole_address_space_page_slots", {{7, 0, uint64_t{1} << 52}}, 0x1000, 0x1000, 0x1000, all_ones,
     (uint64_t{1} << 52) - 1, 0x1000, all_ones - 0xffffffff},
};
INSTANTIATE_TEST_SUITE_P(cases, SlotEdges, testing::ValuesIn(slot_cases), case_name<slot_case>);

TEST(RandomSlot, TargetUsesTheWholeProduct) {
  // More than 2^32 slots: a 64-bit product would wrap and lose the high bits.
  EXPECT_EQ(random_slot_target(uint64_t{1} << 52, 0xffffffff), (uint64_t{1} << 52) - (uint64_t{1} << 20));
  // The product is 2^71, which would be 0 in 64 bits; shifted right by 32 it gives 2^39.
  EXPECT_EQ(random_slot_target(uint64_t{1} << 40, 0x80000000), uint64_t{1} << 39);
  // The result stays below the slot count: 5 * 0xffffffff / 2^32 is just under 5 and rounds down
  // to 4.
  EXPECT_EQ(random_slot_target(5, 0xffffffff), 4u);
  EXPECT_EQ(random_slot_target(5, 0), 0u);
  // Zero slots also give 0, which is no valid index, so callers need the total to tell the cases
  // apart.
  EXPECT_EQ(random_slot_target(0, 0xffffffff), 0u);
}

TEST(RandomSlot, SizeThatCannotBeRoundedHasNoWindow) {
  random_slot_window w{};
  // This size is 2^64 - 0xfff, and rounding it up to a page would reach 2^64 and wrap to 0. One
  // byte less is 2^64 - 0x1000, already a multiple of the page size, so it passes unchanged.
  EXPECT_FALSE(make_random_slot_window(all_ones - 0xffe, 2 * MiB, 16 * MiB, all_ones, true, &w));
  EXPECT_TRUE(make_random_slot_window(all_ones - 0xfff, 2 * MiB, 16 * MiB, all_ones, true, &w));
  EXPECT_EQ(w.rounded_size, all_ones - 0xfff);
}

}  // namespace
