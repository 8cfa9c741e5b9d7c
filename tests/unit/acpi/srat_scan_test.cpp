// srat_immovable_ranges over ACPI tables built below 4 GiB, where 32-bit
// RSDT entries can name them.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "acpi_tables.h"
#include "console_capture.h"
#include "decompressor/acpi.h"
#include "fake_firmware.h"
#include "guarded_bytes.h"
#include "lib/boot_globals.h"

namespace {

// Where each table sits in the arena.
constexpr size_t block_rsdp_at = 0x0;
// An RSDP written at 0x0 takes 36 bytes and ends at 0x24, so both RSDPs can be present at once.
constexpr size_t other_rsdp_at = 0x40;
constexpr size_t rsdt_at = 0x100;
constexpr size_t xsdt_at = 0x200;
constexpr size_t apic_at = 0x400;
constexpr size_t srat_r_at = 0x1000;  // named by the RSDT as 'S'
constexpr size_t srat_x_at = 0x2000;  // named by the XSDT as 'S'
constexpr size_t srat_t_at = 0x3000;  // 'T' in either
constexpr size_t large_srat_at = 0x10000;
// Leaves 0x30000 bytes for the large SRAT: 48 bytes of headers and up to 4914 entries of 40 bytes.
constexpr size_t arena_bytes = 0x40000;

using range_list = std::vector<std::pair<uint64_t, uint64_t>>;
// Each SRAT describes a different range, so the collected list shows which table was read.
const range_list ranges_r = {{0x100000, 0x7ff00000}};
const range_list ranges_x = {{0x100000000, 0x80000000}};
const range_list ranges_t = {{0x200000000, 0x1000000}};

// Enabled and not hot-pluggable, so the scan is expected to record each of these entries.
std::vector<std::vector<uint8_t>> affinity_entries(const range_list& ranges) {
  std::vector<std::vector<uint8_t>> entries;
  for (auto [base, size] : ranges) entries.push_back(memory_affinity(base, size, affinity_enabled));
  return entries;
}

// Copies the first n slots of the global table, where n is the scan's return value. For n of 0 the
// list is empty, whatever the slots still hold.
range_list collected(int n) {
  range_list ranges;
  for (int i = 0; i < n; i++) {
    uint64_t base = immovable_ranges[i].base, size = immovable_ranges[i].size;
    ranges.emplace_back(base, size);
  }
  return ranges;
}

// SetUp builds the three SRATs and the APIC table, but no root table and no RSDP. A test adds
// those and then points the block or the command line at an RSDP; until then nothing leads to the
// tables.
class srat_scan : public testing::Test {
 protected:
  void SetUp() override {
    std::memset(&block, 0, sizeof block);
    active_boot_block = &block;
    // Warnings and recorded ranges live in globals shared by the tests, so leftovers from an
    // earlier one are wiped before the scan runs.
    captured_warnings().clear();
    std::memset(immovable_ranges, 0, sizeof immovable_ranges);
    put(srat_r_at, srat_table(affinity_entries(ranges_r)));
    put(srat_x_at, srat_table(affinity_entries(ranges_x)));
    put(srat_t_at, srat_table(affinity_entries(ranges_t)));
    put(apic_at, acpi_table("APIC", std::vector<uint8_t>(8, 0)));
  }
  void TearDown() override { active_boot_block = nullptr; }

  // Copies without a bounds check. The caller must keep the bytes inside the arena and clear of
  // the next table's offset.
  void put(size_t offset, const std::vector<uint8_t>& bytes) {
    std::memcpy(arena.at(offset), bytes.data(), bytes.size());
  }

