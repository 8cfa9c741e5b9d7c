// Whole choices over fake blocks: what must survive is avoided, only usable
// memory of the memory map table or the firmware map counts, the boot data
// nodes cut their memory out, and the picks follow the entropy.
#include <cstring>
#include <random>

#include "decompressor/acpi.h"
#include "decompressor/page_tables.h"
#include "lib/stub_options.h"
#include "case_names.h"
#include "guarded_bytes.h"
#include "kaslr_fixture.h"

namespace {

// Counts the aligned destinations in a free stretch: 256 MiB minus the 56 MiB needed is 200 MiB,
// or 100 steps of 2 MiB, plus one for the start itself, so 101. The start must be aligned already
// and the size at least what is needed, otherwise the unsigned difference wraps.
slot_run run_over(uint64_t start, uint64_t size, uint64_t needed = kernel_needed) {
  return {start, (size - needed) / slot_alignment + 1};
}

// Runs as pairs {start, count}, which the test framework prints.
using run_list = std::vector<std::pair<uint64_t, uint64_t>>;

run_list as_pairs(const std::vector<slot_run>& runs) {
  run_list pairs;
  for (const slot_run& r : runs) pairs.emplace_back(r.run_start, r.run_slot_count);
  return pairs;
}

run_list recorded_runs() {
  // The two pointers select the vector's range constructor, so just the first slot_run_count runs
  // are copied and stale ones behind them are left out.
  return as_pairs({kaslr_state.slot_runs, kaslr_state.slot_runs + kaslr_state.slot_run_count});
}

TEST_F(kaslr_test, survivors_fill_the_first_four_slots) {
  world().set_command_line("quiet splash");
  // Address and size both have bits set above the low 32, so losing either high half in the block
  // would show in slot 1.
  world().set_initrd(0x123456000, 0x200001000);
  pick();
  const avoided_range* a = kaslr_state.avoided_ranges;
  EXPECT_EQ(a[0].avoid_start, payload_input);
  // The image is kept clear from its compressed input to the end of its unpacking span: 0x1000000
  // + 0x37dd000 - 0x1200000 = 0x35dd000 bytes.
  EXPECT_EQ(a[0].avoid_size, default_output + unpack_span - payload_input);
  EXPECT_EQ(a[1].avoid_start, 0x123456000u);
  EXPECT_EQ(a[1].avoid_size, 0x200001000u);
  EXPECT_EQ(a[2].avoid_start, world_command_line);
  // The 12 characters of the line and its terminating zero.
  EXPECT_EQ(a[2].avoid_size, 13u);
  EXPECT_EQ(a[3].avoid_start, world_arena_base);
  EXPECT_EQ(a[3].avoid_size, 0x1000u);
}

TEST_F(kaslr_test, survivor_slots_without_command_line_or_image_span) {
  // With no span the image would end at 0x1000000, below its input at 0x1200000. The plain
  // difference would wrap to almost 2^64 and block all memory above the input, so a size of 0 is
  // expected.
  world().block().header_copy.inplace_unpack_span = 0;
  pick();
  EXPECT_EQ(kaslr_state.avoided_ranges[0].avoid_size, 0u);  // the image ends below its input
  EXPECT_EQ(kaslr_state.avoided_ranges[2].avoid_start, 0u);
  EXPECT_EQ(kaslr_state.avoided_ranges[2].avoid_size, 0u);
}

TEST_F(kaslr_test, long_command_line_is_avoided_up_to_its_scan_limit) {
  // 3000 characters exceed the 2048 (0x800) at which measuring stops; at that limit no byte is
  // added for a terminating zero.
  world().set_command_line(std::string(3000, 'a'));
  pick();
  EXPECT_EQ(kaslr_state.avoided_ranges[2].avoid_size, 0x800u);
}

// Ranges whose end lies past 2^64 still avoid everything above their start.
struct wrapping_case {
  const char* name;
  const char* command_line;
  uint64_t initrd_address, initrd_size;
  // Where the avoided range starts, and so where the highest possible kernel has to end.
  uint64_t free_below;
};
PRINTED_AS_ITS_NAME(wrapping_case)

class wrapping_range : public kaslr_test, public testing::WithParamInterface<wrapping_case> {};

TEST_P(wrapping_range, avoids_to_the_top) {
  const wrapping_case& c = GetParam();
  world().add_map_entry(16 * MiB, 4 * GiB);
  if (c.command_line) world().set_command_line(c.command_line);
  world().set_initrd(c.initrd_address, c.initrd_size);
  pick();
  std::vector<uint64_t> candidates = kaslr_world::recorded_candidates();
  // Stops the test here if there are no candidates, since back() on an empty vector is undefined.
  ASSERT_FALSE(candidates.empty());
  EXPECT_LE(candidates.back() + kernel_needed, c.free_below);
  // Equality also catches lost memory: the start of the avoided range is aligned, so the last
  // kernel can end right at it, and a destination 2 MiB higher would reach into it.
  EXPECT_EQ(candidates.back() + kernel_needed, c.free_below);
}

// The initrd's end wraps to 0x10000000 and the memmap range's end to 0x5ff00000, both below their
// starts. A plain comparison of start and end would take such ranges for empty or misplaced.
const wrapping_case wrapping_cases[] = {
    {"initrd", nullptr, 0x80000000, 0xffffffff90000000, 0x80000000},
    {"memmap_range", "memmap=0xfffffffffff00000$0x60000000", 0, 0, 0x60000000},
};
INSTANTIATE_TEST_SUITE_P(cases, wrapping_range, testing::ValuesIn(wrapping_cases),
                         case_name<wrapping_case>);

// Many choices over one busy layout: every destination lies in RAM, clear of
// everything that must survive, and every virtual base fits the mapping area.
// The high RAM starts 1 GiB below the block.
constexpr uint64_t high_ram = world_arena_base - GiB;
TEST_F(kaslr_test, every_choice_avoids_what_must_survive) {
  struct range {
    uint64_t start, end;
  };
  // The RAM below 0x9fc00 is left out: it is far smaller than the kernel, so a destination there
  // is an error.
  const std::vector<range> ram{{16 * MiB, 0x7ff00000}, {high_ram, high_ram + 4 * GiB}};
  const uint64_t initrd = 0x30000000, initrd_size = 0x8000000;
  const uint64_t named = high_ram + 2 * GiB, named_size = 0x10000000;

  // The fixed seed makes each run of the test go through the same 300 choices.
  std::mt19937_64 random(7);
  for (int choice = 0; choice < 300; choice++) {
    // Map entries and nodes add up, so every round rebuilds the layout from nothing. The reset
    // also clears the unpacking span that SetUp had stored, hence the next line.
    world().reset();
    world().block().header_copy.inplace_unpack_span = unpack_span;
    world().add_map_entry(0, 0x9fc00);
    world().add_map_entry(16 * MiB, 0x7ff00000 - 16 * MiB);
    world().add_map_entry(0x7ff00000, 0x100000, map_kind_reserved);
    world().add_map_entry(0xfec00000, 0x1000, map_kind_reserved);
    world().add_map_entry(high_ram, 4 * GiB);
    world().set_command_line("console=ttyS0 memmap=256M$0x50000000");
    world().set_initrd(initrd, initrd_size);
    world().add_node(world_arena_base + 0x100000, 1, 200);
    world().add_indirect_node(world_arena_base + 0x200000, 1, named, named_size);
    // Both entropy sources get new values in each round, so that the picks spread over the layout.
    machine().rdrand_values = {random()};
    machine().tsc = random();
    pick();

    // Half-open ranges, written down independently of the choice's own bookkeeping. The node sizes
    // are a 16-byte header plus the payload: 16 + 200 = 216 and 16 + 24 = 40. The command line
    // takes 37 bytes with its terminating zero, which the 40 here cover.
    const std::vector<range> survivors{{payload_input, default_output + unpack_span},
                                       {initrd, initrd + initrd_size},
                                       {0x50000000, 0x60000000},
                                       {named, named + named_size},
                                       {world_arena_base, world_arena_base + 0x1000},
                                       {world_command_line, world_command_line + 40},
                                       {world_arena_base + 0x100000, world_arena_base + 0x100000 + 216},
                                       {world_arena_base + 0x200000, world_arena_base + 0x200000 + 40}};
    // A kernel at the default of 0x1000000 would overlap the image's input at 0x1200000, so the
    // default cannot be a valid pick. Finding it means that the physical choice failed, and the
    // checks below would then judge an address that was not chosen.
    ASSERT_NE(output, default_output) << choice;
    EXPECT_EQ(output % slot_alignment, 0u);
    bool in_ram = false;
    // The kernel must fit into one region as a whole; a start in one and an end in another does
    // not count.
    for (const range& r : ram) in_ram |= output >= r.start && output + kernel_needed <= r.end;
    EXPECT_TRUE(in_ram) << std::hex << output;
    for (const range& s : survivors)
      EXPECT_TRUE(output + kernel_needed <= s.start || output >= s.end) << std::hex << output << " " << s.start;
    EXPECT_GE(virt, 0x1000000u);
    EXPECT_EQ(virt % slot_alignment, 0u);
    // The mapping area ends at 1 GiB, and the whole reservation has to fit below that, not just
    // its base.
    EXPECT_LE(virt + kernel_needed, 0x40000000u);
    EXPECT_TRUE(captured_warnings().empty());
  }
}

TEST_F(kaslr_test, picks_follow_the_entropy) {
  world().add_map_entry(16 * MiB, 0x7ff00000 - 16 * MiB);
  world().add_map_entry(high_ram, 4 * GiB);
  // Two RAM regions, the lower one cut by the image, give more than one run, so the drawn index
  // has to be counted across runs. predicted() repeats that count on the recorded runs with the
  // same entropy.
  pick();
  picks expected = predicted();
  ASSERT_TRUE(expected.physical.has_value());
  EXPECT_EQ(output, *expected.physical);
  EXPECT_EQ(virt, expected.virt);
}

TEST_F(kaslr_test, memory_map_table_offers_only_ram_and_only_its_own_entries) {
  world().add_map_entry(0x10000000, 0x10000000, map_kind_reserved);
  world().add_map_entry(0x20000000, 0x10000000);
  world().add_map_entry(0x30000000, 0x10000000, map_kind_acpi_reclaimable);
  world().add_map_entry(0x40000000, 0x10000000, map_kind_persistent);
  world().add_map_entry(0x50000000, 0x10000000, map_kind_soft_reserved);
  world().add_map_entry(0x60000000, 0x10000000);
  // Past the table's 128 entries lies other data that must not be read as
  // an entry, whatever the count claims.
  boot_parameter_block& block = world().block();
  // Looks like a perfectly usable RAM entry, so reading it would add destinations from 0x70000000
  // on and show in the runs.
  memory_map_entry beyond{0x70000000, 0x10000000, map_kind_ram};
  std::memcpy(block.unused_cd0, &beyond, sizeof beyond);
  // One more than the table holds. The entries between the six added above and the end of the
  // table are zero and offer nothing.
  block.memory_map_count = 129;
  pick();
  EXPECT_EQ(recorded_runs(), as_pairs({run_over(0x20000000, 0x10000000), run_over(0x60000000, 0x10000000)}));
}

struct firmware_case {
  const char* name;
  uint32_t tag;
  std::vector<firmware_descriptor> map;
  uint32_t stride;
  uint32_t bytes_cut;  // memory_map_bytes short of the whole map by this much
  std::vector<slot_run> runs;
};
PRINTED_AS_ITS_NAME(firmware_case)

class firmware_map : public kaslr_test, public testing::WithParamInterface<firmware_case> {};

TEST_P(firmware_map, offers_usable_memory) {
  const firmware_case& c = GetParam();
  // A memory map table that a firmware boot must not read.
  world().add_map_entry(0x70000000, 0x10000000);
  world().use_firmware_map(c.tag, c.map, c.stride);
  // Has to follow use_firmware_map(), which sets the full length.
  world().block().efi_loader.memory_map_bytes -= c.bytes_cut;
  pick();
  EXPECT_EQ(recorded_runs(), as_pairs(c.runs));
  // An empty result comes from a scan that found nothing, which gives two warnings; a ceiling that
  // is too low gives just the second.
  if (c.runs.empty())
    EXPECT_EQ(captured_warnings(), (std::vector<std::string>{warning_invalid, warning_no_region}));
}

// 0x10000 firmware pages of 4 KiB each are 256 MiB.
constexpr uint64_t pages_256m = 0x10000;
// One more-reliable descriptor of any type, even loader data, restricts the choice to
// more-reliable usable memory, which can leave nothing. In the partial case 2 * 48 - 1 = 95 bytes
// hold one whole descriptor, so the second is dropped. The huge page count times 4 KiB is 2^64 + 1
// MiB, which would wrap to 1 MiB; the expected runs reach up to the 2^46 ceiling instead.
const firmware_case firmware_cases[] = {
    {"conventional_and_unaccepted",
     efi_loader_tag_64,
     {{efi_conventional, 0x10000000, pages_256m, 0},
      {efi_loader_data, 0x20000000, pages_256m, 0},
      {4, 0x30000000, pages_256m, 0},
      {efi_unaccepted, 0x40000000, pages_256m, 0},
      {1, 0x50000000, pages_256m, 0}},
     48,
     0,
     {run_over(0x10000000, 0x10000000), run_over(0x40000000, 0x10000000)}},
    {"32_bit_firmware",
     efi_loader_tag_32,
     {{efi_conventional, 0x10000000, pages_256m, 0}},
     48,
     0,
     {run_over(0x10000000, 0x10000000)}},
    {"published_descriptor_size",
     efi_loader_tag_64,
     {{efi_conventional, 0x10000000, pages_256m, 0}, {efi_unaccepted, 0x40000000, pages_256m, 0}},
     40,
     0,
     {run_over(0x10000000, 0x10000000), run_over(0x40000000, 0x10000000)}},
    {"specific_purpose_skipped",
     efi_loader_tag_64,
     {{efi_conventional, 0x10000000, pages_256m, efi_specific_purpose},
      {efi_conventional, 0x20000000, pages_256m, 0xf}},
     48,
     0,
     {run_over(0x20000000, 0x10000000)}},
    {"more_reliable_only",
     efi_loader_tag_64,
     {{efi_conventional, 0x10000000, pages_256m, 0},
      {efi_conventional, 0x20000000, pages_256m, efi_more_reliable},
      {efi_unaccepted, 0x30000000, pages_256m, efi_more_reliable | 0xf},
      {efi_unaccepted, 0x40000000, pages_256m, 0}},
     48,
     0,
     {run_over(0x20000000, 0x10000000), run_over(0x30000000, 0x10000000)}},
    {"more_reliable_on_other_type_leaves_nothing",
     efi_loader_tag_64,
     {{efi_conventional, 0x10000000, pages_256m, 0}, {efi_loader_data, 0x20000000, pages_256m, efi_more_reliable}},
     48,
     0,
     {}},
    {"more_reliable_and_specific_purpose",
     efi_loader_tag_64,
     {{efi_conventional, 0x10000000, pages_256m, efi_more_reliable | efi_specific_purpose},
      {efi_conventional, 0x20000000, pages_256m, efi_more_reliable}},
     48,
     0,
     {run_over(0x20000000, 0x10000000)}},
    {"partial_descriptor_ignored",
     efi_loader_tag_64,
     {{efi_conventional, 0x10000000, pages_256m, 0}, {efi_conventional, 0x20000000, pages_256m, 0}},
     48,
     1,
     {run_over(0x10000000, 0x10000000)}},
    {"stride_zero_reads_nothing", efi_loader_tag_64, {{efi_conventional, 0x10000000, pages_256m, 0}}, 0, 0, {}},
    {"page_count_past_the_address_space",
     efi_loader_tag_64,
     {{efi_conventional, 0x10000000, (uint64_t{1} << 52) + 0x100, 0}},
     48,
     0,
     // Cut only by the block.
     {run_over(0x10000000, world_arena_base - 0x10000000),
      run_over(world_arena_base + slot_alignment, (uint64_t{1} << 46) - world_arena_base - slot_alignment)}},
};
INSTANTIATE_TEST_SUITE_P(cases, firmware_map, testing::ValuesIn(firmware_cases),
                         case_name<firmware_case>);

// The stub's "efi=nosoftreserve" reaches this road's choice through
// honour_soft_reserved: specific-purpose memory becomes ordinary memory.
TEST_F(kaslr_test, specific_purpose_memory_counts_once_soft_reserve_is_not_honoured) {
  // Must not appear among the runs: the firmware map takes the place of this table.
  world().add_map_entry(0x70000000, 0x10000000);
  world().use_firmware_map(efi_loader_tag_64,
                           {{efi_conventional, 0x10000000, pages_256m, efi_specific_purpose},
                            {efi_conventional, 0x20000000, pages_256m, 0}},
                           48);
  // Puts the flag back when the test ends, however it ends. world().reset() does not touch it, so
  // a value of 1 would carry over into later tests.
  struct restored {
    ~restored() { no_soft_reserve = 0; }
  } restore;
  no_soft_reserve = 1;
  pick();
  EXPECT_EQ(recorded_runs(), as_pairs({run_over(0x10000000, 0x10000000), run_over(0x20000000, 0x10000000)}));
}

// Strides below the published 40 bytes: the map is not used, with a
// warning, and none of it is read. From 40 bytes on every descriptor read
// lies inside memory_map_bytes: the map ends right before an unreadable page.
struct stride_case {
  const char* name;
  uint32_t stride;
  bool used;
};
PRINTED_AS_ITS_NAME(stride_case)

class firmware_map_stride : public kaslr_test, public testing::WithParamInterface<stride_case> {};

TEST_P(firmware_map_stride, reads_only_whole_descriptors_inside_the_map) {
  const stride_case& c = GetParam();
  const uint32_t count = 3;
  // The map is built by hand, because use_firmware_map() keeps its bytes in an ordinary vector,
  // where a read past the end could go unnoticed.
  guarded_bytes map(count * c.stride);
  std::memset(map.data(), 0, count * c.stride);
  for (uint32_t i = 0; i < count; i++) {
    // Where a descriptor would lie with the stride, if it fits.
    uint8_t* d = map.data() + i * c.stride;
    // Below 40 bytes the last field would be written past the end of the last slot. Those maps
    // stay zeroed, since none of their contents may matter.
    if (c.stride < 0x28) continue;
    uint32_t type = efi_conventional;
    uint64_t start = 0x10000000 * (i + 1), pages = 0x10000;
    std::memcpy(d, &type, 4);
    std::memcpy(d + 0x08, &start, 8);
    std::memcpy(d + 0x18, &pages, 8);
  }
  efi_loader_record& record = world().block().efi_loader;
  record.loader_tag = efi_loader_tag_64;
  record.map_descriptor_size = c.stride;
  record.memory_map_low = static_cast<uint32_t>(map.address());
  record.memory_map_high = static_cast<uint32_t>(map.address() >> 32);
  record.memory_map_bytes = count * c.stride;
  pick();
  if (c.used) {
    // The three stretches touch, yet each descriptor gives a run of its own, so no destination
    // crosses from one into the next. At stride 40 the last descriptor ends on the map's final
    // byte, and reading even one byte more would fault.
    EXPECT_EQ(recorded_runs(), as_pairs({run_over(0x10000000, 0x10000000), run_over(0x20000000, 0x10000000),
                                         run_over(0x30000000, 0x10000000)}));
    EXPECT_TRUE(captured_warnings().empty());
  } else {
    EXPECT_EQ(kaslr_state.slot_run_count, 0u);
    // The order matters: the map is rejected first, then the empty scan gives the same two
    // warnings as any other choice without candidates.
    EXPECT_EQ(captured_warnings(),
              (std::vector<std::string>{"EFI memory map descriptors shorter than 40 bytes: the map is not used",
                                        warning_invalid, warning_no_region}));
  }
}

// 39 and 40 lie on either side of the limit.
const stride_case stride_cases[] = {
    {"stride_8", 8, false},   {"stride_24", 24, false}, {"stride_39", 39, false},
    {"stride_40", 40, true},  {"stride_48", 48, true},
};
INSTANTIATE_TEST_SUITE_P(cases, firmware_map_stride, testing::ValuesIn(stride_cases), case_name<stride_case>);

// Nodes in RAM [high_ram, high_ram + 2 GiB) around the block: each node's
// bytes and what an indirect node names are cut out.
struct node_case {
  const char* name;
  // Type of the second indirect node's data. When it is node_indirect itself, the address and
  // length in the node name nothing and must not be cut out.
  uint32_t second_inner_type;
  std::vector<slot_run> runs;
};
PRINTED_AS_ITS_NAME(node_case)

class boot_data : public kaslr_test, public testing::WithParamInterface<node_case> {};

TEST_P(boot_data, nodes_and_named_data_are_avoided) {
  const node_case& c = GetParam();
  world().add_map_entry(high_ram, 2 * GiB);
  world().add_node(world_arena_base + 0x100000, node_pci_option_rom, 100);
  // Both named stretches lie outside the arena and are not backed by host memory. Their addresses
  // take part in the calculation, but reading them would fault.
  world().add_indirect_node(world_arena_base + 0x200000, 1, high_ram + 0x10000000, 0x1000000);
  world().add_indirect_node(world_arena_base + 0x300000, c.second_inner_type, high_ram + 0x60000000, 0x1000000);
  pick();
  EXPECT_EQ(recorded_runs(), as_pairs(c.runs));
}

// The first run is the 256 MiB below the first named data: 101 positions. The second reaches from
// there to the block: 752 MiB - 56 MiB is 348 steps, plus one. The gaps between block and nodes
// are at most 1 MiB and hold no kernel. The last node ends just past 3 MiB into the arena, so the
// next aligned start is at 4 MiB. The second named data splits the 483 positions from there into
// 227 and 221.
const node_case node_cases[] = {
    {"indirect_naming_nothing",
     node_indirect,
     {{high_ram, 101}, {high_ram + 0x11000000, 349}, {world_arena_base + 0x400000, 483}}},
    {"both_indirect_named",
     2,
     {{high_ram, 101},
      {high_ram + 0x11000000, 349},
      {world_arena_base + 0x400000, 227},
      {high_ram + 0x61000000, 221}}},
};
INSTANTIATE_TEST_SUITE_P(cases, boot_data, testing::ValuesIn(node_cases),
                         case_name<node_case>);

// ACPI tables in host memory: an RSDP (revision 2) whose XSDT names one
// SRAT with the given memory-affinity entries.
struct affinity {
  uint64_t base, length;
  bool hot_pluggable;
};

// The tables refer to each other by raw address, so the object has to stay alive until the choice
// has run. The vectors get their final size in the constructor and are not resized later, which
// would move the bytes.
class acpi_tables {
 public:
  explicit acpi_tables(const std::vector<affinity>& entries)
      : srat_(48 + 40 * entries.size()), xsdt_(36 + 8), rsdp_(36) {
    std::memcpy(srat_.data(), "SRAT", 4);
    put32(srat_, 4, static_cast<uint32_t>(srat_.size()));
    for (size_t i = 0; i < entries.size(); i++) {
      // Entries follow the 48-byte SRAT header. Each is a memory affinity structure of type 1 and
      // length 40, with the base at offset 8, the length at 16 and the flags at 28.
      size_t at = 48 + 40 * i;
      srat_[at] = 1;
      srat_[at + 1] = 40;
      put64(srat_, at + 8, entries[i].base);
      put64(srat_, at + 16, entries[i].length);
      // Bit 0 marks the entry as enabled and bit 1 as hot-pluggable, so both kinds are enabled and
      // differ in bit 1 alone.
      put32(srat_, at + 28, entries[i].hot_pluggable ? 3 : 1);
    }
    std::memcpy(xsdt_.data(), "XSDT", 4);
    put32(xsdt_, 4, static_cast<uint32_t>(xsdt_.size()));
    // The XSDT's entries are 64-bit addresses that start after its 36-byte header; this is the
    // single one.
    put64(xsdt_, 36, reinterpret_cast<uint64_t>(srat_.data()));
    std::memcpy(rsdp_.data(), "RSD PTR ", 8);
    // Revision 2 is what makes the length at offset 20 and the XSDT address at offset 24 part of
    // the structure.
    rsdp_[15] = 2;
    put32(rsdp_, 20, 36);
    put64(rsdp_, 24, reinterpret_cast<uint64_t>(xsdt_.data()));
  }
  uint64_t rsdp() const { return reinterpret_cast<uint64_t>(rsdp_.data()); }

