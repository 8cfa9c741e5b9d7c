// construct_boot_page_tables on host memory: which ranges end up mapped,
// which pages the pool gives, when the 32-bit entry's tables are kept, and
// the order of the confidential-guest steps around the CR3 load.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coco/sev_cbit_checks.h"
#include "coco/sev_guest_state.h"
#include "console_capture.h"
#include "decompressor/page_tables.h"
#include "image/boot_data_node.h"
#include "image/boot_parameter_block.h"
#include "lib/boot_data_walk.h"
#include "lib/boot_globals.h"
#include "paging_test_support.h"
#include "simulated_machine.h"

extern "C" uint8_t _head[], table_pool_area[], top_table_page[];

namespace {

constexpr uint64_t MiB = 0x100000, GiB = 0x40000000;
constexpr uint64_t cbit = 1ull << 51;

uint64_t address_of(const void* p) { return reinterpret_cast<uint64_t>(p); }
uint64_t* pool_page(int i) { return reinterpret_cast<uint64_t*>(table_pool_area + i * 4096); }

// The six pages boot_entry_32 leaves in the pool: 0-4 GiB in 2 MiB leaves;
// on an SEV guest every entry carries the encryption bit.
void build_early_tables(uint64_t encryption_bit = 0) {
  std::memset(table_pool_area, 0, 6 * 4096);
  pool_page(0)[0] = address_of(pool_page(1)) | 0x7 | encryption_bit;
  for (int i = 0; i < 4; i++) pool_page(1)[i] = address_of(pool_page(2 + i)) | 0x7 | encryption_bit;
  for (uint64_t n = 0; n < 2048; n++) pool_page(2)[n] = n * 2 * MiB | 0x183 | encryption_bit;
}

class boot_tables : public ::testing::TestWithParam<paging_depth> {
 protected:
  void SetUp() override {
    reset_boot_state(GetParam());
    std::memset(table_pool_area, 0xa5, 33 * 4096);  // leftovers the set-up must clear
    block = reinterpret_cast<boot_parameter_block*>(block_page.page(0));
    // The loader's own tables: an empty level-4 table, or a level-5 table
    // whose entry 0 names a level-4 table outside the pool.
    if (five()) loader_tables.page(0)[0] = loader_tables.address(1) | 0x7;
    machine().cr3 = loader_tables.address(0) | 0x18;
  }
  bool five() const { return GetParam().five_level; }
  void set_command_line(const char* text) {
    uint64_t a = address_of(text);
    block->header_copy.command_line_low = static_cast<uint32_t>(a);
    block->command_line_high = static_cast<uint32_t>(a >> 32);
  }
  void expect_identity(uint64_t address, const char* what) {
    translation t = translate(ident_top_table, address);
    ASSERT_TRUE(t.mapped()) << what << " at " << std::hex << address;
    EXPECT_EQ(t.physical(address), address) << what;
  }