  // Root table entries: '0' an entry of 0, 'A' the APIC table, 'S' this
  // root's own SRAT, 'T' the shared one. length 0 keeps the natural length.
  void set_root(bool extended, const char* entries, uint32_t length = 0) {
    std::vector<uint8_t> body;
    // A '0' matches no case and leaves the address at 0, which gives the root an empty entry.
    for (const char* e = entries; *e; e++) {
      uint64_t table = 0;
      switch (*e) {
        case 'A': table = arena.address(apic_at); break;
        case 'S': table = arena.address(extended ? srat_x_at : srat_r_at); break;
        case 'T': table = arena.address(srat_t_at); break;
      }
      // Appends at the current end, and put_bytes grows the body. An RSDT entry takes only the low
      // four bytes of the address, which is enough because the arena lies below 4 GiB.
      put_bytes(body, body.size(), &table, extended ? 8 : 4);
    }
    std::vector<uint8_t> root = acpi_table(extended ? "XSDT" : "RSDT", body);
    // Changes only the Length field; the entries are still written in full. A scan that ignored
    // Length would find them and fail the test.
    if (length) std::memcpy(root.data() + 4, &length, 4);
    put(extended ? xsdt_at : rsdt_at, root);
  }

  // A root that is left out gets address 0 in the RSDP, even if set_root has built the table in
  // the arena.
  void set_rsdp(size_t at, uint8_t revision, bool with_rsdt = true, bool with_xsdt = true) {
    write_rsdp(arena.at(at), revision, with_rsdt ? arena.address32(rsdt_at) : 0,
               with_xsdt ? arena.address(xsdt_at) : 0);
  }

  void set_command_line(const std::string& text) {
    // The block stores only an address, so the text is kept in a member that lives as long as the
    // fixture. Assigning new text may move the buffer, hence the address is taken again on each
    // call.
    command_line = text;
    uint64_t address = reinterpret_cast<uint64_t>(command_line.c_str());
    // The address is split into halves: 0x7f1234567890 becomes low 0x34567890 and high 0x7f12.
    block.header_copy.command_line_low = static_cast<uint32_t>(address);
    block.command_line_high = static_cast<uint32_t>(address >> 32);
  }

  // Both roots name their own SRAT behind an empty entry and another table.
  void standard_world(uint8_t revision) {
    // The revision then picks the outcome: 1 leads through the RSDT to ranges_r, 2 through the
    // XSDT to ranges_x.
    set_root(false, "0AS");
    set_root(true, "0AS");
    set_rsdp(block_rsdp_at, revision);
    block.acpi_root_pointer = arena.address(block_rsdp_at);
  }

