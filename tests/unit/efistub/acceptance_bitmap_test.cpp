// The unaccepted-memory bitmap: the table made before the exit (both
// layouts), the marking of each range with what it accepts at once, the
// acceptance by bitmap, the refused units, and the bit helpers against a
// model of their own. Bitmaps end at a guard page, or at the few bytes
// before it the sanitizer build poisons, so no access past their last byte
// goes unnoticed there. The platform's acceptance is recorded here.
#include "efistub/acceptance_bitmap.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstring>
#include <random>

#include "console_capture.h"
#include "efistub/exit_boot.h"
#include "image/boot_parameter_block.h"
#include "lib/stub_options.h"
#include "simulated_firmware.h"
#include "simulated_machine.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
// The unit size guarded_table uses unless a test passes another. One bitmap byte then covers 8 * 2
// MiB = 16 MiB.
constexpr uint64_t unit = 2 * MiB;

struct accepted_range {
  uint64_t start, end;
  bool operator==(const accepted_range& o) const { return start == o.start && end == o.end; }
};
std::ostream& operator<<(std::ostream& out, const accepted_range& r) {
  return out << std::hex << "[" << r.start << "," << r.end << ")";
}
// Ranges in the order the code under test accepted them. It is shared by the whole program, so a
// test clears it before the calls it checks.
std::vector<accepted_range> accepted;

}  // namespace

// Defined outside the unnamed namespace, where it would get internal linkage and the code under
// test could not link to it.
extern "C" void accept_range_on_platform(uint64_t start, uint64_t end) { accepted.push_back({start, end}); }

