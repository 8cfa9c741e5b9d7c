/*
 * Checks the choice between 4- and 5-level paging and the switch between them, using a simulated
 * processor and host memory mapped at low addresses. Three groups build on each other: the byte
 * layout of the toggle code, the search for two free pages in low memory, and the whole decision
 * with its switch. In the last group SetUp resets globals and tables, then a test loads a CPUID
 * dump, fills a boot block, sets the starting depth and calls set_paging_levels. Results are read
 * back from the recorded toggles, the control registers and the globals, which tests share, so
 * each run has to begin with SetUp.
 */
#include "decompressor/paging_levels.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cpuid_dumps/cpuid_dump_file.h"
#include "decompressor/page_tables.h"
#include "lib/boot_globals.h"
#include "simulated_machine.h"

namespace {

// Set as memory_encryption_mask for the fixture. Host user-space addresses normally lie below bit
// 47, so the bit can be added to a table's address and masked off again without losing part of the
// address.
constexpr uint64_t cbit = 1ull << 47;
constexpr uint64_t cr3_flag_bits = 0x18;  // PWT, PCD

struct map_range {
  uint64_t start, length;
  uint32_t kind;
};

// Owns a boot block and the text its command-line fields point to. The block stores a raw address
// into command_line, and a short string keeps its characters inside the object, so set the command
// line once the holder is in its final place and keep the holder alive while the block is in use.
struct block_holder {
  std::unique_ptr<boot_parameter_block> block{new boot_parameter_block{}};
  std::string command_line;