  mapped_memory arena{arena_bytes};
  boot_parameter_block block;
  std::string command_line;
};

enum class expect_srat { none, r, x, t };

// none gives an empty list, which is what collected returns for a scan result of 0.
range_list ranges_of(expect_srat which) {
  switch (which) {
    case expect_srat::r: return ranges_r;
    case expect_srat::x: return ranges_x;
    case expect_srat::t: return ranges_t;
    default: return {};
  }
}

struct root_case {
  const char* name;
  const char* command_line;  // null: none
  uint8_t revision;
  bool with_rsdt, with_xsdt;
  // One string describes both roots, but 'S' stands for a different SRAT in each, so the outcome
  // still tells them apart.
  const char* entries;
  uint32_t rsdt_length, xsdt_length;  // 0: natural
  expect_srat expected;
};

class root_choice : public srat_scan, public testing::WithParamInterface<root_case> {};

TEST_P(root_choice, reads_srat_of_chosen_root) {
  const root_case& c = GetParam();
  set_root(false, c.entries, c.rsdt_length);
  set_root(true, c.entries, c.xsdt_length);
  set_rsdp(block_rsdp_at, c.revision, c.with_rsdt, c.with_xsdt);
  block.acpi_root_pointer = arena.address(block_rsdp_at);
  if (c.command_line) set_command_line(c.command_line);
  int n = srat_immovable_ranges();
  EXPECT_EQ(collected(n), ranges_of(c.expected));
  EXPECT_TRUE(captured_warnings().empty());
}

// The lengths are taken around the 36-byte header. One RSDT entry needs 40 bytes and one XSDT
// entry 44, so 39 and 43 hold no whole entry. With "AS" and 43 bytes the RSDT has the APIC entry
// and three of the SRAT entry's four bytes, so no SRAT is found. The rows with address 0 expect
// nothing, even though a usable XSDT exists: revision 1 and "acpi=rsdt" both rule it out.
const root_case root_cases[] = {
    {"xsdt_on_revision_2", nullptr, 2, true, true, "0AS", 0, 0, expect_srat::x},
    {"acpi_rsdt_uses_rsdt", "quiet acpi=rsdt", 2, true, true, "0AS", 0, 0, expect_srat::r},
    {"acpi_rsdtx_is_not_rsdt", "acpi=rsdtx", 2, true, true, "0AS", 0, 0, expect_srat::x},
    {"acpi_offx_is_not_off", "acpi=offx", 2, true, true, "0AS", 0, 0, expect_srat::x},
    {"revision_1_ignores_xsdt", nullptr, 1, true, true, "0AS", 0, 0, expect_srat::r},
    {"revision_2_without_xsdt", nullptr, 2, true, false, "0AS", 0, 0, expect_srat::r},
    {"rsdt_address_0", nullptr, 1, false, true, "0AS", 0, 0, expect_srat::none},
    {"acpi_rsdt_with_rsdt_address_0", "acpi=rsdt", 2, false, true, "0AS", 0, 0, expect_srat::none},
    {"rsdt_one_byte_short", nullptr, 1, true, true, "S", 39, 0, expect_srat::none},
    {"rsdt_single_entry", nullptr, 1, true, true, "S", 40, 0, expect_srat::r},
    {"xsdt_one_byte_short", nullptr, 2, true, true, "S", 0, 43, expect_srat::none},
    {"xsdt_single_entry", nullptr, 2, true, true, "S", 0, 44, expect_srat::x},
    {"length_bounds_entries", nullptr, 1, true, true, "AS", 40 + 3, 0, expect_srat::none},
    {"xsdt_length_bounds_entries", nullptr, 2, true, true, "AS", 0, 44 + 7, expect_srat::none},
    {"no_srat", nullptr, 2, true, true, "0A0", 0, 0, expect_srat::none},
    {"first_srat_wins", nullptr, 2, true, true, "ATS", 0, 0, expect_srat::t},
    {"first_srat_wins_in_rsdt", nullptr, 1, true, true, "S0T", 0, 0, expect_srat::r},
};
INSTANTIATE_TEST_SUITE_P(cases, root_choice, testing::ValuesIn(root_cases),
                         [](const testing::TestParamInfo<root_case>& info) { return info.param.name; });

// "acpi_rsdp=" against the block's pointer: the block's RSDP (revision 2)
// leads to the XSDT's SRAT, the other one (revision 1) to the RSDT's.
struct rsdp_option_case {
  const char* name;
  // May be null in rows with a literal, because the prefix is used only when literal is null.
  const char* prefix;  // before the other RSDP's hexadecimal address
  int digits;          // zero-padded to this many; 0: the address not given
  const char* literal;  // used instead when not null
  bool block_has_pointer;
  expect_srat expected;
  bool warns;
};

class rsdp_option : public srat_scan, public testing::WithParamInterface<rsdp_option_case> {};

TEST_P(rsdp_option, chooses_rsdp) {
  const rsdp_option_case& c = GetParam();
  standard_world(2);
  // The second RSDP has revision 1, so following it ends in ranges_r, while the block's own
  // pointer ends in ranges_x.
  set_rsdp(other_rsdp_at, 1);
  if (!c.block_has_pointer) block.acpi_root_pointer = 0;
  std::string value;
  if (c.literal) {
    value = c.literal;
  } else {
    char digits[32];
    // The width pads with leading zeros, which lengthens the value without changing the address. A
    // width of 40 comes out as 31 characters, the most the buffer takes, and is still over the
    // accepted 18.
    std::snprintf(digits, sizeof digits, "%0*llx", c.digits,
                  static_cast<unsigned long long>(arena.address(other_rsdp_at)));
    value = std::string(c.prefix) + digits;
  }
  // Options stand on both sides of acpi_rsdp=, so it has to be found in mid-line and its value has
  // to end at the space.
  set_command_line("root=/dev/vda acpi_rsdp=" + value + " quiet");
  int n = srat_immovable_ranges();
  EXPECT_EQ(collected(n), ranges_of(c.expected));
  if (c.warns) {
    ASSERT_EQ(captured_warnings().size(), 1u);
    EXPECT_EQ(captured_warnings()[0], "acpi_rsdp= value too long; ignoring");
  } else {
    EXPECT_TRUE(captured_warnings().empty());
  }
}

// The limit counts the prefix: "0x" and 16 digits make 18 bytes and are accepted, 17 digits make
// 19 and are refused with a warning. A refused, malformed, zero or empty value falls back to the
// block's pointer, giving x, or none when that is 0 as well. Only the length check warns.
const rsdp_option_case rsdp_option_cases[] = {
    {"hex_with_prefix", "0x", 1, nullptr, true, expect_srat::r, false},
    {"hex_without_prefix", "", 1, nullptr, true, expect_srat::r, false},
    {"eighteen_bytes_accepted", "0x", 16, nullptr, true, expect_srat::r, false},
    {"nineteen_bytes_too_long", "0x", 17, nullptr, true, expect_srat::x, true},
    {"long_value_warns_without_block_pointer", "", 40, nullptr, false, expect_srat::none, true},
    {"block_pointer_zero", "0x", 1, nullptr, false, expect_srat::r, false},
    {"malformed_ignored", nullptr, 0, "0xzz", true, expect_srat::x, false},
    {"zero_ignored", nullptr, 0, "0", true, expect_srat::x, false},
    {"empty_ignored", nullptr, 0, "", true, expect_srat::x, false},
};
INSTANTIATE_TEST_SUITE_P(cases, rsdp_option, testing::ValuesIn(rsdp_option_cases),
                         [](const testing::TestParamInfo<rsdp_option_case>& info) { return info.param.name; });

// A revision-1 RSDP is 20 bytes long: with its last byte right before an
// unreadable page it still leads to the RSDT's SRAT, and its missing XSDT
// field is never read.
TEST_F(srat_scan, revision_1_rsdp_is_read_for_20_bytes_only) {
  set_root(false, "0AS");
  // write_rsdp fills 36 bytes and would run past a 20-byte buffer, so it writes here and only the
  // first 20 bytes are copied. Their checksum holds on its own.
  uint8_t full[36];
  write_rsdp(full, 1, arena.address32(rsdt_at), 0);
  guarded_bytes rsdp(20);
  std::memcpy(rsdp.data(), full, 20);
  block.acpi_root_pointer = rsdp.address();
  EXPECT_EQ(collected(srat_immovable_ranges()), ranges_r);
}

TEST_F(srat_scan, acpi_off_touches_no_table) {
  // Reading this page faults, so a scan that followed the block's pointer would crash the test
  // instead of merely returning a wrong count.
  void* unreadable = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unreadable, MAP_FAILED);
  block.acpi_root_pointer = reinterpret_cast<uint64_t>(unreadable);
  // The second line also names an RSDP, which acpi=off must override.
  for (const char* line : {"acpi=off", "acpi=off acpi_rsdp=0x1000"}) {
    set_command_line(line);
    EXPECT_EQ(srat_immovable_ranges(), 0) << line;
  }
  munmap(unreadable, 4096);
}