namespace {

// A table, 8-byte aligned like the pool block the stub makes it in, whose
// bitmap ends right before an inaccessible page, or, when the record's size
// is no multiple of 8, before the few bytes up to it: those hold a pattern
// checked for writes, and the sanitizer build poisons them for any access.
class guarded_table {
 public:
  // Places the record so that its end meets the guard page. With a 24-byte header and a 2-byte
  // bitmap the record has 26 bytes, slack_ is 6 and span_ is 0x2000. The table then starts at
  // offset 0xfe0, and the bitmap ends at 0xffa, six bytes before the page.
  guarded_table(uint64_t base, uint64_t bitmap_bytes, uint32_t unit_size = unit) {
    const size_t bytes = sizeof(acceptance_bitmap) + bitmap_bytes;
    slack_ = (8 - bytes % 8) % 8;
    span_ = ((bytes + slack_ + 0xfff) & ~size_t{0xfff}) + 0x1000;
    memory_ = static_cast<uint8_t*>(mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(memory_ + span_ - 0x1000, 0x1000, PROT_NONE);
    table = reinterpret_cast<acceptance_bitmap*>(memory_ + span_ - 0x1000 - slack_ - bytes);
    *table = {acceptance_bitmap_version, unit_size, base, bitmap_bytes};
    // Written before the poisoning below, after which the sanitizer would report this very write.
    std::memset(slack(), slack_pattern, slack_);
    ASAN_POISON_MEMORY_REGION(slack(), slack_);
    // The code under test finds its table through this global, so constructing a guarded_table
    // installs it. Only one can be in effect at a time.
    acceptance_bitmap_address = reinterpret_cast<uintptr_t>(table);
  }
  // Withdraws the table before its memory goes away. The slack must be unpoisoned before it is
  // read back, and the check must come before the unmapping.
  ~guarded_table() {
    acceptance_bitmap_address = 0;
    ASAN_UNPOISON_MEMORY_REGION(slack(), slack_);
    for (size_t i = 0; i < slack_; i++) EXPECT_EQ(slack()[i], slack_pattern) << "written " << i << " bytes past the bitmap";
    munmap(memory_, span_);
  }
  // Bits count from the lowest of each byte: bit 9 is mask 0x02 of byte 1. The size is taken from
  // the table's own bitmap_bytes.
  std::set<uint32_t> set_bits() const {
    std::set<uint32_t> bits;
    for (uint32_t i = 0; i < table->bitmap_bytes * 8; i++)
      if (table->bitmap[i / 8] >> (i % 8) & 1) bits.insert(i);
    return bits;
  }
  void set(std::initializer_list<uint32_t> bits) {
    for (uint32_t i : bits) table->bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  acceptance_bitmap* table;

 private:
  static constexpr uint8_t slack_pattern = 0xa5;
  uint8_t* slack() const { return memory_ + span_ - 0x1000 - slack_; }
  uint8_t* memory_;
  size_t span_;
  size_t slack_;
};

struct mark_row {
  const char* name;
  uint64_t base, bitmap_bytes;
  uint64_t start, end;
  // Compared in order, so a row also fixes the sequence of the acceptance calls.
  std::vector<accepted_range> accepted;
  std::set<uint32_t> bits;
};

// Two bytes at base 0 cover 32 MiB. For 3 to 9 MiB the partial ends 3-4 and 8-9 are accepted at
// once, and units 2 and 3 (4 to 8 MiB) are marked. A range shorter than two units is accepted
// whole, even if it contains a full unit. What lies below the base or above the coverage cannot be
// recorded and is accepted too.
TEST(AcceptanceBitmap, MarkingRecordsWholeUnitsAndAcceptsTheRest) {
  const mark_row rows[] = {
      {"unaligned ends", 0, 2, 3 * MiB, 9 * MiB, {{3 * MiB, 4 * MiB}, {8 * MiB, 9 * MiB}}, {2, 3}},
      {"shorter than two units", 0, 2, 2 * MiB, 5 * MiB, {{2 * MiB, 5 * MiB}}, {}},
      {"exactly two units", 0, 2, 4 * MiB, 8 * MiB, {}, {2, 3}},
      {"reaching beyond the coverage", 0, 2, 28 * MiB, 40 * MiB, {{32 * MiB, 40 * MiB}}, {14, 15}},
      {"wholly above the coverage", 0, 2, 40 * MiB, 48 * MiB, {{40 * MiB, 48 * MiB}}, {}},
      {"far above the coverage", 0, 1, 0x100000000ull, 0x100800000ull, {{0x100000000ull, 0x100800000ull}}, {}},
      {"starting at the coverage end", 0, 2, 32 * MiB, 36 * MiB, {{32 * MiB, 36 * MiB}}, {}},
      {"starting below the base", 16 * MiB, 2, 8 * MiB, 24 * MiB, {{8 * MiB, 16 * MiB}}, {0, 1, 2, 3}},
      {"ending below the base", 16 * MiB, 2, 2 * MiB, 8 * MiB, {{2 * MiB, 8 * MiB}}, {}},
      {"ending at the base", 16 * MiB, 2, 8 * MiB, 16 * MiB, {{8 * MiB, 16 * MiB}}, {}},
      {"everything at once", 16 * MiB, 1, 13 * MiB, 37 * MiB,
       {{13 * MiB, 14 * MiB}, {36 * MiB, 37 * MiB}, {14 * MiB, 16 * MiB}, {32 * MiB, 36 * MiB}},
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"the last bits of a bitmap of three bytes", 0, 3, 44 * MiB, 48 * MiB, {}, {22, 23}},
  };
  for (const mark_row& row : rows) {
    SCOPED_TRACE(row.name);
    accepted.clear();
    // A fresh table for every row; its destructor checks the slack before the next row begins.
    guarded_table t(row.base, row.bitmap_bytes);
    mark_unaccepted_range(row.start, row.end);
    EXPECT_EQ(accepted, row.accepted);
    EXPECT_EQ(t.set_bits(), row.bits);
  }
}

TEST(AcceptanceBitmap, WithoutATableOrWithAnUnusableUnitTheRangeIsAcceptedAtOnce) {
  accepted.clear();
  acceptance_bitmap_address = 0;
  mark_unaccepted_range(4 * MiB, 64 * MiB);
  EXPECT_EQ(accepted, (std::vector<accepted_range>{{4 * MiB, 64 * MiB}}));

  accepted.clear();
  // 3 MiB is not a power of two, so no unit can be marked and the range is accepted as if there
  // were no table.
  guarded_table t(0, 2, 3 * MiB);
  mark_unaccepted_range(6 * MiB, 24 * MiB);
  EXPECT_EQ(accepted, (std::vector<accepted_range>{{6 * MiB, 24 * MiB}}));
  EXPECT_TRUE(t.set_bits().empty());
}

struct accept_row {
  const char* name;
  uint64_t base, bitmap_bytes;
  std::initializer_list<uint32_t> bits;
  uint64_t start, size;
  std::vector<accepted_range> accepted;
  // Bits still set afterwards: units the request did not touch.
  std::set<uint32_t> left;
};

// Acceptance works in whole units, so one byte inside unit 3 accepts all of it and clears its bit.
// Adjacent marked units are accepted in one call: bits 1, 2 and 5 give two ranges. A start plus
// size that would wrap is held to the coverage instead, so ~0 takes everything up to its end.
TEST(AcceptanceBitmap, AcceptingTakesEveryTouchedUnitStillMarked) {
  const uint64_t B = 64 * MiB;
  const accept_row rows[] = {
      {"two runs", B, 1, {1, 2, 5}, B, 8 * unit, {{B + unit, B + 3 * unit}, {B + 5 * unit, B + 6 * unit}}, {}},
      {"an empty range inside a marked unit", B, 1, {0}, B + MiB, 0, {{B, B + unit}}, {}},
      {"one byte of a unit", B, 1, {3, 4}, B + 3 * unit + 1, 1, {{B + 3 * unit, B + 4 * unit}}, {4}},
      {"a range that ends below the base", B, 1, {0}, 0, B - 1, {}, {0}},
      {"a range that starts below the base", B, 1, {0, 7}, 0, B + 1, {{B, B + unit}}, {7}},
      {"beyond the coverage", B, 1, {7}, B + 8 * unit, 64 * MiB, {}, {7}},
      {"a size past the address space", B, 1, {6, 7}, B + 6 * unit, ~0ull, {{B + 6 * unit, B + 8 * unit}}, {}},
      {"the last bit of three bytes", B, 3, {23}, 0, ~0ull, {{B + 23 * unit, B + 24 * unit}}, {}},
      {"unmarked units cost nothing", B, 2, {}, B, 16 * unit, {}, {}},
  };
  for (const accept_row& row : rows) {
    SCOPED_TRACE(row.name);
    accepted.clear();
    guarded_table t(row.base, row.bitmap_bytes);
    t.set(row.bits);
    accept_unaccepted_range(row.start, row.size);
    EXPECT_EQ(accepted, row.accepted);
    EXPECT_EQ(t.set_bits(), row.left);
  }
  accepted.clear();
  acceptance_bitmap_address = 0;
  accept_unaccepted_range(0, ~0ull);
  EXPECT_TRUE(accepted.empty()) << "no table, nothing to accept";
}

// Marking can fall back to immediate acceptance, but here memory already counted as recorded
// cannot be located without a usable unit, so the code stops. In the test the stop arrives as a
// fatal_stop exception.
TEST(AcceptanceBitmap, AUnitThatIsNotAPowerOfTwoStopsTheAcceptance) {
  for (uint32_t bad_unit : {0u, 3 * 0x100000u, 0x200001u}) {
    guarded_table t(0, 1, bad_unit);
    t.set({0});
    try {
      accept_unaccepted_range(0, 0x1000000);
      ADD_FAILURE() << "accepted with unit " << bad_unit;
    } catch (const fatal_stop& stop) {
      EXPECT_EQ(stop.message, "Unsupported unit size of unaccepted memory table\n");
    }
  }
}

// The helpers against a plain model, over a 5-byte bitmap at a guard page.
TEST(AcceptanceBitmap, BitHelpersAgreeWithAModel) {
  guarded_table t(0, 5);
  uint8_t* bitmap = t.table->bitmap;
  std::vector<bool> model(40);
  // A fixed seed repeats the same 2000 steps on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  for (int step = 0; step < 2000; step++) {
    // first may be 40, one past the last bit; count is then taken modulo 1 and is 0. No run goes
    // beyond bit 39, and empty runs are tried too.
    const uint32_t first = random() % 41, count = random() % (41 - first);
    if (random() % 2) {
      bits_set_run(bitmap, first, count);
      for (uint32_t i = first; i < first + count; i++) model[i] = true;
    } else {
      bits_clear_run(bitmap, first, count);
      for (uint32_t i = first; i < first + count; i++) model[i] = false;
    }
    for (uint32_t i = 0; i < 40; i++) ASSERT_EQ(bitmap[i / 8] >> (i % 8) & 1, model[i]) << "bit " << i;
    // from may exceed size. The model loops then do not run, and the expected answer stays size,
    // which is also the result when no matching bit is found.
    const uint32_t size = random() % 41, from = random() % 45;
    uint32_t one = size, zero = size;
    for (uint32_t i = from; i < size; i++)
      if (model[i]) {
        one = i;
        break;
      }
    for (uint32_t i = from; i < size; i++)
      if (!model[i]) {
        zero = i;
        break;
      }
    ASSERT_EQ(scan_for_one_bit(bitmap, size, from), one) << size << " from " << from;
    ASSERT_EQ(scan_for_zero_bit(bitmap, size, from), zero) << size << " from " << from;
  }
}

// ---- the table made before the exit, and the exit itself -------------------------

const char* layout_name(const testing::TestParamInfo<firmware_width>& info) {
  return info.param == firmware_width::w64 ? "x64" : "ia32";
}

class BitmapTable : public testing::TestWithParam<firmware_width> {
 protected:
  simulated_firmware fw{GetParam()};
  // The table address, the accepted list and the two stub options are globals that outlive a test,
  // so each test starts by setting them back.
  void SetUp() override {
    reset_simulated_machine();
    acceptance_bitmap_address = 0;
    accepted.clear();
    stub_message_threshold = default_message_threshold;
    disable_early_pci_dma = 0;
  }
  // A table installed by the test lies in memory belonging to fw, so its address must not remain
  // for later tests.
  void TearDown() override { acceptance_bitmap_address = 0; }