  block_holder(uint32_t tag, std::vector<map_range> map) {
    block->efi_loader.loader_tag = tag;
    block->memory_map_count = static_cast<uint8_t>(map.size());
    // Nothing here limits the index, so the map must fit the block's table; the largest map used
    // has 128 entries.
    for (size_t i = 0; i < map.size(); i++)
      block->memory_map_table[i] = {map[i].start, map[i].length, map[i].kind};
  }
  void set_command_line(const char* text) {
    command_line = text;
    auto address = reinterpret_cast<uint64_t>(command_line.c_str());
    // The address is split over two 32-bit fields. Host pointers usually lie above 4 GiB, so code
    // that reads just the low half would miss the string.
    block->header_copy.command_line_low = static_cast<uint32_t>(address);
    block->command_line_high = static_cast<uint32_t>(address >> 32);
  }
};

// ---- the template ----------------------------------------------------------

uint32_t u32_at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t u16_at(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

TEST(PagingToggleTemplate, LayoutMatchesWhatCopiersRelyOn) {
  const uint8_t* t = paging_toggle_trampoline;
  // A far jump is one opcode byte, a 4-byte offset and a 2-byte selector. With the opcode at 0x5f
  // the offset lies at 0x60, the position the fixup field must name because a copier adds the
  // copy's address there.
  EXPECT_EQ(u16_at(t + paging_toggle_fixup_offset), 0x60);
  EXPECT_EQ(t[0x5f], 0xea);             // far jump, 32-bit form
  EXPECT_EQ(u32_at(t + 0x60), 0x1du);    // to the 64-bit return point
  EXPECT_EQ(u16_at(t + 0x64), 0x10);     // in the 64-bit code segment
  for (uint32_t i = 0x68; i < paging_toggle_template_size; i++) EXPECT_EQ(t[i], 0) << "offset " << i;
  // Entry pushes %r15 first; the return point starts with shl $32, %rbx;
  // the 32-bit part starts with mov %cr0, %eax.
  EXPECT_EQ(std::memcmp(t, "\x41\x57", 2), 0);
  // The return point follows directly on the 2-byte far return at 0x1b, so 0x1b + 2 = 0x1d, the
  // same value the jump's offset holds.
  EXPECT_EQ(std::memcmp(t + 0x1d, "\x48\xc1\xe3\x20", 4), 0);
  EXPECT_EQ(std::memcmp(t + 0x2f, "\x0f\x20\xc0", 3), 0);
  // The 64-bit part reaches the 32-bit part through a far return to selector 8.
  EXPECT_EQ(std::memcmp(t + 0x11, "\x6a\x08", 2), 0);
  EXPECT_EQ(std::memcmp(t + 0x1b, "\x48\xcb", 2), 0);
}

// ---- placement ---------------------------------------------------------------

struct area_case {
  const char* name;
  uint32_t tag;
  uint16_t base_memory_kib, ebda_segment;
  std::vector<map_range> map;
  uint64_t area;
  uint8_t count_override = 0;
};

class PagingToggleArea : public ::testing::TestWithParam<area_case> {};

// The BIOS data area is passed as a pointer, so a local array stands in for it. Each expected
// value is the chosen top of free memory, rounded down to a page, less 0x2000 for the two pages.
// For example, 600 KiB of base memory is 0x96000, which gives 0x94000.
TEST_P(PagingToggleArea, LandsWhereTheLayoutLeavesRoom) {
  const area_case& c = GetParam();
  block_holder holder(c.tag, c.map);
  if (c.count_override) {
    // A RAM entry where a 129th table entry would lie, in the block's unused
    // bytes after the table: it would win if the count were believed.
    holder.block->memory_map_count = c.count_override;
    // If this entry were read, it would win as the last RAM entry and give 0x60000 + 0x10000 -
    // 0x2000 = 0x6e000 instead of the expected 0x2e000.
    memory_map_entry beyond{0x60000, 0x10000, map_kind_ram};
    std::memcpy(holder.block->unused_cd0, &beyond, sizeof(beyond));
  }
  uint8_t bios_data_area[0x100] = {};
  // Both fields are little-endian words. The one at 0x0e is a real-mode segment, so it counts in
  // units of 16 bytes: 0x9e81 means 0x9e810, which rounds down to 0x9e000 and puts the area at
  // 0x9c000.
  bios_data_area[0x0e] = static_cast<uint8_t>(c.ebda_segment);
  bios_data_area[0x0f] = static_cast<uint8_t>(c.ebda_segment >> 8);
  bios_data_area[0x13] = static_cast<uint8_t>(c.base_memory_kib);
  bios_data_area[0x14] = static_cast<uint8_t>(c.base_memory_kib >> 8);
  EXPECT_EQ(find_paging_toggle_area(holder.block.get(), bios_data_area), c.area) << std::hex << c.area;
}

constexpr uint32_t bios = 0;
constexpr uint32_t el16 = 0x36314c45;  // "EL16": not an EFI tag
// Ends at 0xa0000, yet the expected area is 0x9d000: the top is capped at 0x9f000 before the two
// pages are taken off.
const map_range low_ram{0, 0xa0000, map_kind_ram};

INSTANTIATE_TEST_SUITE_P(
    Layouts, PagingToggleArea,
    ::testing::Values(
        area_case{"efi64_ignores_bios_data", efi_loader_tag_64, 0x80, 0x3000, {low_ram}, 0x9d000},
        area_case{"efi32_ignores_bios_data", efi_loader_tag_32, 0x80, 0x3000, {}, 0x9d000},
        area_case{"other_tag_reads_bios_data", el16, 0x200, 0, {}, 0x7e000},
        area_case{"base_639k_capped", bios, 639, 0, {}, 0x9d000},
        area_case{"ebda_not_below_base", bios, 639, 0x9fc0, {}, 0x9d000},
        area_case{"ebda_below_base", bios, 639, 0x8000, {}, 0x7e000},
        area_case{"ebda_aligned_down", bios, 639, 0x9e81, {}, 0x9c000},
        area_case{"ebda_at_128k_ignored", bios, 639, 0x2000, {}, 0x9d000},
        area_case{"ebda_just_above_128k", bios, 639, 0x2001, {}, 0x1e000},
        area_case{"base_below_128k_replaced", bios, 127, 0, {}, 0x9d000},
        area_case{"base_at_128k_kept", bios, 128, 0, {}, 0x1e000},
        area_case{"base_600k", bios, 600, 0, {}, 0x94000},
        area_case{"base_zero", bios, 0, 0, {}, 0x9d000},
        area_case{"map_caps_below_bios_start",
                  bios,
                  639,
                  0,
                  {{0, 0x9fc00, map_kind_ram}, {0x9fc00, 0x400, map_kind_reserved}, {0x100000, 0x7ff00000, map_kind_ram}},
                  0x9d000},
        area_case{"last_ram_entry_in_table_order_wins",
                  efi_loader_tag_64,
                  0,
                  0,
                  {{0x1000, 0x4f000, map_kind_ram}, {0x60000, 0x10000, map_kind_ram}},
                  0x6e000},
        area_case{"unsorted_map_takes_last_entry",
                  efi_loader_tag_64,
                  0,
                  0,
                  {{0x60000, 0x10000, map_kind_ram}, {0x1000, 0x4f000, map_kind_ram}},
                  0x4e000},
        area_case{"non_ram_skipped",
                  efi_loader_tag_64,
                  0,
                  0,
                  {{0x10000, 0x30000, map_kind_ram}, {0x50000, 0x40000, map_kind_acpi_nvs}},
                  0x3e000},
        area_case{"entry_at_bios_start_skipped",
                  efi_loader_tag_64,
                  0,
                  0,
                  {{0x10000, 0x30000, map_kind_ram}, {0x9f000, 0x1000, map_kind_ram}},
                  0x3e000},
        area_case{"unaligned_top_rounded_down", efi_loader_tag_64, 0, 0, {{0x10000, 0x45800, map_kind_ram}}, 0x53000},
        area_case{"exactly_8k_fits", efi_loader_tag_64, 0, 0, {{0x70000, 0x2000, map_kind_ram}}, 0x70000},
        area_case{"short_of_8k_skipped",
                  efi_loader_tag_64,
                  0,
                  0,
                  {{0x10000, 0x30000, map_kind_ram}, {0x70000, 0x1fff, map_kind_ram}},
                  0x3e000},
        area_case{"tiny_range_at_zero_stops_walk",
                  efi_loader_tag_64,
                  0,
                  0,
                  {{0x10000, 0x30000, map_kind_ram}, {0, 0x1000, map_kind_ram}},
                  0x9d000},
        area_case{"range_at_zero_of_8k", efi_loader_tag_64, 0, 0, {{0, 0x2000, map_kind_ram}}, 0},
        area_case{"range_across_bios_start", bios, 600, 0, {{0x90000, 0x200000, map_kind_ram}}, 0x94000},
        area_case{"count_beyond_table_reads_128",
                  efi_loader_tag_64,
                  0,
                  0,
                  [] {
                    std::vector<map_range> map(128, map_range{0xa0000, 0x1000, map_kind_reserved});
                    // The one RAM entry sits in the last valid slot. The result 0x2e000 (0x30000 -
                    // 0x2000) therefore shows that slot 127 is still read when the count is too
                    // large; with no RAM entry found the answer would be 0x9d000.
                    map[127] = {0x10000, 0x20000, map_kind_ram};
                    return map;
                  }(),
                  0x2e000,
                  129}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the decision and the switch ----------------------------------------------

constexpr uint64_t low_start = 0x10000, low_end = 0xa0000;
// set_paging_levels' block places the area here through its memory map.
constexpr uint64_t expected_area = 0x7e000;

// The second term tells pages apart: a step of 0x1000 times 13 is a multiple of 256 and would give
// every page the same bytes. With it, neighbouring pages differ by 0x10, so a page restored from
// the wrong one is noticed.
uint8_t low_pattern(uint64_t address) { return static_cast<uint8_t>(address * 13 + (address >> 8)); }

// Supplies the memory, tables and globals a switch works on. The low range is mapped once per
// suite and refilled for each test; the tables live in the fixture object.
class PagingLevels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The code under test uses these low addresses directly as pointers, so the memory must lie
    // exactly here. MAP_FIXED_NOREPLACE fails rather than replacing an existing mapping, and the
    // comparison below also catches a kernel that returns some other address.
    void* p = mmap(reinterpret_cast<void*>(low_start), low_end - low_start, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(p, reinterpret_cast<void*>(low_start)) << "low memory for the borrowed area cannot be mapped";
  }
  // This fixture and the one derived from it form separate suites that each map the range, so it
  // must be released for the next suite's mapping to succeed.
  static void TearDownTestSuite() { munmap(reinterpret_cast<void*>(low_start), low_end - low_start); }

  void SetUp() override {
    reset_simulated_machine();
    five_level_paging = 0;
    top_level_shift = 39;
    level4_entry_count = 1;
    paging_toggle_area = 0;
    memory_encryption_mask = cbit;
    active_boot_block = nullptr;
    // Access has to come back before the fill below: a test may call SetUp again after
    // forbid_low_memory, and the first write would then fault.
    mprotect(reinterpret_cast<void*>(low_start), low_end - low_start, PROT_READ | PROT_WRITE);
    for (uint64_t a = low_start; a < low_end; a++) *reinterpret_cast<uint8_t*>(a) = low_pattern(a);
    for (uint32_t i = 0; i < entries_per_table; i++) {
      level4[i] = i < 4 ? (0x40000000ull * i) | 0x1e3 | cbit : 0;
      level5[i] = 0;
      // Stale filler, so an entry of the final table that is never written, even one that should
      // be zero, shows up in the comparison.
      top_page[i] = 0xdead;
    }
    // To find the 4-level table through this entry, the code must strip both the flags and the
    // C-bit; otherwise it would read from a wrong address.
    level5[0] = address(level4) | 0x63 | cbit;
    level5[7] = 0x123000 | 0x63;  // above 256 TiB: not carried into 4-level paging
  }
  void TearDown() override {
    mprotect(reinterpret_cast<void*>(low_start), low_end - low_start, PROT_READ | PROT_WRITE);
    // The mask is a global that outlives the fixture, so it is cleared for whatever test runs next
    // in the same process.
    memory_encryption_mask = 0;
  }

  // Starts the machine at the given depth on this test's tables.
  void start_at_depth(bool la57) {
    machine().cr4 = 0x20 | 0x40 | (la57 ? cr4_la57 : 0);  // PAE, MCE
    // CR3 carries the C-bit and two cache flags besides the address, so using it unmasked as a
    // pointer fails.
    machine().cr3 = (la57 ? address(level5) : address(level4)) | cbit | cr3_flag_bits;
  }
  // Makes reads as well as writes fault. A stray access ends the process with a signal instead of
  // a failed expectation, and low_memory_intact can't be called until access is restored.
  static void forbid_low_memory() { mprotect(reinterpret_cast<void*>(low_start), low_end - low_start, PROT_NONE); }
  // Compares each byte with what SetUp wrote, so it shows that both borrowed pages were put back
  // and that nothing else in the range changed.
  static bool low_memory_intact() {
    for (uint64_t a = low_start; a < low_end; a++)
      if (*reinterpret_cast<uint8_t*>(a) != low_pattern(a)) return false;
    return true;
  }
  static uint64_t address(const void* p) { return reinterpret_cast<uint64_t>(p); }

  static block_holder efi_block() {
    // The RAM entry ends at 0x80000, so the area is 0x80000 - 0x2000 = 0x7e000, which is
    // expected_area. The EFI tag keeps the search away from the BIOS data area in unmapped page 0.
    return block_holder(efi_loader_tag_64, {{0x10000, 0x70000, map_kind_ram}, {0x80000, 0x20000, map_kind_reserved}});
  }

  // Page alignment leaves the low 12 bits of each table's address clear for the flags that entries
  // and CR3 add.
  alignas(4096) uint64_t level4[512];
  alignas(4096) uint64_t level5[512];
  alignas(4096) uint64_t top_page[512];
};

struct decision_case {
  const char* name;
  const char* dump;
  const char* command_line;  // null: the block has none
  bool la57_before;
  bool five_level;  // the recorded choice
  // When nonzero, replaces EAX of CPUID leaf 0, the highest basic leaf; 0 keeps the dump's value.
  uint32_t max_basic_override = 0;
};

class PagingLevelDecision : public PagingLevels, public ::testing::WithParamInterface<decision_case> {};

// Runs one row of the matrix. A switch is expected exactly when the wanted depth differs from the
// starting one; the remaining rows must leave CR3 and low memory alone.
TEST_P(PagingLevelDecision, RecordsTheDepthAndSwitchesOnlyWhenItDiffers) {
  const decision_case& c = GetParam();
  load_cpuid_dump_file(c.dump);
  // With 6 as the highest basic leaf, leaf 7 must not be consulted, although the dump still holds
  // it with its LA57 bit.
  if (c.max_basic_override) machine().cpuid_table[{0, 0}].eax = c.max_basic_override;
  block_holder holder = efi_block();
  if (c.command_line) holder.set_command_line(c.command_line);
  start_at_depth(c.la57_before);
  uint64_t cr3_before = machine().cr3;
  bool switches = c.five_level != c.la57_before;

  std::vector<uint64_t> new_top_seen;
  std::vector<uint8_t> code_seen;
  // Runs at the moment of the switch. The borrowed pages get their old content back before
  // set_paging_levels returns, so the table and code can be captured only here.
  machine().on_paging_toggle = [&](uint64_t code_address, uint64_t table) {
    new_top_seen.assign(reinterpret_cast<const uint64_t*>(table), reinterpret_cast<const uint64_t*>(table) + 512);
    code_seen.assign(reinterpret_cast<const uint8_t*>(code_address),
                     reinterpret_cast<const uint8_t*>(code_address) + page_size);
    EXPECT_EQ(paging_toggle_area, expected_area);
  };
  // Set after the block is built and just before the call, so any touch of low memory on the path
  // without a switch faults.
  if (!switches) forbid_low_memory();

  set_paging_levels(holder.block.get(), address(top_page));

  EXPECT_EQ(active_boot_block, holder.block.get());
  EXPECT_EQ(five_level_paging, c.five_level ? 1u : 0u);
  EXPECT_EQ(top_level_shift, c.five_level ? 48u : 39u);
  EXPECT_EQ(level4_entry_count, c.five_level ? 512u : 1u);
  EXPECT_EQ((machine().cr4 & cr4_la57) != 0, c.five_level);
  if (!switches) {
    EXPECT_TRUE(machine().paging_toggles.empty());
    EXPECT_EQ(machine().cr3, cr3_before);
    EXPECT_EQ(paging_toggle_area, 0u);
    return;
  }

  // Fatal on a mismatch, because the next lines index the first toggle.
  ASSERT_EQ(machine().paging_toggles.size(), 1u);
  // The first page of the area holds the temporary top table and the second holds the code:
  // 0x7e000 and 0x7f000.
  EXPECT_EQ(machine().paging_toggles[0].first, expected_area + 0x1000);
  EXPECT_EQ(machine().paging_toggles[0].second, expected_area);

  // The copy: the template with its far-jump target moved to the copy.
  std::vector<uint8_t> expected_code(paging_toggle_trampoline, paging_toggle_trampoline + paging_toggle_template_size);
  // The template's offset is relative to its own start, so the copy needs 0x1d + 0x7f000 =
  // 0x7f01d.
  uint32_t target = 0x1d + static_cast<uint32_t>(expected_area + 0x1000);
  std::memcpy(&expected_code[0x60], &target, 4);
  // A whole page was captured, so everything behind the template must have been cleared, not left
  // with the low-memory pattern.
  expected_code.resize(page_size, 0);
  EXPECT_EQ(code_seen, expected_code);

  // The temporary top table, then its copy in the image as CR3.
  std::vector<uint64_t> expected_top(512, 0);
  // Going up, the old top table becomes entry 0 of a new one. Going down, the table behind
  // level5[0] is copied whole, C-bits in its entries included, and level5[7] is dropped.
  if (c.five_level)
    expected_top[0] = address(level4) | 0x67;  // no C-bit, no CR3 flags
  else
    expected_top.assign(level4, level4 + 512);
  EXPECT_EQ(new_top_seen, expected_top);
  EXPECT_EQ(std::vector<uint64_t>(top_page, top_page + 512), expected_top);
  // CR3 must have left the borrowed page, which no longer holds a table once its content is
  // restored. The exact match also shows that the C-bit and cache flags are gone.
  EXPECT_EQ(machine().cr3, address(top_page));
  EXPECT_TRUE(low_memory_intact());
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, PagingLevelDecision,
    ::testing::Values(
        decision_case{"la57_cpu_off_switches_to_5", "intel_icelake_sp_la57.txt", "console=ttyS0", false, true},
        decision_case{"la57_cpu_on_stays_5", "intel_icelake_sp_la57.txt", "console=ttyS0", true, true},
        decision_case{"la57_cpu_empty_line", "amd_epyc_la57.txt", "", false, true},
        decision_case{"no5lvl_off_stays_4", "intel_icelake_sp_la57.txt", "quiet no5lvl", false, false},
        decision_case{"no5lvl_on_switches_to_4", "intel_icelake_sp_la57.txt", "no5lvl nokaslr", true, false},
        decision_case{"no5lvl_prefix_is_another_word", "intel_icelake_sp_la57.txt", "no5lvlx", false, true},
        decision_case{"no_command_line_off_stays_4", "amd_epyc_la57.txt", nullptr, false, false},
        decision_case{"no_command_line_on_switches_to_4", "amd_epyc_la57.txt", nullptr, true, false},
        decision_case{"no_la57_cpu_off_stays_4", "intel_skylake_sp.txt", "", false, false},
        decision_case{"no_la57_cpu_on_switches_to_4", "intel_skylake_sp.txt", "", true, false},
        decision_case{"host_cpu_stays_4", "amd_epyc_host.txt", "console=ttyS0", false, false},
        decision_case{"leaf7_beyond_max_basic_ignored", "intel_icelake_sp_la57.txt", "", false, false, 6}),
    [](const auto& info) { return std::string(info.param.name); });

// A block without an EFI tag would have its BIOS data area read (page 0,
// unmapped here) on the way to a switch.
TEST_F(PagingLevels, AtTheWantedDepthNothingBelowOneMebibyteIsTouched) {
  for (bool la57 : {false, true}) {
    // The framework has already called SetUp once. Calling it again lifts the protection left by
    // the previous round and resets the globals and tables.
    SetUp();
    load_cpuid_dump_file(la57 ? "intel_icelake_sp_la57.txt" : "intel_skylake_sp.txt");
    block_holder holder(0, {{0, 0xa0000, map_kind_ram}});
    holder.set_command_line("");
    start_at_depth(la57);
    forbid_low_memory();
    set_paging_levels(holder.block.get(), address(top_page));
    EXPECT_TRUE(machine().paging_toggles.empty());
    EXPECT_EQ(five_level_paging, la57 ? 1u : 0u);
  }
}

// Processor and starting depth agree on 4 levels, so no switch interferes. Both 0xff and 1 count
// as marked, which shows that the test is for nonzero and not for one value.
TEST_F(PagingLevels, OnlyAMarkedBlockIsSanitised) {
  load_cpuid_dump_file("intel_skylake_sp.txt");
  start_at_depth(false);
  for (uint8_t marker : {uint8_t{0}, uint8_t{0xff}, uint8_t{1}}) {
    block_holder holder = efi_block();
    holder.block->copied_sector_marker = marker;
    holder.block->acpi_root_pointer = 0x1122334455667788;
    holder.block->display_edid[5] = 0x13;
    set_paging_levels(holder.block.get(), address(top_page));
    // The marker ends up as 0 in each case, so a second pass over the same block would treat it as
    // unmarked.
    EXPECT_EQ(holder.block->copied_sector_marker, 0) << int(marker);
    EXPECT_EQ(holder.block->acpi_root_pointer, marker ? 0u : 0x1122334455667788u) << int(marker);
    EXPECT_EQ(holder.block->display_edid[5], marker ? 0 : 0x13) << int(marker);
    // The loader tag and memory map have to survive the clearing, since the search for the toggle
    // area depends on them.
    EXPECT_EQ(holder.block->efi_loader.loader_tag, efi_loader_tag_64) << int(marker);
    EXPECT_EQ(holder.block->memory_map_count, 2) << int(marker);
  }
}

}  // namespace
