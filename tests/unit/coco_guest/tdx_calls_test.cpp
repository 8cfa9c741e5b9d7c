// TDX guest calls against the simulated TDX module and host: the TDCALL
// forms, the checked hypervisor call, port I/O and page acceptance.
#include <cstring>

#include "coco/tdx_ports.h"
#include "coco_guest_support.h"
#include "console_capture.h"
#include "lib/diagnostics.h"

namespace {

// Exercises the TDCALL wrappers, the checked hypervisor call and what goes through them, port
// access and page acceptance. A test scripts refusals or statuses in machine().tdx before a call
// and reads the recorded requests or acceptances afterwards. A refusal by the TDX module and an
// error status from the host are separate failures: the first stops the guest, the second goes
// back to the caller. Scripts and records live in the machine, so the guest is reset before each
// test and each acceptance row.
class tdx_calls : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_guest();
    simulate_tdx_guest();
  }
};

TEST_F(tdx_calls, the_three_tdcall_forms) {
  // Thirteen different values, so that a register written back shows: RCX goes from 1 to 52 and
  // R10 from 5 to 0, while R12 keeps its 7.
  const tdx_call_args before{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  tdx_call_args args = before;
  EXPECT_EQ(tdcall_plain(1, &args), 0u);
  EXPECT_EQ(std::memcmp(&args, &before, sizeof(args)), 0) << "nothing written back";
  EXPECT_EQ(tdcall_write_back(1, &args), 0u);
  EXPECT_EQ(args.rcx, 52u);
  EXPECT_EQ(args.r8, 1u | 1ull << 32);
  EXPECT_EQ(args.r10, 0u);
  EXPECT_EQ(args.r12, 7u) << "only RCX, RDX and R8-R11 come back";
  // Every register in: a port read through the hypervisor.
  attach_port_device({0x60, 1, [](uint16_t) -> uint8_t { return 0x5c; }, nullptr});
  // R11 to R14 hold request 30 (port I/O), width 1, direction 0 for a read, and port 0x60. The
  // value read comes back in R11.
  args = {0xffcc, 0, 0, 0, 0, 30, 1, 0, 0x60, 0, 0, 0, 0};
  EXPECT_EQ(tdcall_all_registers(0, &args), 0u);
  EXPECT_EQ(args.r11, 0x5cu);
  EXPECT_EQ(args.r10, 0u);
}

TEST_F(tdx_calls, port_io_through_the_host) {
  std::vector<std::pair<uint16_t, uint8_t>> written;
  attach_port_device({0x3f8, 8, [](uint16_t port) -> uint8_t { return static_cast<uint8_t>(port); },
                      [&](uint16_t port, uint8_t value) { written.emplace_back(port, value); }});
  EXPECT_EQ(tdx_port_in_byte(0x3fd), 0xfd);
  tdx_port_out_byte(0x41, 0x3f8);
  tdx_port_out_word(0x1234, 0x3fa);
  // The word is one request to the host but reaches two byte ports, low byte first: 0x34 at 0x3fa,
  // 0x12 at 0x3fb.
  EXPECT_EQ(written, (std::vector<std::pair<uint16_t, uint8_t>>{{0x3f8, 0x41}, {0x3fa, 0x34}, {0x3fb, 0x12}}));
  ASSERT_EQ(machine().tdx.vmcall_requests.size(), 3u);
  const tdx_call_args& word = machine().tdx.vmcall_requests[2];
  EXPECT_EQ(word.rcx, 0xffccu);
  EXPECT_EQ((std::vector<uint64_t>{word.r10, word.r11, word.r12, word.r13, word.r14, word.r15}),
            (std::vector<uint64_t>{0, 30, 2, 1, 0x3fa, 0x1234}));
  // A host error: reads give all ones, writes go on.
  machine().tdx.scripted_vmcall_status = {1, 1};
  EXPECT_EQ(tdx_port_in_byte(0x3fd), 0xff);
  tdx_port_out_byte(0x42, 0x3f8);
  // Still 3: the refused 0x42 never reached the device, and the write returned normally all the
  // same.
  EXPECT_EQ(written.size(), 3u);
  // The processor's own IN and OUT fault on a TDX guest.
  EXPECT_THROW(machine_outb(0x3f8, 0), machine_fault);
}

TEST_F(tdx_calls, a_refused_hypervisor_call_stops) {
  machine().tdx.scripted_module_refusal = {0x8000000000000000};
  EXPECT_EQ(fatal_message_of([] { tdx_port_out_byte(0x41, 0x3f8); }), "TDVMCALL failed. TDX module bug?");
  tdx_call_args args{};
  args.r11 = 30, args.r12 = 1, args.r14 = 0x80;
  machine().tdx.scripted_vmcall_status = {5};
  EXPECT_EQ(tdvmcall_checked(&args), 5u) << "the host's status";
}

TEST_F(tdx_calls, tdcall_outside_tdx_faults) {
  machine().tdx.present = false;
  tdx_call_args args{};
  EXPECT_THROW(tdcall_plain(6, &args), machine_fault);
}

TEST_F(tdx_calls, acceptance_in_the_largest_pages) {
  constexpr uint64_t GiB = 0x40000000, MiB2 = 0x200000;
  struct row {
    const char* what;
    uint64_t start, end;
    // refused_levels turns down a page size everywhere, refused only one address at one level.
    // Level 0 is 4 KiB, 1 is 2 MiB, 2 is 1 GiB.
    std::set<int> refused_levels;
    std::set<std::pair<uint64_t, int>> refused;
    bool result;
    std::vector<memory_event> first, last;  // the first and last acceptances (empty: none expected)
    size_t count;
  };
  auto at = [](uint64_t address, int level) { return memory_event{memory_event::accepted, address, level}; };
  // A page is taken at the largest size that its address is aligned to and the rest of the range
  // can fill. From 2 MiB to 1 GiB + 4 MiB that makes 511 pages of 2 MiB up to 1 GiB, then two
  // more, because 4 MiB can't fill a 1 GiB page. Pages accepted before a failure stay in the
  // record; refused attempts do not enter it.
  const row rows[] = {
      {"empty", 0x5000, 0x5000, {}, {}, true, {}, {}, 0},
      {"one 1 GiB page", GiB, 2 * GiB, {}, {}, true, {at(GiB, 2)}, {at(GiB, 2)}, 1},
      {"2 MiB pages, then too little for 1 GiB", MiB2, GiB + 2 * MiB2, {}, {}, true, {at(MiB2, 1)},
       {at(GiB + MiB2, 1)}, 511 + 2},
      {"4 KiB up to 2 MiB, then 2 MiB", MiB2 - 0x2000, 2 * MiB2, {}, {}, true, {at(MiB2 - 0x2000, 0)},
       {at(MiB2, 1)}, 3},
      {"end not page aligned", 0x10000, 0x12800, {}, {}, false, {at(0x10000, 0)}, {at(0x11000, 0)}, 2},
      {"start not page aligned", 0x10800, 0x20000, {}, {}, false, {}, {}, 0},
      {"1 GiB refused: 2 MiB pages", GiB, 2 * GiB, {2}, {}, true, {at(GiB, 1)}, {at(2 * GiB - MiB2, 1)}, 512},
      {"one 2 MiB page refused: its 4 KiB pages", 0, 2 * MiB2, {}, {{MiB2, 1}}, true, {at(0, 1)},
       {at(2 * MiB2 - 0x1000, 0)}, 1 + 512},
      {"a 4 KiB page refused", 0, 0x3000, {}, {{0x1000, 0}}, false, {at(0, 0)}, {at(0, 0)}, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    machine().tdx.refused_accept_levels = r.refused_levels;
    machine().tdx.refused_accepts = r.refused;
    EXPECT_EQ(tdx_accept_by_largest_pages(r.start, r.end), r.result);
    const auto& accepts = machine().tdx.accepts;
    ASSERT_EQ(accepts.size(), r.count);
    if (r.count) {
      EXPECT_EQ(accepts.front(), r.first[0]);
      EXPECT_EQ(accepts.back(), r.last[0]);
    }
    // Accepted pages are contiguous from the start, in address order.
    uint64_t next = r.start;
    for (const memory_event& a : accepts) {
      EXPECT_EQ(a.address, next);
      next += 0x1000ull << (9 * a.level);
    }
  }
}

}  // namespace