// The XSDT's address and its entries are whole 64-bit addresses.
TEST_F(srat_scan, xsdt_reaches_tables_above_4_gib) {
  // The XSDT goes to the start of this mapping and the SRAT to 0x100, so the RSDP's XSDT field and
  // the XSDT's entry both need more than 32 bits.
  mapped_memory high(0x1000, memory_placement::above_4gib);
  constexpr size_t high_srat_at = 0x100;
  std::vector<uint8_t> srat = srat_table(affinity_entries(ranges_t));
  std::memcpy(high.at(high_srat_at), srat.data(), srat.size());
  std::vector<uint8_t> entry;
  uint64_t srat_address = high.address(high_srat_at);
  put_bytes(entry, 0, &srat_address, 8);
  std::vector<uint8_t> xsdt = acpi_table("XSDT", entry);
  std::memcpy(high.at(0), xsdt.data(), xsdt.size());
  // The RSDT offers a valid SRAT of its own. Falling back to it would give ranges_r and not the
  // expected ranges_t.
  set_root(false, "S");
  write_rsdp(arena.at(block_rsdp_at), 2, arena.address32(rsdt_at), high.address(0));
  block.acpi_root_pointer = arena.address(block_rsdp_at);
  EXPECT_EQ(collected(srat_immovable_ranges()), ranges_t);
}

