// The command-line options the load-address choice reads: the state each
// line leaves, the warnings printed and whether the physical choice ran.
#include <cstring>

#include "case_names.h"
#include "kaslr_fixture.h"
#include "lib/unpack/bump_heap.h"

namespace {

// reset() leaves five_level_paging at zero, and the ceiling then starts at 2^46. A line without an
// effective limit must leave exactly this value.
constexpr uint64_t default_ceiling = uint64_t{1} << 46;

struct option_case {
  const char* name;
  const char* command_line;  // null: the block has none
  uint64_t ceiling;
  std::vector<avoided_range> reserved;  // avoided_ranges slots 4 on
  bool gib_page_size_seen;
  uint64_t gib_pages_to_keep;
  // Expected for exactmap too, which reserves no range: in these cases the flag goes with every
  // memmap line that switches the physical choice off.
  bool overflow;
  std::vector<std::string> warnings;
  bool physical_chosen;
};
// Stands in the type's own namespace, because the framework finds PrintTo by argument-dependent
// lookup.
PRINTED_AS_ITS_NAME(option_case)

class option_loop : public kaslr_test, public testing::WithParamInterface<option_case> {
 protected:
  void SetUp() override {
    kaslr_test::SetUp();
    // A failed ASSERT in the base set-up returns from that function alone. Without this check the
    // next line would write to a block whose memory was not mapped.
    if (HasFatalFailure()) return;
    // Room for candidates, but no whole 1 GiB page to keep.
    world().add_map_entry(0x2000000, 0x3e000000);
  }
};

TEST_P(option_loop, leaves_state_and_warnings) {
  const option_case& c = GetParam();
  if (c.command_line) world().set_command_line(c.command_line);
  pick();

  EXPECT_EQ(kaslr_state.address_ceiling, c.ceiling);
  ASSERT_EQ(kaslr_state.memmap_range_count, static_cast<int32_t>(c.reserved.size()));
  // Runs over the unused slots as well, which must still hold zeros.
  for (size_t i = 0; i < avoided_range_slots - first_memmap_slot; i++) {
    avoided_range expected = i < c.reserved.size() ? c.reserved[i] : avoided_range{0, 0};
    EXPECT_EQ(kaslr_state.avoided_ranges[first_memmap_slot + i].avoid_start, expected.avoid_start) << i;
    EXPECT_EQ(kaslr_state.avoided_ranges[first_memmap_slot + i].avoid_size, expected.avoid_size) << i;
  }
  EXPECT_EQ(kaslr_state.gib_page_size_seen, c.gib_page_size_seen);
  EXPECT_EQ(kaslr_state.gib_pages_to_keep, c.gib_pages_to_keep);
  EXPECT_EQ(kaslr_state.memmap_overflow, c.overflow);
  EXPECT_EQ(captured_warnings(), c.warnings);
  // Holds for every case, including those whose physical choice fails, since the virtual base is
  // randomised there too.
  EXPECT_EQ(world().block().header_copy.loader_flag_bits, loader_flag_randomised);

  // Has to follow pick(): it walks the slot runs the choice left behind, and it rewinds the
  // simulated entropy before drawing the same two values again.
  picks expected = predicted();
  if (c.physical_chosen) {
    ASSERT_TRUE(expected.physical.has_value());
    EXPECT_EQ(output, *expected.physical);
  } else {
    EXPECT_EQ(output, default_output);
  }
  // The virtual base is chosen whatever happened to the physical one.
  EXPECT_EQ(virt, expected.virt);

  // The options are read from a copy, which goes back to the heap.
  if (c.command_line) EXPECT_STREQ(reinterpret_cast<const char*>(world_command_line), c.command_line);
  EXPECT_EQ(bump_heap.heap_live_blocks, 0u);
}

const std::vector<std::string> none;
const std::vector<std::string> no_region{warning_no_region};
// Exactly as many ranges as there are slots for them. They start at 1 GiB, where the RAM of these
// tests ends, so they fill the slots without taking candidates away. The table below copies them
// during start-up, so they must be defined before it.
const std::vector<avoided_range> four_ranges{{1 * GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}};
#define FOUR_RANGES "1M#1G,1M#2G,1M#3G,1M#4G"

// The RAM is [32 MiB, 1 GiB) and the kernel needs 56 MiB. mem=16M leaves less than that below the
// ceiling, so the choice gives up before scanning, with one warning. mem=100M passes that check,
// but the image occupies memory up to 0x47dd000, just under 72 MiB, and the 28 MiB left below the
// ceiling hold no kernel: the scan ends empty and two warnings follow. After four ranges a further
// memmap piece raises the overflow flag even if it reserves nothing, like 512M@1G; a bare memmap
// does not. hugepages= counts only while the last hugepagesz= was 1G.
const option_case option_cases[] = {
    {"no_command_line", nullptr, default_ceiling, {}, false, 0, false, none, true},
    {"unrelated_options", "quiet console=ttyS0", default_ceiling, {}, false, 0, false, none, true},
    {"memmap_dollar_range", "memmap=64M$0x10000000", default_ceiling, {{0x10000000, 0x4000000}}, false, 0, false, none, true},
    {"memmap_hash_range", "memmap=64M#0x10000000", default_ceiling, {{0x10000000, 0x4000000}}, false, 0, false, none, true},
    {"memmap_bang_range", "memmap=64M!0x10000000", default_ceiling, {{0x10000000, 0x4000000}}, false, 0, false, none, true},
    {"memmap_limit", "memmap=2G", 2 * GiB, {}, false, 0, false, none, true},
    {"memmap_range_at_zero_is_limit", "memmap=1G#0", 1 * GiB, {}, false, 0, false, none, true},
    {"memmap_dollar_at_zero_is_limit", "memmap=1G$0x0", 1 * GiB, {}, false, 0, false, none, true},
    {"memmap_at_changes_nothing", "memmap=512M@1G", default_ceiling, {}, false, 0, false, none, true},
    {"memmap_limits_only_lower", "memmap=1G memmap=2G", 1 * GiB, {}, false, 0, false, none, true},
    {"memmap_exactmap_switches_choice_off", "memmap=exactmap,1G#2G", default_ceiling, {}, false, 0, true, no_region, false},
    {"memmap_exactmap_after_limit", "memmap=1G,exactmap", 1 * GiB, {}, false, 0, true, no_region, false},
    {"memmap_without_value", "memmap", default_ceiling, {}, false, 0, false, none, true},
    {"memmap_empty_value", "memmap=", default_ceiling, {}, false, 0, false, none, true},
    {"memmap_piece_without_digits_ends_option", "memmap=64M$0x10000000,junk,1G", default_ceiling,
     {{0x10000000, 0x4000000}}, false, 0, false, none, true},
    {"memmap_leading_empty_piece", "memmap=,1G", default_ceiling, {}, false, 0, false, none, true},
    {"memmap_four_ranges", "memmap=" FOUR_RANGES, default_ceiling, four_ranges, false, 0, false, none, true},
    {"memmap_five_ranges_in_one_option", "memmap=" FOUR_RANGES ",1M#5G", default_ceiling, four_ranges, false, 0, true,
     no_region, false},
    {"memmap_piece_after_four_ranges", "memmap=" FOUR_RANGES ",512M@1G", default_ceiling, four_ranges, false, 0, true,
     no_region, false},
    {"memmap_fifth_range_in_second_option", "memmap=" FOUR_RANGES " memmap=1M#5G", default_ceiling, four_ranges, false,
     0, true, no_region, false},
    {"memmap_limit_after_four_ranges", "memmap=" FOUR_RANGES " memmap=2G", default_ceiling, four_ranges, false, 0, true,
     no_region, false},
    {"memmap_bare_after_four_ranges", "memmap=" FOUR_RANGES " memmap", default_ceiling, four_ranges, false, 0, false,
     none, true},
    {"hugepages_after_gib_size", "hugepagesz=1G hugepages=2", default_ceiling, {}, true, 2, false, none, true},
    {"hugepages_last_wins_any_base", "hugepagesz=1G hugepages=2 hugepages=0x3", default_ceiling, {}, true, 3, false,
     none, true},
    {"hugepages_before_gib_size", "hugepages=2 hugepagesz=1G", default_ceiling, {}, true, 0, false, none, true},
    {"gib_size_twice", "hugepagesz=1G hugepagesz=1G", default_ceiling, {}, true, 0, false, {warning_repeated_gib}, true},
    {"gib_size_three_times", "hugepagesz=1G hugepagesz=1G hugepagesz=1G", default_ceiling, {}, true, 0, false,
     {warning_repeated_gib, warning_repeated_gib}, true},
    {"other_size_clears_gib", "hugepagesz=1G hugepagesz=2M hugepages=2", default_ceiling, {}, false, 0, false, none,
     true},
    {"gib_size_in_bytes", "hugepagesz=1073741824 hugepages=1", default_ceiling, {}, true, 1, false, none, true},
    {"hugepagesz_without_value", "hugepagesz hugepages=2", default_ceiling, {}, false, 0, false, none, true},
    {"mem_nopentium", "mem=nopentium", default_ceiling, {}, false, 0, false, none, true},
    {"mem_limit", "mem=4G", 4 * GiB, {}, false, 0, false, none, true},
    {"mem_limits_only_lower", "mem=2G mem=4G", 2 * GiB, {}, false, 0, false, none, true},
    {"mem_zero_ends_loop", "mem=0 memmap=1G", default_ceiling, {}, false, 0, false, none, true},
    {"mem_without_digits_ends_loop", "mem=lots memmap=1G", default_ceiling, {}, false, 0, false, none, true},
    {"mem_without_value", "mem memmap=1G", 1 * GiB, {}, false, 0, false, none, true},
    {"double_dash_ends_loop", "-- mem=1G", default_ceiling, {}, false, 0, false, none, true},
    {"double_dash_later", "hugepagesz=1G hugepages=2 -- hugepages=5 mem=1G", default_ceiling, {}, true, 2, false, none,
     true},
    {"double_dash_with_value", "--=1 mem=1G", 1 * GiB, {}, false, 0, false, none, true},
    {"mem_below_needs_fails_before_scan", "mem=16M", 16 * MiB, {}, false, 0, false, no_region, false},
    {"mem_leaving_no_slot", "mem=100M", 100 * MiB, {}, false, 0, false, {warning_invalid, warning_no_region}, false},
};
INSTANTIATE_TEST_SUITE_P(cases, option_loop, testing::ValuesIn(option_cases),
                         case_name<option_case>);

TEST_F(kaslr_test, ceiling_below_needs_scans_nothing) {
  world().add_map_entry(0x2000000, 0x3e000000);
  // The limit of 16 MiB is below the 56 MiB of kernel_needed, so no destination can exist and no
  // run may be recorded.
  world().set_command_line("mem=16M");
  pick();
  EXPECT_EQ(kaslr_state.slot_run_count, 0u);
}

struct nokaslr_case {
  const char* name;
  const char* command_line;
  bool disabled;
};
PRINTED_AS_ITS_NAME(nokaslr_case)

class nokaslr_word : public kaslr_test, public testing::WithParamInterface<nokaslr_case> {};

TEST_P(nokaslr_word, disables_everything_only_as_a_whole_word) {
  const nokaslr_case& c = GetParam();
  world().add_map_entry(0x2000000, 0x3e000000);
  world().set_command_line(c.command_line);
  pick();
  if (c.disabled) {
    EXPECT_EQ(captured_warnings(), std::vector<std::string>{warning_nokaslr});
    EXPECT_EQ(output, default_output);
    EXPECT_EQ(virt, 0x1000000u);
    EXPECT_EQ(world().block().header_copy.loader_flag_bits, 0);
    // reset() zeroed the ceiling, and a choice that goes ahead sets it to at least its default.
    // Zero therefore shows that the choice returned before preparing any state, just as the
    // untouched RDRAND counter shows that no entropy was drawn.
    EXPECT_EQ(kaslr_state.address_ceiling, 0u);
    EXPECT_EQ(machine().rdrand_attempts, 0);
  } else {
    EXPECT_TRUE(captured_warnings().empty());
    // The RAM starts at 32 MiB, above the default of 16 MiB, so any physical pick differs from the
    // default.
    EXPECT_NE(output, default_output);
    EXPECT_EQ(world().block().header_copy.loader_flag_bits, loader_flag_randomised);
  }
}

// A nokaslr after the double dash still counts, whereas the options of the loop above stop being
// read there. A value or a prefix makes it a different word.
const nokaslr_case nokaslr_cases[] = {
    {"alone", "nokaslr", true},
    {"among_others", "quiet nokaslr console=ttyS0", true},
    {"after_double_dash", "-- nokaslr", true},
    {"with_value", "nokaslr=1", false},
    {"inside_a_word", "xnokaslr", false},
};
INSTANTIATE_TEST_SUITE_P(cases, nokaslr_word, testing::ValuesIn(nokaslr_cases),
                         case_name<nokaslr_case>);

TEST_F(kaslr_test, heap_without_room_for_the_copy_stops) {
  world().add_map_entry(0x2000000, 0x3e000000);
  world().set_command_line("mem=4G");
  // Leaves 4 bytes of heap, while the copy of "mem=4G" takes 7 with its terminating zero.
  bump_heap.heap_end = bump_heap.heap_start + 4;
  try {
    pick();
    FAIL() << "no fatal stop";
  } catch (const fatal_stop& stop) {
    EXPECT_EQ(stop.message, "Failed to allocate space for tmp_cmdline");
  }
}

}  // namespace
