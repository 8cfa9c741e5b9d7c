// The confidential-guest calls of the early tables on a machine without
// SEV (nothing happens) and where they must end the guest.
#include <gtest/gtest.h>

#include "arch/cpu_identity.h"
#include "coco/sev_cbit_checks.h"
#include "coco/sev_features.h"
#include "coco/sev_ghcb.h"
#include "coco/sev_page_state.h"
#include "coco/sev_vc_handlers.h"
#include "console_capture.h"
#include "decompressor/boot_idt.h"
#include "decompressor/page_tables.h"
#include "lib/boot_globals.h"
#include "paging_test_support.h"
#include "simulated_machine.h"

namespace {

constexpr uint64_t cbit = 1ull << 51;

uint64_t ghcb_page() { return reinterpret_cast<uint64_t>(decompressor_ghcb_page); }

// The GHCB MSR values sent at VMGEXIT, given the guest ended there.
std::vector<uint64_t> termination_of(const std::function<void()>& call) {
  EXPECT_THROW(call(), machine_halted);
  return machine().vmgexits;
}
uint64_t termination_request(uint64_t set, uint64_t reason) { return 0x100 | set << 12 | reason << 16; }

class coco_paths : public ::testing::Test {
 protected:
  void SetUp() override { reset_boot_state(four_level_paging); }
};

TEST_F(coco_paths, vc_handlers_end_the_guest) {
  // A NOP is neither the CPUID the early handler serves nor a port access.
  trap_frame frame{};
  frame.rip = reinterpret_cast<uint64_t>(vc_insn_nop);
  simulate_sev_guest(0x3);
  EXPECT_EQ(termination_of([&] { vc_cpuid_msr_protocol(&frame, 0x72); }),
            std::vector<uint64_t>{termination_request(0, 0)});
  reset_boot_state(four_level_paging);
  simulate_sev_guest(0x3);
  EXPECT_EQ(termination_of([&] { vc_emulate_with_ghcb(&frame, 0x7b); }),
            std::vector<uint64_t>{termination_request(0, 0)});
}

TEST_F(coco_paths, ghcb_page_bounds) {
  EXPECT_TRUE(is_ghcb_page(ghcb_page()));
  EXPECT_TRUE(is_ghcb_page(ghcb_page() + 4095));
  EXPECT_FALSE(is_ghcb_page(ghcb_page() + 4096));
  EXPECT_FALSE(is_ghcb_page(ghcb_page() - 1));
}

TEST_F(coco_paths, releasing_without_a_ghcb_touches_nothing) {
  machine().cr3 = 0x1000;
  ghcb_boot_page_release();
  EXPECT_TRUE(machine().msr_writes.empty());
  EXPECT_EQ(machine().cr3, 0x1000u);
  EXPECT_EQ(cpu_identity_record.filled, 0) << "no RDRAND test";
}

class ghcb_in_use : public ::testing::Test {
 protected:
  // The host's GHCB page lies above 512 GiB, which only 5-level paging
  // reaches through top entry 0.
  void SetUp() override {
    reset_boot_state(five_level_paging_depth);
    memory_encryption_mask = cbit;
    machine().cr3 = loader_tables.address();
    construct_boot_page_tables(reinterpret_cast<boot_parameter_block*>(block.page(0)));
    // In the image the GHCB page lies inside the mapped image; here the host's
    // load address decides whether its 2 MiB block is among the mapped ones.
    map_identity_range(ghcb_page(), ghcb_page() + 4096);
    ASSERT_EQ(mapping_drop_cbit(ghcb_page()), 0);
    ghcb_page_pointer = decompressor_ghcb_page;
    cpu_identity_record = {};
    cpu_identity_record.filled = 1;
  }
  host_pages loader_tables{1};
  host_pages block{1};
};

TEST_F(ghcb_in_use, release_encrypts_and_unmaps_the_page) {
  cpu_identity_record.feature_words[cpu_word_leaf1_ecx] = 1u << 30;
  ghcb_boot_page_release();
  EXPECT_EQ(ghcb_page_pointer, nullptr);
  translation t = translate(ident_top_table, ghcb_page());
  EXPECT_FALSE(t.mapped());
  EXPECT_EQ(t.entry, ghcb_page() | 0x162 | cbit);
}

TEST_F(ghcb_in_use, release_without_rdrand_stops) {
  try {
    ghcb_boot_page_release();
    FAIL() << "no stop";
  } catch (const fatal_stop& stop) {
    EXPECT_EQ(stop.message, "RDRAND instruction not supported - no trusted source of randomness available\n");
  }
}

// Without SEV-SNP not even the GHCB MSR is touched (the simulated processor
// would fault on it); the SNP paths have their own suite.
TEST_F(coco_paths, page_state_changes_only_under_snp) {
  make_page_private(0x200000);
  make_page_shared(0x200000);
  guest_encryption_status = 0x3;
  make_page_private(0x200000);
  make_page_shared(0x200000);
  EXPECT_TRUE(machine().vmgexits.empty());
  EXPECT_TRUE(machine().msr_writes.empty());
}

TEST_F(coco_paths, unsupported_snp_features) {
  struct row {
    uint64_t status;
    bool ends_guest;
  };
  const row rows[] = {
      {0x0, false},
      {0x3, false},
      {0xb, false},                   // bit 3 without SEV-SNP
      {0x7 | 0x80 | 0x100 | 0x200 | 0x4000 | 0x20000 | 0x800000, false},  // every allowed bit
      {0xf, true},
      {0x7 | (1ull << 40), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.status);
    reset_boot_state(four_level_paging);
    guest_encryption_status = r.status;
    if (r.ends_guest) {
      simulate_sev_guest(r.status);
      EXPECT_EQ(termination_of(stop_on_unsupported_features), std::vector<uint64_t>{termination_request(0, 2)});
    } else {
      stop_on_unsupported_features();
      EXPECT_TRUE(machine().vmgexits.empty());
    }
  }
}

TEST_F(coco_paths, cbit_check_needs_both_mask_and_status) {
  struct row {
    uint64_t mask, status;
  };
  for (row r : {row{0, 0}, row{0, 0x3}, row{cbit, 0}}) {
    reset_boot_state(four_level_paging);
    memory_encryption_mask = r.mask;
    guest_encryption_status = r.status;
    machine().cr3 = 0x5000;
    machine().cr4 = 0xa0;
    cbit_probe_word = 0x77;
    EXPECT_EQ(map_blob_then_cbit_roundtrip(0x9000), 0x9000u);
    EXPECT_EQ(machine().cr3, 0x5000u);
    EXPECT_EQ(machine().cr4, 0xa0u);
    EXPECT_EQ(cbit_probe_word, 0x77u);
  }
}

}  // namespace
