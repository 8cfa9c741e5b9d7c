// Single-page edits: splitting a 2 MiB leaf, the encryption-bit protocol
// around the entry change, unmapping, and the addresses the walk through
// top entry 0 cannot reach.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "coco/sev_page_state.h"
#include "decompressor/page_tables.h"
#include "lib/boot_globals.h"
#include "paging_test_support.h"
#include "simulated_machine.h"

extern "C" uint8_t table_pool_area[];

namespace {

constexpr uint64_t MiB = 0x100000, GiB = 0x40000000;
constexpr uint64_t cbit = 1ull << 51;
// Below 512 GiB, so that 4-level paging reaches it through top entry 0, and
// below 2 GiB, the only memory under 512 GiB that ASan leaves to a program.
constexpr uint64_t region_address = 0x40000000;

struct page_state_call {
  const char* kind;
  uint64_t address;
  uint64_t entry_at_call;
};
std::vector<page_state_call>& page_state_calls() {
  static std::vector<page_state_call> calls;
  return calls;
}

}  // namespace

// Stand-ins for the SEV-SNP page-state changes: they record what the entry
// looked like when they were called.
extern "C" void make_page_private(uint64_t address) {
  page_state_calls().push_back({"private", address, translate(ident_top_table, address).entry});
}
extern "C" void make_page_shared(uint64_t address) {
  page_state_calls().push_back({"shared", address, translate(ident_top_table, address).entry});
}

namespace {

class adjust_entry : public ::testing::TestWithParam<paging_depth> {
 protected:
  void SetUp() override {
    reset_boot_state(GetParam());
    page_state_calls().clear();
    memory_encryption_mask = cbit;
    machine().cr3 = loader_tables.address();
    construct_boot_page_tables(reinterpret_cast<boot_parameter_block*>(block.page(0)));
    map_identity_range(region.address, region.address + region.bytes);
    machine().cr3 = 0xdead000;  // shows whether the edit reloads CR3
  }
  uint64_t target() const { return region.address + 2 * MiB + 5 * 4096 + 0x80; }
  uint64_t target_page() const { return target() & ~uint64_t{0xfff}; }

  host_pages loader_tables{1};
  host_pages block{1};
  fixed_mapping region{region_address, 4 * MiB};
};

TEST_P(adjust_entry, dropping_the_cbit_splits_the_leaf_and_shares_the_page_first) {
  uint64_t used = table_page_pool.pool_used;
  ASSERT_EQ(mapping_drop_cbit(target()), 0);
  EXPECT_EQ(table_page_pool.pool_used, used + 4096);
  uint64_t base = region.address + 2 * MiB;
  for (uint64_t i = 0; i < 512; i++) {
    translation t = translate(ident_top_table, base + i * 4096);
    ASSERT_EQ(t.leaf_size, 4096u);
    uint64_t expected = (base + i * 4096) | 0x163 | (i == 5 ? 0 : cbit);
    ASSERT_EQ(t.entry, expected) << i;
  }
  // The caches of the page are flushed after a fence, and the page is made
  // shared while its entry still carries the bit.
  EXPECT_EQ(machine().memory_fences, 1);
  ASSERT_EQ(machine().flushed_cache_lines.size(), 64u);
  for (uint64_t i = 0; i < 64; i++) EXPECT_EQ(machine().flushed_cache_lines[i], target_page() + i * 64);
  ASSERT_EQ(page_state_calls().size(), 1u);
  EXPECT_STREQ(page_state_calls()[0].kind, "shared");
  EXPECT_EQ(page_state_calls()[0].address, target_page());
  EXPECT_TRUE(page_state_calls()[0].entry_at_call & cbit);
  EXPECT_EQ(machine().cr3, ident_top_table);
}

TEST_P(adjust_entry, adding_the_cbit_makes_the_page_private_afterwards) {
  ASSERT_EQ(mapping_drop_cbit(target()), 0);
  page_state_calls().clear();
  uint64_t used = table_page_pool.pool_used;
  ASSERT_EQ(mapping_add_cbit(target()), 0);
  EXPECT_EQ(table_page_pool.pool_used, used) << "an existing 4 KiB table is reused";
  ASSERT_EQ(page_state_calls().size(), 1u);
  EXPECT_STREQ(page_state_calls()[0].kind, "private");
  EXPECT_TRUE(page_state_calls()[0].entry_at_call & cbit);
  EXPECT_EQ(translate(ident_top_table, target()).entry, target_page() | 0x163 | cbit);
}

TEST_P(adjust_entry, removing_present_unmaps_only_that_page_and_calls_nothing) {
  ASSERT_EQ(mapping_remove_present(target()), 0);
  EXPECT_FALSE(translate(ident_top_table, target()).mapped());
  EXPECT_EQ(translate(ident_top_table, target()).entry, target_page() | 0x162 | cbit);
  EXPECT_TRUE(translate(ident_top_table, target() + 4096).mapped());
  EXPECT_EQ(machine().memory_fences, 0);
  EXPECT_TRUE(machine().flushed_cache_lines.empty());
  EXPECT_TRUE(page_state_calls().empty());
  EXPECT_EQ(machine().cr3, ident_top_table);
}

TEST_P(adjust_entry, split_without_a_pool_page_fails_and_keeps_the_leaf) {
  table_page_pool.pool_used = table_page_pool.pool_bytes;
  translation before = translate(ident_top_table, target());
  EXPECT_EQ(mapping_remove_present(target()), -12);
  translation after = translate(ident_top_table, target());
  EXPECT_EQ(after.entry, before.entry);
  EXPECT_EQ(after.leaf_size, 2 * MiB);
}

TEST_P(adjust_entry, unmapped_address_fails) {
  // Readable here, but never mapped in the tables.
  fixed_mapping elsewhere(region_address + 512 * MiB, 4096);
  EXPECT_EQ(mapping_remove_present(elsewhere.address), -12);
}

TEST_P(adjust_entry, address_out_of_reach_of_top_entry_0_is_refused) {
  // 512 GiB is out of reach with 4 levels; 256 TiB with 5. Below that, a
  // 4-level walk would wrongly edit an entry under top entry 0.
  uint64_t first_out = uint64_t{1} << GetParam().shift;
  std::vector<uint8_t> before(table_pool_area, table_pool_area + 32 * 4096);
  for (uint64_t address : {first_out, first_out + region_address, ~uint64_t{0} - 0xfff}) {
    EXPECT_EQ(adjust_entry_flags(address, 0, 1), -22) << std::hex << address;
  }
  EXPECT_EQ(std::memcmp(before.data(), table_pool_area, before.size()), 0) << "no entry may change";
  EXPECT_EQ(machine().cr3, 0xdead000u);
}

TEST(adjust_entry_five_level, reaches_addresses_above_512gib) {
  reset_boot_state(five_level_paging_depth);
  page_state_calls().clear();
  host_pages loader_tables(1), block(1), far(1);
  ASSERT_GT(far.address(), 512 * GiB);
  machine().cr3 = loader_tables.address();
  construct_boot_page_tables(reinterpret_cast<boot_parameter_block*>(block.page(0)));
  map_identity_range(far.address(), far.address() + 4096);
  ASSERT_EQ(mapping_remove_present(far.address()), 0);
  EXPECT_FALSE(translate(ident_top_table, far.address()).mapped());
  EXPECT_TRUE(translate(ident_top_table, far.address() + 4096).mapped());
}

INSTANTIATE_TEST_SUITE_P(depths, adjust_entry, ::testing::Values(four_level_paging, five_level_paging_depth),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