  host_pages block_page{1};
  host_pages loader_tables{2};
  boot_parameter_block* block = nullptr;
};

TEST_P(boot_tables, fresh_tables_map_image_block_command_line_and_every_node) {
  static const char command_line[] = "console=ttyS0 nokaslr";
  set_command_line(command_line);
  // Two nodes, the second running across a 2 MiB boundary.
  fixed_mapping far_node(0x300000000000 + 2 * MiB - 0x1000, 0x2000);
  auto* second = reinterpret_cast<boot_data_node*>(far_node.address + 0x1000 - 0x10);
  second->next_node = 0;
  second->node_payload_bytes = 0x20;
  host_pages first_page(1);
  auto* first = reinterpret_cast<boot_data_node*>(first_page.page(0));
  first->next_node = address_of(second);
  first->node_payload_bytes = 8;
  block->header_copy.boot_data_list = address_of(first);

  construct_boot_page_tables(block);

  EXPECT_EQ(ident_top_table, address_of(table_pool_area));
  EXPECT_EQ(machine().cr3, ident_top_table);
  EXPECT_EQ(table_page_pool.pool_base, address_of(table_pool_area));
  EXPECT_EQ(table_page_pool.pool_bytes, 0x20000u);
  EXPECT_EQ(active_boot_block, block);
  expect_identity(address_of(_head), "image start");
  expect_identity(address_of(top_table_page) + 4095, "image end");
  expect_identity(address_of(block) + 4095, "block");
  expect_identity(address_of(command_line) + 0x7ff, "command line");
  expect_identity(address_of(first), "first node");
  expect_identity(address_of(second), "second node");
  expect_identity(far_node.address + 0x1000 + 0x10, "second node's payload");
  translation leaf = translate(ident_top_table, address_of(block));
  EXPECT_EQ(leaf.leaf_size, 2 * MiB);
  EXPECT_EQ(leaf.entry & 0xfff, 0x1e3u);
  // The loader's tables were only read.
  for (int i = 0; i < 512; i++) EXPECT_EQ(loader_tables.page(0)[i], (five() && i == 0) ? loader_tables.address(1) | 0x7 : 0);
  // Pages the pool has not handed out are zero.
  for (uint64_t p = table_page_pool.pool_used; p < table_page_pool.pool_bytes; p += 8)
    ASSERT_EQ(*reinterpret_cast<uint64_t*>(table_pool_area + p), 0u) << p;
}

TEST_P(boot_tables, block_without_command_line_maps_the_first_2mib) {
  construct_boot_page_tables(block);
  expect_identity(0, "first block");
  expect_identity(2 * MiB - 1, "first block");
  EXPECT_FALSE(translate(ident_top_table, 2 * MiB).mapped());
}

TEST_P(boot_tables, tables_of_the_32bit_entry_are_kept) {
  build_early_tables();
  if (five()) {
    // The paging-level step put a level-5 table on top of them.
    std::memset(top_table_page, 0, 4096);
    reinterpret_cast<uint64_t*>(top_table_page)[0] = address_of(table_pool_area) | 0x7;
    machine().cr3 = address_of(top_table_page);
  } else {
    machine().cr3 = address_of(table_pool_area);
  }
  uint64_t top = machine().cr3;
  std::vector<uint64_t> early(reinterpret_cast<uint64_t*>(table_pool_area),
                              reinterpret_cast<uint64_t*>(table_pool_area) + 6 * 512);

  construct_boot_page_tables(block);

  EXPECT_EQ(ident_top_table, top);
  EXPECT_EQ(machine().cr3, top);
  EXPECT_EQ(table_page_pool.pool_base, address_of(table_pool_area) + 0x6000);
  EXPECT_EQ(table_page_pool.pool_bytes, 0x1a000u);
  for (size_t i = 0; i < early.size(); i++)
    if (early[i]) ASSERT_EQ(reinterpret_cast<uint64_t*>(table_pool_area)[i], early[i]) << i;
  translation low = translate(ident_top_table, 3 * GiB + 5);
  ASSERT_TRUE(low.mapped());
  EXPECT_EQ(low.entry, (3 * GiB) | 0x183);
  expect_identity(address_of(_head), "image");
  expect_identity(address_of(block), "block");
  for (uint64_t p = table_page_pool.pool_used; p < table_page_pool.pool_bytes; p += 8)
    ASSERT_EQ(*reinterpret_cast<uint64_t*>(table_page_pool.pool_base + p), 0u) << p;
}

// The 32-bit entry's tables of an SEV guest: their entries name the next
// table with the encryption bit set, which the walk must strip (the host's
// memory lies far below bit 51) to keep them and to hang new tables, which
// carry the bit too, below them.
TEST_P(boot_tables, tables_of_the_32bit_entry_with_the_encryption_bit_are_kept) {
  build_early_tables(cbit);
  if (five()) {
    std::memset(top_table_page, 0, 4096);
    reinterpret_cast<uint64_t*>(top_table_page)[0] = address_of(table_pool_area) | 0x7 | cbit;
    machine().cr3 = address_of(top_table_page);
  } else {
    machine().cr3 = address_of(table_pool_area);
  }
  memory_encryption_mask = cbit;
  uint64_t top = machine().cr3;

  construct_boot_page_tables(block);

  EXPECT_EQ(ident_top_table, top);
  EXPECT_EQ(table_page_pool.pool_base, address_of(table_pool_area) + 0x6000);
  translation low = translate(ident_top_table, 3 * GiB + 5);
  ASSERT_TRUE(low.mapped());
  EXPECT_EQ(low.entry, (3 * GiB) | 0x183 | cbit);
  EXPECT_EQ(low.physical(3 * GiB + 5), 3 * GiB + 5);
  // The block lies above 4 GiB: reached through new tables under the kept ones.
  ASSERT_GE(address_of(block), 4 * GiB);
  translation high = translate(ident_top_table, address_of(block));
  ASSERT_TRUE(high.mapped());
  EXPECT_EQ(high.entry & (cbit | 0xfff), cbit | 0x1e3);
  expect_identity(address_of(block), "block");
  expect_identity(address_of(_head), "image");
}

TEST_P(boot_tables, encryption_bit_goes_into_every_entry_and_out_of_the_address_mask) {
  memory_encryption_mask = cbit;
  construct_boot_page_tables(block);
  EXPECT_EQ(entry_address_mask, 0x000fffffffffffffull & ~cbit);
  EXPECT_EQ(boot_map_params.leaf_flags, 0x1e3 | cbit);
  EXPECT_EQ(boot_map_params.table_flags, 0x63 | cbit);
  translation t = translate(ident_top_table, address_of(block));
  ASSERT_TRUE(t.mapped());
  EXPECT_EQ(t.entry & (cbit | 0xfff), cbit | 0x1e3);
  uint64_t top_entry = reinterpret_cast<uint64_t*>(ident_top_table)[(address_of(block) >> GetParam().shift) & 511];
  EXPECT_EQ(top_entry & (cbit | 0xfff), cbit | 0x63);
}

TEST_P(boot_tables, exhausted_pool_stops_before_the_tables_are_loaded) {
  // Nodes 512 GiB apart need a level-3 and a level-2 page each.
  std::vector<std::unique_ptr<fixed_mapping>> nodes;
  uint64_t next = 0;
  for (int i = 19; i >= 0; i--) {
    nodes.push_back(std::make_unique<fixed_mapping>(0x200000000000 + i * 512 * GiB, 4096));
    auto* node = reinterpret_cast<boot_data_node*>(nodes.back()->address);
    node->next_node = next;
    next = address_of(node);
  }
  block->header_copy.boot_data_list = next;
  try {
    construct_boot_page_tables(block);
    FAIL() << "no stop";
  } catch (const fatal_stop& stop) {
    EXPECT_EQ(stop.message, "Error: kernel_ident_mapping_init() failed\n");
  }
  EXPECT_EQ(table_page_pool.pool_used, table_page_pool.pool_bytes);
  EXPECT_EQ(machine().cr3, loader_tables.address(0) | 0x18);
  // What was mapped before the pool ran out stays.
  expect_identity(address_of(block), "block");
  expect_identity(nodes.back()->address, "head of the list");
}

// A list that loops back or runs on is taken to end after
// boot_data_walk_limit nodes: the tables are built and loaded, with one
// warning, and a node past the limit is not mapped.
const std::vector<std::string> bound_warning = {
    "boot_data_list longer than 1024 nodes (or looping): the rest is ignored"};

TEST_P(boot_tables, node_looping_to_itself_ends_the_list) {
  host_pages node_page(1);
  auto* node = reinterpret_cast<boot_data_node*>(node_page.page(0));
  node->next_node = address_of(node);
  block->header_copy.boot_data_list = address_of(node);
  construct_boot_page_tables(block);
  EXPECT_EQ(machine().cr3, ident_top_table);
  expect_identity(address_of(node), "node");
  EXPECT_EQ(captured_warnings(), bound_warning);
}

TEST_P(boot_tables, node_past_the_limit_is_not_mapped) {
  for (uint32_t count : {boot_data_walk_limit, boot_data_walk_limit + 1}) {
    SCOPED_TRACE(count);
    reset_boot_state(GetParam());
    machine().cr3 = loader_tables.address(0) | 0x18;
    // count - 1 nodes in a row, then one far away.
    fixed_mapping far(0x310000000000, 4096);
    std::vector<boot_data_node> nodes(count - 1, boot_data_node{});
    for (size_t i = 0; i < nodes.size(); i++)
      nodes[i].next_node = i + 1 < nodes.size() ? address_of(&nodes[i + 1]) : far.address;
    block->header_copy.boot_data_list = address_of(nodes.data());
    construct_boot_page_tables(block);
    EXPECT_EQ(translate(ident_top_table, far.address).mapped(), count == boot_data_walk_limit);
    EXPECT_EQ(captured_warnings(), count == boot_data_walk_limit ? std::vector<std::string>{} : bound_warning);
  }
}

TEST_P(boot_tables, unsupported_snp_features_stop_after_the_tables_are_loaded) {
  guest_encryption_status = 0x7 | 0x8;  // SEV, SEV-ES, SEV-SNP and an unsupported bit
  simulate_sev_guest(guest_encryption_status);
  EXPECT_THROW(construct_boot_page_tables(block), machine_halted);
  EXPECT_EQ(machine().cr3, address_of(table_pool_area));
  ASSERT_EQ(machine().vmgexits.size(), 1u);
  EXPECT_EQ(machine().vmgexits[0], 0x100u | (0u << 12) | (2u << 16));  // termination, set 0, reason 2
  EXPECT_EQ(machine().sev.terminations, (std::vector<termination>{{0, 2}}));
}

// The blob is taken from the start-up's full address, wherever it lies: the
// block's 32-bit field holds 0 for a blob above 4 GiB (and a truncated
// address would name other memory, here left unmapped and unreadable).
TEST_P(boot_tables, snp_blob_and_cpuid_page_are_mapped_and_the_cbit_checked) {
  for (uint64_t blob_address : {uint64_t{0x7e000000}, uint64_t{0x2a0000000000 + 0x7e000000}}) {
    SCOPED_TRACE(blob_address);
    reset_boot_state(GetParam());
    if (five()) loader_tables.page(0)[0] = loader_tables.address(1) | 0x7;
    machine().cr3 = loader_tables.address(0) | 0x18;
    memory_encryption_mask = cbit;
    guest_encryption_status = 0x7;
    // Its CPUID page may lie anywhere and here runs across a 2 MiB boundary.
    fixed_mapping blob_page(blob_address, 4096);
    fixed_mapping cpuid_page(0x290000000000 + 2 * MiB - 4096, 2 * 4096);
    auto* blob = reinterpret_cast<uint8_t*>(blob_page.address);
    uint64_t cpuid_address = cpuid_page.address + 0x800;
    uint32_t cpuid_length = 0x1000;
    std::memcpy(blob + 0x18, &cpuid_address, 8);
    std::memcpy(blob + 0x20, &cpuid_length, 4);
    cc_blob_address = blob_page.address;
    block->cc_blob_handoff = blob_address >> 32 ? 0 : static_cast<uint32_t>(blob_address);
    machine().cr4 = 0x20 | 0x80;
    machine().rdrand_values = {0x1122334455667788};

    construct_boot_page_tables(block);

    expect_identity(blob_page.address, "blob");
    expect_identity(cpuid_address, "CPUID page");
    expect_identity(cpuid_address + cpuid_length - 1, "CPUID page end");
    EXPECT_EQ(cbit_probe_word, 0x1122334455667788u);
    EXPECT_EQ(machine().cr4, 0x20u | 0x80);
    EXPECT_EQ(machine().cr3, ident_top_table);
  }
}

// An SNP guest at VMPL0 may have no blob: then nothing is read or mapped at
// address 0 (reading it would fault here), and the C-bit is still checked.
TEST_P(boot_tables, snp_without_a_blob_maps_nothing_at_zero) {
  set_command_line("console=ttyS0");  // without one, its window would start at 0
  memory_encryption_mask = cbit;
  guest_encryption_status = 0x7;
  machine().rdrand_values = {0x1122334455667788};
  construct_boot_page_tables(block);
  EXPECT_FALSE(translate(ident_top_table, 0).mapped());
  EXPECT_FALSE(translate(ident_top_table, 0x18).mapped());
  EXPECT_EQ(cbit_probe_word, 0x1122334455667788u);
  EXPECT_EQ(machine().cr3, ident_top_table);
}

INSTANTIATE_TEST_SUITE_P(depths, boot_tables, ::testing::Values(four_level_paging, five_level_paging_depth),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
