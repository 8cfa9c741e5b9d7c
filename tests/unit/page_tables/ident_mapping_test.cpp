// The table-building library on host memory, with 4- and 5-level paging:
// what gets mapped, with which flags, which pages it takes, what it leaves
// alone, and how it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "console_capture.h"
#include "decompressor/page_tables.h"
#include "lib/boot_globals.h"
#include "paging_test_support.h"

namespace {

constexpr uint64_t MiB = 0x100000, GiB = 0x40000000, TiB = 0x10000000000;

class ident_mapping : public ::testing::TestWithParam<paging_depth> {
 protected:
  void SetUp() override {
    reset_boot_state(GetParam());
    pool_record = {pool.address(), pool.count * 4096, 0};
    params.alloc_page = table_pool_alloc;
    params.alloc_context = &pool_record;
    params.leaf_flags = 0x1e3;
    params.table_flags = 0x63;
    top = reinterpret_cast<uint64_t*>(table_pool_alloc(&pool_record));
  }
  uint64_t top_address() const { return reinterpret_cast<uint64_t>(top); }
  uint64_t pages_taken() const { return pool_record.pool_used / 4096; }
  bool five() const { return GetParam().five_level; }

  host_pages pool{64};
  table_page_pool_record pool_record{};
  ident_map_params params{};
  uint64_t* top = nullptr;
};

TEST_P(ident_mapping, maps_whole_2mib_blocks_with_leaf_flags) {
  // Start and end inside blocks: the start is rounded down, the last
  // partial block is mapped whole.
  ASSERT_EQ(kernel_ident_mapping_init(&params, top, 5 * GiB + 3 * MiB, 5 * GiB + 7 * MiB), 0);
  for (uint64_t a : {5 * GiB + 2 * MiB, 5 * GiB + 4 * MiB, 5 * GiB + 6 * MiB}) {
    translation t = translate(top_address(), a + 0x1234);
    ASSERT_TRUE(t.mapped()) << std::hex << a;
    EXPECT_EQ(t.leaf_size, 2 * MiB);
    EXPECT_EQ(t.entry, a | 0x1e3);
  }
  EXPECT_FALSE(translate(top_address(), 5 * GiB).mapped());
  EXPECT_FALSE(translate(top_address(), 5 * GiB + 8 * MiB).mapped());
}

TEST_P(ident_mapping, intermediate_entries_carry_table_flags_and_the_upper_table_mark) {
  ASSERT_EQ(kernel_ident_mapping_init(&params, top, 0x12345600000, 0x12345800000), 0);
  uint64_t a = 0x12345600000;
  const uint64_t mark = 1ull << 58;
  uint64_t entry = top[(a >> GetParam().shift) & 511];
  if (five()) {
    EXPECT_EQ(entry & 0xfff0000000000fffull, 0x63 | mark) << "level-5 entry";
    entry = entry_table(entry)[(a >> 39) & 511];
  }
  EXPECT_EQ(entry & 0xfff0000000000fffull, 0x63 | mark) << "level-4 entry";
  entry = entry_table(entry)[(a >> 30) & 511];
  EXPECT_EQ(entry & 0xfff0000000000fffull, 0x63u) << "level-3 entry";
  // One level-3 and one level-2 page (and a level-4 page with 5 levels).
  EXPECT_EQ(pages_taken(), 1u + (five() ? 3 : 2));
}

TEST_P(ident_mapping, empty_range_maps_nothing_and_takes_no_page) {
  ASSERT_EQ(kernel_ident_mapping_init(&params, top, 7 * GiB, 7 * GiB), 0);
  EXPECT_EQ(pages_taken(), 1u);
  for (int i = 0; i < 512; i++) EXPECT_EQ(top[i], 0u);
}

TEST_P(ident_mapping, mapping_again_changes_nothing_and_takes_no_page) {
  ASSERT_EQ(kernel_ident_mapping_init(&params, top, 3 * GiB, 3 * GiB + 64 * MiB), 0);
  uint64_t taken = pages_taken();
  std::vector<uint8_t> before(pool.bytes, pool.bytes + pool.count * 4096);
  params.leaf_flags = 0x1e3 | (1ull << 51);  // would show in any rewritten leaf
  ASSERT_EQ(kernel_ident_mapping_init(&params, top, 3 * GiB, 3 * GiB + 64 * MiB), 0);
  EXPECT_EQ(pages_taken(), taken);
  EXPECT_EQ(std::memcmp(before.data(), pool.bytes, before.size()), 0);
}

TEST_P(ident_mapping, level2_entries_in_use_are_left_alone) {
  ASSERT_EQ(kernel_ident_mapping_init(&params, top, 9 * GiB, 9 * GiB + 2 * MiB), 0);
  uint64_t* level2 = nullptr;
  {
    uint64_t entry = top[((9 * GiB) >> GetParam().shift) & 511];
    if (five()) entry = entry_table(entry)[0];
    entry = entry_table(entry)[9];
    level2 = entry_table(entry);
  }
  // Slots 1-4: global only, large only, a table, and a stale value without
  // any of bits 0, 7, 8, which is overwritten.
  level2[1] = 0x100;
  level2[2] = 0x80;
  level2[3] = 0xabc000 | 0x63;
  level2[4] = 0x6;
  ASSERT_EQ(kernel_ident_mapping_init(&params, top, 9 * GiB, 9 * GiB + 10 * MiB), 0);
  EXPECT_EQ(level2[1], 0x100u);
  EXPECT_EQ(level2[2], 0x80u);
  EXPECT_EQ(level2[3], 0xabc000u | 0x63);
  EXPECT_EQ(level2[4], (9 * GiB + 8 * MiB) | 0x1e3);
}

TEST_P(ident_mapping, ranges_across_top_level_and_level4_boundaries) {
  struct range {
    uint64_t start, end;
  };
  // Across 512 GiB (two level-4 entries) and, with 5 levels, across
  // 256 TiB (two level-5 entries).
  std::vector<range> ranges = {{512 * GiB - 2 * MiB, 512 * GiB + 2 * MiB}};
  if (five()) ranges.push_back({256 * TiB - 2 * MiB, 256 * TiB + 2 * MiB});
  for (range r : ranges) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.start);
    ASSERT_EQ(kernel_ident_mapping_init(&params, top, r.start, r.end), 0);
    for (uint64_t a = r.start; a < r.end; a += 2 * MiB) {
      translation t = translate(top_address(), a);
      ASSERT_TRUE(t.mapped()) << std::hex << a;
      EXPECT_EQ(t.physical(a), a);
    }
  }
}

