// The page-fault handler's decision table, driven through the handler with
// a fake trap_frame and CR2 from the simulated machine, on tables built by
// construct_boot_page_tables (4- and 5-level).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "coco/sev_ghcb.h"
#include "console_capture.h"
#include "decompressor/boot_idt.h"
#include "decompressor/page_tables.h"
#include "lib/boot_globals.h"
#include "paging_test_support.h"
#include "simulated_machine.h"

extern "C" uint8_t _head[];

namespace {

constexpr uint64_t MiB = 0x100000;
constexpr uint64_t unmapped = 0x500000000000 + 6 * MiB + 0x345;  // far from every host mapping
constexpr uint64_t rip_offset = 0x1234;

uint64_t address_of(const void* p) { return reinterpret_cast<uint64_t>(p); }

std::string expected_report(const char* message, uint64_t error_code, uint64_t cr2) {
  char text[256];
  std::snprintf(text, sizeof text, "%s\nError Code: %016llx\nCR2: 0x%016llx\nRIP relative to _head: 0x%016llx\n",
                message, static_cast<unsigned long long>(error_code),
                static_cast<unsigned long long>(cr2 & ~(2 * MiB - 1)), static_cast<unsigned long long>(rip_offset));
  return text;
}

class page_fault : public ::testing::TestWithParam<paging_depth> {
 protected:
  void SetUp() override {
    reset_boot_state(GetParam());
    machine().cr3 = loader_tables.address();
    construct_boot_page_tables(reinterpret_cast<boot_parameter_block*>(block.page(0)));
    frame.rip = address_of(_head) + rip_offset;
  }
  // The handler's verdict: "" when it mapped and returned, else the report
  // it printed; a stop must say "Stopping.".
  std::string fault(uint64_t cr2, uint64_t error_code) {
    machine().cr2 = cr2;
    frame.error_code = error_code;
    console_transcript().clear();
    try {
      page_fault_map_on_demand(&frame, error_code);
    } catch (const fatal_stop& stop) {
      EXPECT_EQ(stop.message, "Stopping.\n");
      return console_transcript();
    }
    EXPECT_EQ(console_transcript(), "");
    return "";
  }

  host_pages loader_tables{1};
  host_pages block{1};
  trap_frame frame{};
};

struct decision {
  const char* name;
  uint64_t cr2;  // 0: the GHCB page
  uint64_t error_code;
  const char* report;  // nullptr: the block gets mapped
};

const decision decisions[] = {
    {"write_to_missing_block", unmapped, 0x02, nullptr},
    {"read_of_missing_block", unmapped, 0x00, nullptr},
    {"fetch_from_missing_block", unmapped, 0x10, nullptr},
    {"protection_violation", unmapped, 0x01, "Unexpected page-fault:"},
    {"write_protection_violation", unmapped, 0x03, "Unexpected page-fault:"},
    {"user_access", unmapped, 0x04, "Unexpected page-fault:"},
    {"user_write", unmapped, 0x06, "Unexpected page-fault:"},
    {"reserved_bit", unmapped, 0x08, "Unexpected page-fault:"},
    {"reserved_bit_on_write", unmapped, 0x0a, "Unexpected page-fault:"},
    {"ghcb_page", 0, 0x02, "Page-fault on GHCB page:"},
    {"ghcb_page_protection_violation", 0, 0x01, "Unexpected page-fault:"},
    // A mapping cannot cure these: retrying would fault for ever.
    {"last_2mib_of_the_address_space", 0xffffffffffffff00, 0x02, "Unexpected page-fault:"},
    {"beyond_the_physical_address_bits", 0x0010000000400000, 0x02, "Unexpected page-fault:"},
};

TEST_P(page_fault, decision_table) {
  for (const decision& d : decisions) {
    SCOPED_TRACE(d.name);
    SetUp();
    uint64_t cr2 = d.cr2 ? d.cr2 : address_of(decompressor_ghcb_page) + 0x10;
    uint64_t pages_before = table_page_pool.pool_used;
    std::string report = fault(cr2, d.error_code);
    if (d.report) {
      EXPECT_EQ(report, expected_report(d.report, d.error_code, cr2));
      EXPECT_EQ(table_page_pool.pool_used, pages_before) << "nothing may be mapped";
    } else {
      EXPECT_EQ(report, "");
      translation t = translate(ident_top_table, cr2);
      ASSERT_TRUE(t.mapped());
      EXPECT_EQ(t.leaf_size, 2 * MiB);
      EXPECT_EQ(t.entry, (cr2 & ~(2 * MiB - 1)) | 0x1e3);
      EXPECT_FALSE(translate(ident_top_table, cr2 + 2 * MiB).mapped());
    }
  }
}

TEST_P(page_fault, fault_in_a_block_already_mapped_is_reported) {
  // A 4 KiB page removed from a mapped block: mapping the block adds nothing.
  uint64_t cr2 = address_of(_head) + 0x10;
  EXPECT_EQ(fault(cr2, 0x02), expected_report("Unexpected page-fault:", 0x02, cr2));
  // The same for a block the handler itself mapped a moment ago.
  EXPECT_EQ(fault(unmapped, 0x02), "");
  EXPECT_EQ(fault(unmapped, 0x02), expected_report("Unexpected page-fault:", 0x02, unmapped));
}

TEST_P(page_fault, fault_while_other_tables_are_loaded_is_reported) {
  // Before construct_boot_page_tables loads its new tables, CR3 still holds
  // the loader's: mapping into the new ones would not end the fault.
  machine().cr3 = loader_tables.address() | 0x8;
  EXPECT_EQ(fault(unmapped, 0x02), expected_report("Unexpected page-fault:", 0x02, unmapped));
  // Before any tables were built at all.
  ident_top_table = 0;
  EXPECT_EQ(fault(unmapped, 0x00), expected_report("Unexpected page-fault:", 0x00, unmapped));
}

TEST_P(page_fault, exhausted_pool_stops) {
  table_page_pool.pool_used = table_page_pool.pool_bytes;
  machine().cr2 = unmapped;
  try {
    page_fault_map_on_demand(&frame, 0x02);
    FAIL() << "no stop";
  } catch (const fatal_stop& stop) {
    EXPECT_EQ(stop.message, "Error: kernel_ident_mapping_init() failed\n");
  }
}

INSTANTIATE_TEST_SUITE_P(depths, page_fault, ::testing::Values(four_level_paging, five_level_paging_depth),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