// The zeroed block has no RSDP pointer and the command line names none, so the scan must return 0.
TEST_F(srat_scan, no_rsdp_gives_no_restriction) {
  set_command_line("quiet");
  EXPECT_EQ(srat_immovable_ranges(), 0);
}

// Walks of one SRAT reached through the RSDT.
struct walk_case {
  const char* name;
  std::vector<std::vector<uint8_t>> subtables;
  uint32_t cut;  // bytes of the last subtable outside the SRAT's Length
  range_list expected;
};

class srat_walk : public srat_scan, public testing::WithParamInterface<walk_case> {};

TEST_P(srat_walk, collects_immovable_ranges) {
  const walk_case& c = GetParam();
  standard_world(1);
  // Takes the place of the SRAT that SetUp wrote at srat_r_at, where the RSDT's entry already
  // points. A cut shortens only Length: the bytes stay in the arena, and the trap entry goes
  // behind the whole last subtable.
  std::vector<uint8_t> srat = srat_table(c.subtables, c.cut);
  put(srat_r_at, srat);
  // What follows the table would be recorded if the walk strayed into it.
  put(srat_r_at + srat.size(), memory_affinity(0xdead0000, 0x10000, 0));
  EXPECT_EQ(collected(srat_immovable_ranges()), c.expected);
}

// Works on its own copy and changes only the type byte, so the rest still looks like a
// memory-affinity entry.
std::vector<uint8_t> retyped(std::vector<uint8_t> s, uint8_t type) {
  s[0] = type;
  return s;
}

// Built at run time, so these must be defined before walk_cases, whose rows copy them.
const std::vector<uint8_t> mem_a = memory_affinity(0x0, 0xa0000, affinity_enabled);
const std::vector<uint8_t> mem_b = memory_affinity(0x100000, 0x7ff00000, affinity_enabled);
const std::pair<uint64_t, uint64_t> range_a = {0x0, 0xa0000};
const std::pair<uint64_t, uint64_t> range_b = {0x100000, 0x7ff00000};

// Subtables start at byte 48, after the 36-byte header and 12 more bytes. The flags field ends at
// byte 32 of an entry, so 32 is the shortest length that is read; 24 and 31 are skipped. A header
// is read only while more than two bytes remain: {1, 0} at the very end is left alone, but {1, 0,
// 0} is read, and its length of 0 discards what was collected. With a cut of 1, mem_a fills bytes
// 48-87 and the next entry 88-127, while Length is 127, so that entry is skipped.
const walk_case walk_cases[] = {
    {"one_hot_pluggable_one_empty_of_three",
     {mem_a, memory_affinity(0x100000000, 0x40000000, affinity_enabled | affinity_hot_pluggable),
      memory_affinity(0x80000000, 0, affinity_enabled)},
     0,
     {range_a}},
    {"order_kept", {mem_b, mem_a}, 0, {range_b, range_a}},
    {"enabled_flag_not_examined", {memory_affinity(0x100000, 0x7ff00000, 0)}, 0, {range_b}},
    {"other_types_passed_over", {subtable(0, 16, 0x11), mem_a, subtable(2, 24), mem_b}, 0, {range_a, range_b}},
    {"type_decides_not_layout", {retyped(memory_affinity(0x100000, 0x7ff00000, 0), 0), mem_a}, 0, {range_a}},
    {"zero_length_drops_what_was_collected", {mem_a, mem_b, subtable(1, 0), mem_a}, 0, {}},
    {"header_at_last_two_bytes_not_read", {mem_a, subtable(1, 0)}, 0, {range_a}},
    {"header_before_last_two_bytes_read", {mem_a, {1, 0, 0}}, 0, {}},
    {"empty_srat", {}, 0, {}},
    // An entry too short for the fields read, or running past the table's
    // end, is skipped and the walk goes on.
    {"entry_of_24_bytes_skipped", {memory_affinity(0x200000000, 0x1000000, 0, 24), mem_b}, 0, {range_b}},
    {"entry_of_31_bytes_skipped", {memory_affinity(0x200000000, 0x1000000, 0, 31), mem_b}, 0, {range_b}},
    {"entry_of_32_bytes_read", {memory_affinity(0x200000000, 0x1000000, 0, 32), mem_b}, 0,
     {{0x200000000, 0x1000000}, range_b}},
    {"entry_past_table_end_skipped", {mem_a, memory_affinity(0x200000000, 0x1000000, 0)}, 20, {range_a}},
    {"entry_one_byte_past_end_skipped", {mem_a, memory_affinity(0x200000000, 0x1000000, 0)}, 1, {range_a}},
};
INSTANTIATE_TEST_SUITE_P(cases, srat_walk, testing::ValuesIn(walk_cases),
                         [](const testing::TestParamInfo<walk_case>& info) { return info.param.name; });

