// Page-state changes and validation of an SEV-SNP guest against the
// simulated RMP, hypervisor and SVSM: at VMPL0 with PVALIDATE, below it
// through the SVSM over the MSR protocol or the GHCB page.
#include "arch/cpu_identity.h"
#include "coco/sev_ghcb.h"
#include "coco/sev_guest_state.h"
#include "coco/sev_page_state.h"
#include "coco_guest_support.h"
#include "guarded_bytes.h"
#include "lib/boot_globals.h"

namespace {

using ev = memory_event;

// A guest that starts each test at VMPL0 with SNP active. A test that needs the SVSM calls
// run_under_svsm after SetUp, because the reset clears the VMPL and the calling area.
class page_state : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_guest();
    simulate_sev_guest(0x7);
    guest_encryption_status = 0x7;
    negotiated_ghcb_version = 2;
    cpu_identity_record.filled = 1;
    cpu_identity_record.feature_words[cpu_feature_coherent_page_state / 32] = 1u << (cpu_feature_coherent_page_state % 32);  // coherent: no read-back
  }
  void run_under_svsm(int vmpl) {
    machine().sev.actual_vmpl = guest_vmpl = static_cast<uint8_t>(vmpl);
    attach_svsm(calling_area.address());
    svsm_calling_area = svsm_calling_area_address = calling_area.address();
  }
  uint64_t page(size_t i) const { return memory.address(i); }
  // Two pages more than 2 MiB, so that a range of 512 pages can start at page 2.
  host_pages memory{512 + 2};
  host_pages calling_area{1};
};

TEST_F(page_state, at_vmpl0_each_direction_in_its_order) {
  // Protocol requests travel in the same MSR that holds the GHCB address, so a page-state change
  // has to put the old value back.
  machine().msrs[ghcb_msr] = 0xabc000;  // the GHCB address in use stays
  make_page_shared(page(0));
  // PVALIDATE needs a page assigned to the guest, so rescinding comes before the hypervisor takes
  // the page, and validating comes after it gives the page back.
  EXPECT_EQ(machine().sev.memory_events, (std::vector<ev>{{ev::rescinded, page(0)}, {ev::made_shared, page(0)}}));
  EXPECT_FALSE(machine().sev.page(page(0)).assigned);
  machine().sev.memory_events.clear();
  make_page_private(page(0));
  EXPECT_EQ(machine().sev.memory_events, (std::vector<ev>{{ev::made_private, page(0)}, {ev::validated, page(0)}}));
  EXPECT_TRUE(machine().sev.page(page(0)).assigned && machine().sev.page(page(0)).validated);
  EXPECT_EQ(machine().msrs[ghcb_msr], 0xabc000u);
  // A request is code 0x014, the page address in place, and the operation from bit 52 up: 2 for
  // shared, 1 for private.
  EXPECT_EQ(machine().vmgexits, (std::vector<uint64_t>{0x014 | page(0) | 2ull << 52, 0x014 | page(0) | 1ull << 52}));
}

TEST_F(page_state, ranges_page_by_page) {
  // The end is exclusive: equal bounds do nothing, and the range from page 1 to page 3 below
  // leaves page 3 alone.
  make_range_private(page(1), page(1));
  EXPECT_TRUE(machine().vmgexits.empty());
  make_range_private(page(1), page(3));
  EXPECT_EQ(machine().sev.memory_events, (std::vector<ev>{{ev::made_private, page(1)},
                                                          {ev::validated, page(1)},
                                                          {ev::made_private, page(2)},
                                                          {ev::validated, page(2)}}));
  // 2 MiB of them: 512 changes and validations, and every page usable.
  machine().sev.memory_events.clear();
  make_range_private(page(2), page(2) + 0x200000);
  EXPECT_EQ(machine().sev.memory_events.size(), 2u * 512);
  // Pages 2 to 513 are the 512 pages of the range.
  for (size_t i = 2; i < 514; i++) EXPECT_TRUE(machine().sev.page(page(i)).validated) << i;
}

TEST_F(page_state, validation_is_read_back_only_without_coherent_page_states) {
  guarded_bytes guard(0);  // its address starts an unreadable page
  machine().sev.page(guard.address()) = {true, false};
  snp_validate_page(guard.address(), guard.address(), true);  // no read of the page
  cpu_identity_record.feature_words[cpu_feature_coherent_page_state / 32] = 0;
  // The first call validated the page, so it goes back to assigned and not yet validated.
  machine().sev.page(guard.address()) = {true, false};
  // The death test runs the call in a child process. The read that kills the child leaves this
  // process and its simulated page states as they were.
  EXPECT_DEATH(snp_validate_page(guard.address(), guard.address(), true), "");
  // A rescission is never read back.
  machine().sev.page(guard.address()) = {true, true};
  snp_validate_page(guard.address(), guard.address(), false);
}