// A range reaching past what the top table spans (256 TiB with 4 levels)
// or past 2^52, the highest physical address, is refused with nothing
// written: with 4 levels its top index would wrap onto the entry of a low
// address. The last block below is mapped.
TEST_P(ident_mapping, range_beyond_the_top_table_is_refused_unwritten) {
  const uint64_t reach = five() ? uint64_t{1} << 52 : uint64_t{1} << 48;
  ASSERT_EQ(kernel_ident_mapping_init(&params, top, 0, 2 * MiB), 0);
  const uint64_t taken = pages_taken();
  std::vector<uint8_t> before(pool.bytes, pool.bytes + pool.count * 4096);
  for (uint64_t start : {reach, reach - 2 * MiB, reach + 4 * GiB, 5 * reach}) {
    SCOPED_TRACE(::testing::Message() << std::hex << start);
    EXPECT_EQ(kernel_ident_mapping_init(&params, top, start, start + 4 * MiB), mapping_out_of_reach);
    EXPECT_EQ(pages_taken(), taken);
    EXPECT_EQ(std::memcmp(before.data(), pool.bytes, before.size()), 0);
  }
  ASSERT_EQ(kernel_ident_mapping_init(&params, top, reach - 2 * MiB, reach), 0);
  translation last = translate(top_address(), reach - 1);
  ASSERT_TRUE(last.mapped());
  EXPECT_EQ(last.physical(reach - 1), reach - 1);
  EXPECT_EQ(translate(top_address(), 0).entry, 0x1e3u) << "the low entry the index would wrap onto";
  EXPECT_FALSE(translate(top_address(), reach + 0x1000).mapped()) << "the walker must not wrap either";
}

// The boot road's mapping of such an address (a loader's node, a
// confidential-guest blob) stops the machine.
TEST_P(ident_mapping, map_identity_range_beyond_the_top_table_stops) {
  boot_map_params = params;
  ident_top_table = top_address();
  const uint64_t reach = five() ? uint64_t{1} << 52 : uint64_t{1} << 48;
  try {
    map_identity_range(reach + 0x1000, reach + 0x2000);
    FAIL() << "no stop";
  } catch (const fatal_stop& stop) {
    EXPECT_EQ(stop.message, "Error: kernel_ident_mapping_init() failed\n");
  }
  for (int i = 0; i < 512; i++) EXPECT_EQ(top[i], 0u);
}