// recordable entries come first, followed by hot_pluggable_after entries that must not count
// towards the capacity.
struct limit_case {
  const char* name;
  int recordable;
  int hot_pluggable_after;
  int expected;
};

class srat_limit : public srat_scan, public testing::WithParamInterface<limit_case> {};

TEST_P(srat_limit, stops_at_table_capacity) {
  const limit_case& c = GetParam();
  std::vector<std::vector<uint8_t>> entries;
  // Entry i starts at i * 2 MiB and is 2 MiB long, so a range's base tells which entry it came
  // from.
  for (int i = 0; i < c.recordable; i++)
    entries.push_back(memory_affinity(uint64_t(i) << 21, 0x200000, affinity_enabled));
  for (int i = 0; i < c.hot_pluggable_after; i++)
    entries.push_back(memory_affinity(0x100000000, 0x200000, affinity_hot_pluggable));
  std::vector<uint8_t> srat = srat_table(entries);
  // Stops the test before put would copy past the end of the arena, should the capacity grow.
  ASSERT_LE(large_srat_at + srat.size(), arena_bytes);
  put(large_srat_at, srat);
  // set_root knows no letter for the large SRAT, so "T" only makes room for one entry. The four
  // bytes behind the 36-byte header are then overwritten with the large table's address.
  set_root(false, "T");
  uint32_t srat_address = arena.address32(large_srat_at);
  std::memcpy(arena.at(rsdt_at + 36), &srat_address, 4);
  set_rsdp(block_rsdp_at, 1);
  block.acpi_root_pointer = arena.address(block_rsdp_at);

  int n = srat_immovable_ranges();
  EXPECT_EQ(n, c.expected);
  // Checks the last slot, which must hold entry n - 1. With n of 0 there is no such slot to read.
  if (n > 0) {
    EXPECT_EQ(immovable_ranges[n - 1].base, uint64_t(n - 1) << 21);
    EXPECT_EQ(immovable_ranges[n - 1].size, 0x200000u);
  }
}

// One below the capacity is the most that can be returned. Filling the last slot already gives 0,
// just as exceeding the capacity does, whereas three hot-pluggable entries after capacity - 1
// change nothing.
const limit_case limit_cases[] = {
    {"capacity_less_one", immovable_range_capacity - 1, 0, immovable_range_capacity - 1},
    {"capacity_less_one_then_hot_pluggable", immovable_range_capacity - 1, 3, immovable_range_capacity - 1},
    {"capacity_reached", immovable_range_capacity, 0, 0},
    {"capacity_exceeded", immovable_range_capacity + 1, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(cases, srat_limit, testing::ValuesIn(limit_cases),
                         [](const testing::TestParamInfo<limit_case>& info) { return info.param.name; });

}  // namespace