 private:
  static void put32(std::vector<uint8_t>& t, size_t at, uint32_t v) { std::memcpy(t.data() + at, &v, 4); }
  static void put64(std::vector<uint8_t>& t, size_t at, uint64_t v) { std::memcpy(t.data() + at, &v, 8); }
  std::vector<uint8_t> srat_, xsdt_, rsdp_;
};

struct srat_case {
  const char* name;
  const char* command_line;
  std::vector<affinity> entries;
  // How many entries count as immovable; zero means that the choice is not restricted.
  int immovable;
  run_list runs;
};
PRINTED_AS_ITS_NAME(srat_case)

class srat_restriction : public kaslr_test, public testing::WithParamInterface<srat_case> {};

// RAM [16 MiB, high_ram + 4 GiB) with the block 1 GiB into the high part;
// the default destination of 1 GiB puts the running image's end at 1 GiB +
// 56 MiB.
constexpr uint64_t image_top = 0x43800000;
constexpr uint64_t ram_top = high_ram + 4 * GiB;
TEST_P(srat_restriction, keeps_the_kernel_in_immovable_memory) {
  const srat_case& c = GetParam();
  acpi_tables tables(c.entries);
  world().block().acpi_root_pointer = tables.rsdp();
  if (c.command_line) world().set_command_line(c.command_line);
  world().add_map_entry(16 * MiB, ram_top - 16 * MiB);
  // The image then covers everything from its input up to 0x437dd000, which rounds up to
  // image_top. This removes all lower destinations, and the first run starts at a known place.
  pick(GiB);
  EXPECT_EQ(immovable_count, c.immovable);
  EXPECT_EQ(recorded_runs(), c.runs);
}

// Two of the four entries count: the second is hot-pluggable and the last has no length.
const std::vector<affinity> numa_with_hotplug{{0, 2 * GiB, false},
                                               {2 * GiB, high_ram - 2 * GiB, true},
                                               {high_ram, 2 * GiB, false},
                                               {high_ram + 2 * GiB, 0, false}};
// Without a restriction: below the block, and above it to the top of RAM.
const run_list unrestricted = as_pairs({run_over(image_top, world_arena_base - image_top),
                                        run_over(world_arena_base + slot_alignment,
                                                 ram_top - world_arena_base - slot_alignment)});
// The restricted runs end where immovable memory does: image_top to 2 GiB is 968 MiB, and (968 -
// 56) / 2 + 1 = 457. The 1 GiB below the block gives 485, and the stretch above it, 2 MiB shorter,
// gives 484. If every entry is hot-pluggable, the choice falls back to all RAM instead of finding
// nothing.
const srat_case srat_cases[] = {
    {"hot_pluggable_skipped",
     nullptr,
     numa_with_hotplug,
     2,
     {{image_top, 457}, {high_ram, 485}, {world_arena_base + slot_alignment, 484}}},
    {"acpi_off_lifts_it", "acpi=off", numa_with_hotplug, 0, unrestricted},
    {"nothing_immovable_restricts_nothing", nullptr, {{0, ram_top, true}}, 0, unrestricted},
};
INSTANTIATE_TEST_SUITE_P(cases, srat_restriction, testing::ValuesIn(srat_cases),
                         case_name<srat_case>);

struct ceiling_case {
  const char* name;
  uint32_t five_level;
  bool chosen;
};
PRINTED_AS_ITS_NAME(ceiling_case)

class paging_depth : public kaslr_test, public testing::WithParamInterface<ceiling_case> {};

TEST_P(paging_depth, sets_the_ceiling) {
  const ceiling_case& c = GetParam();
  // Set after SetUp, whose reset clears it again for the next test.
  five_level_paging = c.five_level;
  // The only RAM lies at 2^47, above the ceiling of 2^46 and below that of 2^52, so the paging
  // depth alone decides whether there is a candidate.
  world().add_map_entry(uint64_t{1} << 47, GiB);
  pick();
  EXPECT_EQ(kaslr_state.address_ceiling, c.five_level ? uint64_t{1} << 52 : uint64_t{1} << 46);
  if (c.chosen) {
    EXPECT_EQ(recorded_runs().size(), 1u);
    EXPECT_GE(output, uint64_t{1} << 47);
  } else {
    EXPECT_EQ(output, default_output);
  }
}

const ceiling_case ceiling_cases[] = {{"four_level", 0, false}, {"five_level", 1, true}};
INSTANTIATE_TEST_SUITE_P(cases, paging_depth, testing::ValuesIn(ceiling_cases),
                         case_name<ceiling_case>);

struct minimum_case {
  const char* name;
  uint64_t default_destination;
  uint64_t first_candidate;
};
PRINTED_AS_ITS_NAME(minimum_case)

class lowest_destination : public kaslr_test, public testing::WithParamInterface<minimum_case> {};

TEST_P(lowest_destination, follows_the_default) {
  const minimum_case& c = GetParam();
  world().add_map_entry(0, 2 * GiB);
  // The image lies above the RAM here, out of the way.
  output = c.default_destination;
  // Called directly because pick() fixes the input address. With the input at 3 GiB, above the end
  // of the unpacking span, the image's avoided range is empty and the first candidate depends on
  // the minimum alone.
  pick_load_addresses(3 * GiB, &output, kernel_needed, &virt);
  ASSERT_FALSE(recorded_runs().empty());
  EXPECT_EQ(recorded_runs()[0].first, c.first_candidate);
}

// The minimum is the default destination, capped at 512 MiB, and the first candidate is the next
// multiple of 2 MiB: 17 MiB becomes 18 MiB, while 1 GiB and 514 MiB both fall back to 512 MiB.
const minimum_case minimum_cases[] = {
    {"sixteen_mib", 16 * MiB, 16 * MiB},
    {"rounded_up", 0x1100000, 0x1200000},
    {"capped_at_512_mib", GiB, 512 * MiB},
    {"just_above_the_cap", 0x20200000, 512 * MiB},
};
INSTANTIATE_TEST_SUITE_P(cases, lowest_destination, testing::ValuesIn(minimum_cases),
                         case_name<minimum_case>);

TEST_F(kaslr_test, reservation_too_large_for_the_mapping_area_keeps_the_virtual_base) {
  world().add_map_entry(16 * MiB, 8 * GiB);
  // The mapping area offers 0x3f000000 bytes above 16 MiB, which is 2 MiB less than asked for.
  // predicted() is not used here, as its subtraction would wrap. The physical choice does not
  // depend on that area and still succeeds.
  pick(default_output, 0x3f200000);
  EXPECT_EQ(virt, 0x1000000u);
  EXPECT_NE(output, default_output);
}

TEST_F(kaslr_test, largest_reservation_that_fits_has_one_virtual_position) {
  world().add_map_entry(16 * MiB, 8 * GiB);
  // Fills the area exactly: (0x3f000000 - 0x3f000000) / 2 MiB + 1 = 1 position, so whatever is
  // drawn, the remainder is 0 and the base stays at 16 MiB.
  pick(default_output, 0x3f000000);
  EXPECT_EQ(virt, 0x1000000u);
  EXPECT_EQ(machine().rdrand_values.size(), 0u);  // both picks drew entropy
}

}  // namespace