TEST_P(ident_mapping, exhausted_pool_gives_minus_12_and_keeps_what_was_written) {
  const uint64_t a = 0x800 * GiB;
  ASSERT_EQ(kernel_ident_mapping_init(&params, top, a, a + 2 * MiB), 0);
  pool_record.pool_bytes = pool_record.pool_used;
  // The first GiB needs no new page; the second needs a level-2 page.
  EXPECT_EQ(kernel_ident_mapping_init(&params, top, a, a + 2 * GiB), -12);
  EXPECT_TRUE(translate(top_address(), a + GiB - 2 * MiB).mapped());
  EXPECT_FALSE(translate(top_address(), a + GiB).mapped());
}

TEST_P(ident_mapping, map_offset_and_gigabyte_leaves) {
  params.map_offset = 16 * GiB;
  params.use_gigabyte_leaves = 1;
  // One whole aligned GiB becomes a 1 GiB leaf; the part after it 2 MiB leaves.
  ASSERT_EQ(kernel_ident_mapping_init(&params, top, 2 * GiB, 3 * GiB + 4 * MiB), 0);
  translation whole = translate(top_address(), 18 * GiB + 5);
  ASSERT_TRUE(whole.mapped());
  EXPECT_EQ(whole.leaf_size, GiB);
  EXPECT_EQ(whole.physical(18 * GiB + 5), 2 * GiB + 5);
  translation part = translate(top_address(), 19 * GiB + 2 * MiB);
  ASSERT_TRUE(part.mapped());
  EXPECT_EQ(part.leaf_size, 2 * MiB);
  EXPECT_EQ(part.physical(19 * GiB + 2 * MiB), 3 * GiB + 2 * MiB);
  // An existing 1 GiB leaf is never descended into.
  params.use_gigabyte_leaves = 0;
  uint64_t taken = pages_taken();
  ASSERT_EQ(kernel_ident_mapping_init(&params, top, 2 * GiB, 2 * GiB + 4 * MiB), 0);
  EXPECT_EQ(translate(top_address(), 18 * GiB).entry, whole.entry);
  EXPECT_EQ(pages_taken(), taken);
}

TEST_P(ident_mapping, zero_table_flags_take_the_encryption_bit) {
  memory_encryption_mask = 1ull << 51;
  params.table_flags = 0;
  ASSERT_EQ(kernel_ident_mapping_init(&params, top, 4 * GiB, 4 * GiB + 2 * MiB), 0);
  EXPECT_EQ(params.table_flags, 0x63 | (1ull << 51));
}

TEST_P(ident_mapping, release_table_tree_gives_back_every_table_page_once_top_last) {
  ASSERT_EQ(kernel_ident_mapping_init(&params, top, 0, 4 * MiB), 0);
  ASSERT_EQ(kernel_ident_mapping_init(&params, top, 700 * GiB, 700 * GiB + 2 * MiB), 0);
  // A level-1 table under one level-2 entry.
  uint64_t* level1 = reinterpret_cast<uint64_t*>(table_pool_alloc(&pool_record));
  {
    uint64_t entry = top[0];
    if (five()) entry = entry_table(entry)[0];
    entry = entry_table(entry)[0];
    entry_table(entry)[5] = reinterpret_cast<uint64_t>(level1) | 0x63;
  }
  static std::vector<uint64_t> released;
  released.clear();
  params.release_page = [](uint64_t page, void*) { released.push_back(page); };
  release_table_tree(&params, top);

  std::vector<uint64_t> taken;
  for (uint64_t p = pool.address(); p < pool.address() + pool_record.pool_used; p += 4096) taken.push_back(p);
  ASSERT_FALSE(released.empty());
  EXPECT_EQ(released.back(), top_address());
  std::vector<uint64_t> sorted = released;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, taken);
}

TEST_P(ident_mapping, release_table_tree_without_release_function_does_nothing) {
  ASSERT_EQ(kernel_ident_mapping_init(&params, top, 0, 2 * MiB), 0);
  uint64_t before = top[0];
  release_table_tree(&params, top);  // must not call through the null pointer
  EXPECT_EQ(top[0], before);
}

TEST(table_pool, hands_out_consecutive_pages_until_full) {
  table_page_pool_record p{0x100000, 3 * 4096, 0};
  EXPECT_EQ(table_pool_alloc(&p), 0x100000u);
  EXPECT_EQ(table_pool_alloc(&p), 0x101000u);
  EXPECT_EQ(table_pool_alloc(&p), 0x102000u);
  EXPECT_EQ(table_pool_alloc(&p), 0u);
  EXPECT_EQ(p.pool_used, 3u * 4096);
}

INSTANTIATE_TEST_SUITE_P(depths, ident_mapping, ::testing::Values(four_level_paging, five_level_paging_depth),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