TEST_F(page_state, pvalidate_below_vmpl0_is_a_fault) {
  machine().sev.actual_vmpl = 2;  // the guest believes it runs at VMPL0
  EXPECT_THROW(make_page_private(page(0)), machine_fault);
}

// Through the SVSM, over the MSR protocol (no GHCB page yet) and through the
// GHCB page, with the SVSM answering busy or incomplete first.
TEST_F(page_state, through_the_svsm_with_retries) {
  // The answers are given out in order and the call after the last one succeeds, so an empty list
  // means success at the first try.
  struct row {
    const char* what;
    bool ghcb;
    std::deque<uint64_t> answers;
  };
  const row rows[] = {
      {"MSR, at once", false, {}},
      {"MSR, busy twice", false, {0x80000007, 0x80000007}},
      {"MSR, incomplete", false, {0x80000000}},
      {"GHCB, at once", true, {}},
      {"GHCB, busy then incomplete", true, {0x80000007, 0x80000000}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    run_under_svsm(2);
    host_pages ghcb_memory{1};
    uint8_t* ghcb = r.ghcb ? shared_ghcb(ghcb_memory) : nullptr;
    ghcb_page_pointer = ghcb;
    // The value the MSR holds before the call. 0x5000 only has to be recognisable when it is
    // compared afterwards.
    machine().msrs[ghcb_msr] = r.ghcb ? address_of(ghcb) : 0x5000;
    machine().sev.scripted_svsm_results = r.answers;
    // Bit 9, the interrupt flag, is set; bit 1 always reads as one.
    machine().rflags = 0x202;
    uint64_t rflags_at_call = 0;
    // The hook runs while the hypervisor handles the GHCB request, so it sees the flags in the
    // middle of the call. The MSR rows do not check it.
    machine().sev.tamper_ghcb_reply = [&](uint8_t*) { rflags_at_call = machine().rflags; };
    make_page_private(page(0));
    // One call for each scripted answer and one that succeeds: busy twice makes three. The page is
    // still made private and validated just once.
    EXPECT_EQ(machine().sev.svsm_calls, static_cast<int>(r.answers.size()) + 1);
    EXPECT_EQ(machine().sev.memory_events,
              (std::vector<ev>{{ev::made_private, page(0)}, {ev::svsm_validated, page(0)}}));
    EXPECT_EQ(calling_area.bytes[0], 0) << "no call left pending";
    EXPECT_EQ(machine().rflags, 0x202u) << "interrupts on again";
    if (r.ghcb) {
      EXPECT_EQ(rflags_at_call & 0x200, 0u) << "interrupts off during the call";
      // Each try is an exit of its own, with the run-at-VMPL code.
      EXPECT_EQ(machine().sev.ghcb_exit_codes, std::vector<uint64_t>(r.answers.size() + 1, 0x80000018));
    } else {
      EXPECT_EQ(machine().msrs[ghcb_msr], 0x5000u) << "the MSR is restored";
    }
    machine().sev.memory_events.clear();
    make_page_shared(page(0));
    EXPECT_EQ(machine().sev.memory_events,
              (std::vector<ev>{{ev::svsm_rescinded, page(0)}, {ev::made_shared, page(0)}}));
    // ghcb_memory goes away at the end of this round, so the global must not keep pointing into
    // it.
    ghcb_page_pointer = nullptr;
  }
}

TEST_F(page_state, svsm_call_with_a_requested_exception_stops) {
  run_under_svsm(1);
  host_pages ghcb_memory{1};
  ghcb_page_pointer = shared_ghcb(ghcb_memory);
  // A #GP with an error code and a #UD without one, the two exceptions the exit call hands back.
  // There is no faulting instruction to raise them for here, so the guest stops with a message
  // instead of a termination request.
  for (uint64_t injection : {0x80000b0dull, 0x80000306ull}) {
    machine().sev.tamper_ghcb_reply = [&](uint8_t* g) {
      ghcb_field(g, ghcb_sw_exitinfo1) = 1;
      ghcb_field(g, ghcb_sw_exitinfo2) = injection;
    };
    EXPECT_EQ(fatal_message_of([&] { make_page_private(page(0)); }), "SNP: Hypervisor requested exception");
  }
  ghcb_page_pointer = nullptr;
}

TEST_F(page_state, nothing_without_snp) {
  reset_guest();
  simulate_sev_guest(0x3);
  guest_encryption_status = 0x3;
  make_page_private(page(0));
  make_page_shared(page(0));
  // With the SNP bit clear both calls return before any exit or MSR write.
  EXPECT_TRUE(machine().vmgexits.empty());
  EXPECT_TRUE(machine().msr_writes.empty());
}

}  // namespace