  // A sizing snapshot of these descriptors (type, start, pages).
  efi_status install(const std::vector<memory_region>& descriptors) {
    // Larger than the 40 bytes of a UEFI memory descriptor, so code that steps by the structure's
    // size instead of the map's stride reads wrong entries.
    const uint64_t stride = 48;
    auto* map = static_cast<memory_map_buffer*>(fw.firmware_allocate(sizeof(memory_map_buffer) + stride * descriptors.size()));
    map->descriptor_size = stride;
    map->map_bytes = stride * descriptors.size();
    for (size_t i = 0; i < descriptors.size(); i++)
      *map_descriptor(map, i) = {descriptors[i].type, descriptors[i].start, 0, descriptors[i].pages, 0};
    // Starts as a value that is not EFI_SUCCESS, so a call that did not run cannot pass for one
    // that succeeded.
    efi_status status = 1;
    fw.run_on_low_stack([&] { status = install_acceptance_bitmap(static_cast<uint32_t>(descriptors.size()), map); });
    return status;
  }
  const acceptance_bitmap* installed() const {
    for (const auto& e : fw.configuration_tables)
      if (e.guid == acceptance_bitmap_guid) return reinterpret_cast<const acceptance_bitmap*>(e.table);
    return nullptr;
  }
};

TEST_P(BitmapTable, NoUnacceptedMemoryNeedsNoTable) {
  EXPECT_EQ(install({{EfiConventionalMemory, 0x100000, 0x100}, {EfiLoaderData, 0x200000, 1}}), EFI_SUCCESS);
  EXPECT_EQ(fw.count_calls("AllocatePool"), 0);
  EXPECT_EQ(installed(), nullptr);
  EXPECT_EQ(acceptance_bitmap_address, 0u);
}

TEST_P(BitmapTable, TheTableCoversTheUnacceptedRangesInTwoMiBUnits) {
  const uint64_t four_gib = 0x100000000ull;
  EXPECT_EQ(install({{EfiUnacceptedMemoryType, four_gib + 5 * 0x100000, 0x600},
                     {EfiConventionalMemory, 0x100000, 0x100},
                     {EfiUnacceptedMemoryType, 5 * four_gib / 4, 0x200}}),
            EFI_SUCCESS);
  const acceptance_bitmap* table = installed();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(acceptance_bitmap_address, reinterpret_cast<uintptr_t>(table));
  EXPECT_EQ(table->version, 1u);
  EXPECT_EQ(table->unit_size, 0x200000u);
  // The lowest unaccepted address, 4 GiB + 5 MiB, rounded down to a 2 MiB unit gives 4 GiB + 4
  // MiB. The conventional memory below it plays no part.
  EXPECT_EQ(table->base, four_gib + 0x400000);
  // (1 GiB + 2 MiB - 4 MiB) in 16 MiB per byte, rounded up.
  EXPECT_EQ(table->bitmap_bytes, 64u);
  // Installing only makes room; no range is marked until the final memory map is processed.
  for (uint64_t i = 0; i < table->bitmap_bytes; i++) EXPECT_EQ(table->bitmap[i], 0) << i;
  ASSERT_EQ(fw.count_calls("AllocatePool"), 1);
  for (const auto& c : fw.calls)
    if (c.service == "AllocatePool") {
      EXPECT_EQ(c.arguments[0], EfiACPIReclaimMemory);
      EXPECT_EQ(c.arguments[1], 24u + 64);
    }
}

TEST_P(BitmapTable, AnEndPastTheAddressSpaceSaturates) {
  // The length of 0x100000 pages is 4 GiB and would wrap past zero. Held to the top of the address
  // space, the range needs one 2 MiB unit, and so one bitmap byte.
  EXPECT_EQ(install({{EfiUnacceptedMemoryType, 0xfffffffffff00000ull, 0x100000}}), EFI_SUCCESS);
  const acceptance_bitmap* table = installed();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->base, 0xffffffffffe00000ull);
  EXPECT_EQ(table->bitmap_bytes, 1u);
}

struct firmware_table_row {
  const char* name;
  uint32_t version, unit_size;
  efi_status status;
  const char* console;
};

// A table the firmware already supplies is used in place of a new one, so nothing is allocated.
// Its address is recorded even when its version or unit size is refused.
TEST_P(BitmapTable, TheFirmwaresTableIsUsedOrRefused) {
  const firmware_table_row rows[] = {
      {"version 1", 1, 0x200000, EFI_SUCCESS, ""},
      {"version 1 with 4 KiB units", 1, 0x1000, EFI_SUCCESS, ""},
      {"version 2", 2, 0x200000, EFI_UNSUPPORTED, "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n"},
      {"a unit of 3 MiB", 1, 0x300000, EFI_UNSUPPORTED,
       "EFI stub: ERROR: Unsupported unit size of unaccepted memory table\r\n"},
      {"a unit of 0", 1, 0, EFI_UNSUPPORTED, "EFI stub: ERROR: Unsupported unit size of unaccepted memory table\r\n"},
  };
  for (const firmware_table_row& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one simulated firmware, so the previous row's table, calls and console text
    // must go first.
    fw.configuration_tables.clear();
    fw.clear_calls();
    fw.console_text.clear();
    auto* table = static_cast<acceptance_bitmap*>(fw.firmware_allocate(sizeof(acceptance_bitmap) + 8));
    *table = {row.version, row.unit_size, 0, 8};
    fw.add_configuration_table(acceptance_bitmap_guid, reinterpret_cast<uintptr_t>(table));
    EXPECT_EQ(install({{EfiUnacceptedMemoryType, 0x10000000, 0x1000}}), row.status);
    EXPECT_EQ(acceptance_bitmap_address, reinterpret_cast<uintptr_t>(table));
    EXPECT_EQ(fw.count_calls("AllocatePool"), 0);
    EXPECT_EQ(fw.console_utf8(), row.console);
  }
}

TEST_P(BitmapTable, AFailedAllocationIsReported) {
  fw.pool_failure = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(install({{EfiUnacceptedMemoryType, 0x10000000, 0x1000}}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n");
  EXPECT_EQ(installed(), nullptr);
}

TEST_P(BitmapTable, TheExitRecordsUnacceptedMemoryAndHandsItOnAsRam) {
  // [base + 1 MiB, base + 6 MiB): its first MiB is accepted, units 1 and 2
  // are recorded.
  const uint64_t base = simulated_firmware::arena_base + simulated_firmware::arena_size - 0x1000000;
  // 0x500 pages are 5 MiB. The region starts in the middle of unit 0, which therefore cannot be
  // marked.
  fw.regions.push_back({EfiUnacceptedMemoryType, base + MiB, 0x500});
  auto* block = static_cast<boot_parameter_block*>(fw.firmware_allocate(sizeof(boot_parameter_block), 4096));
  efi_status status = 1;
  fw.run_on_low_stack([&] { status = exit_boot(fw.image_handle(), block); });
  ASSERT_EQ(status, EFI_SUCCESS);
  const acceptance_bitmap* table = installed();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->base, base);
  EXPECT_EQ(table->bitmap_bytes, 1u);
  // Bits 1 and 2, for base + 2 MiB to base + 6 MiB.
  EXPECT_EQ(table->bitmap[0], 0x06);
  EXPECT_EQ(accepted, (std::vector<accepted_range>{{base + MiB, base + 2 * MiB}}));
  bool found = false;
  for (uint32_t i = 0; i < block->memory_map_count; i++) {
    const memory_map_entry& e = block->memory_map_table[i];
    // Tests for containment, not equality, so an entry merged with neighbouring RAM is accepted as
    // well.
    if (e.range_start <= base + MiB && e.range_start + e.range_length >= base + 6 * MiB) {
      found = true;
      EXPECT_EQ(e.range_kind, map_kind_ram);
    }
  }
  EXPECT_TRUE(found) << "the unaccepted range among the block's entries";
}

TEST_P(BitmapTable, UnacceptedMemoryOnlyInTheFinalMapIsAcceptedAtOnce) {
  const uint64_t start = simulated_firmware::arena_base + simulated_firmware::arena_size - 0x1000000;
  int reads = 0;
  fw.on_get_memory_map = [&] {
    // Adds the region at exactly the third map read, after the table's size was decided. No table
    // exists by then, so the exit must accept all 0x1000 pages (16 MiB) itself.
    if (++reads == 3) fw.regions.push_back({EfiUnacceptedMemoryType, start, 0x1000});
  };
  auto* block = static_cast<boot_parameter_block*>(fw.firmware_allocate(sizeof(boot_parameter_block), 4096));
  efi_status status = 1;
  fw.run_on_low_stack([&] { status = exit_boot(fw.image_handle(), block); });
  ASSERT_EQ(status, EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited);
  EXPECT_EQ(installed(), nullptr);
  EXPECT_EQ(accepted, (std::vector<accepted_range>{{start, start + 16 * MiB}}));
}

INSTANTIATE_TEST_SUITE_P(BothFirmwareKinds, BitmapTable, testing::Values(firmware_width::w64, firmware_width::w32),
                         layout_name);

}  // namespace
