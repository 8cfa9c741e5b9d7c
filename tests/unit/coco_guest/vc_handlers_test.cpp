// The #VC handlers as the simulated SEV-ES processor enters them: CPUID,
// RDTSC, RDTSCP and port I/O raised through the machine interface or run
// from their real encodings, delivered through the early interrupt table,
// and answered by the simulated hypervisor.
#include <algorithm>
#include <cstring>

#include "arch/machine.h"
#include "coco/insn_decoder.h"
#include "coco/sev_ghcb.h"
#include "coco/sev_guest_state.h"
#include "coco/sev_vc_handlers.h"
#include "coco/snp_cpuid_table.h"
#include "coco_guest_support.h"
#include "decompressor/boot_idt.h"
#include "decompressor/page_tables.h"
#include "guarded_bytes.h"
#include "lib/boot_globals.h"

namespace {

// Raises intercepted instructions as #VC and checks the guest registers, the requests the
// hypervisor received and how the guest was ended. install_vc_idt() puts the early handler in
// place, which serves CPUID from the table or by the MSR protocol; install_boot_idt() puts in the
// full one, which also serves the time stamp counter and ports through the GHCB page. start()
// builds a fresh guest and has to run before a handler is installed or the machine is scripted, so
// loops over rows call it for each row. What happened is then read back from the records in
// machine().
constexpr uint64_t exit_cpuid = 0x72, exit_rdtsc = 0x6e, exit_rdtscp = 0x87, exit_ioio = 0x7b;
// {0, 0} is how the handlers' own checks end the guest. A fixup the hypervisor fails to answer
// ends it with {1, 5} instead, so the pair tells which path stopped the guest.
const termination general{0, 0};
using terminations = std::vector<termination>;

class vc_handlers : public ::testing::Test {
 public:
  void SetUp() override { start(0x3); }
  // A fresh guest with this status whose boot GHCB page can be set up.
  void start(uint64_t status) {
    reset_guest();
    simulate_sev_guest(status);
    guest_encryption_status = status;
    negotiated_ghcb_version = 2;
    build_tables_for_boot_ghcb(loader_tables, block);
  }
  // The hypervisor's CPUID answers, beside the processor's own.
  static void hypervisor_answers(uint32_t leaf, cpuid_result r) { machine().sev.hypervisor_cpuid[{leaf, 0}] = r; }
  // Appends one entry; e = {} leaves its XCR0 and XSS inputs 0. The range limits are separate
  // globals that the caller sets, since a leaf past them without an entry answers zeros.
  static void table_entry(uint32_t leaf, uint32_t subleaf, cpuid_result r) {
    cpuid_table_entry& e = cpuid_page_copy.entries[cpuid_page_copy.count++];
    e = {};
    e.function = leaf;
    e.subfunction = subleaf;
    e.eax = r.eax;
    e.ebx = r.ebx;
    e.ecx = r.ecx;
    e.edx = r.edx;
  }

  // Held by the fixture because start() only builds the guest's tables with them, and the #VCs
  // that use the tables come after it returns.
  host_pages loader_tables{1}, block{1};
};

bool same(cpuid_result a, cpuid_result b) { return a.eax == b.eax && a.ebx == b.ebx && a.ecx == b.ecx && a.edx == b.edx; }

// Where #VC has nowhere to go, the guest would shut down: the test fails.
TEST_F(vc_handlers, a_vc_without_a_handler_fails_the_run) {
  struct row {
    const char* table;
    std::function<void()> install;
    const char* rule;
  };
  const row rows[] = {
      {"no table loaded", [] {}, "no interrupt table"},
      {"SEV-ES not known to the table", [] {
         // The simulated processor still runs with status 0x3 and raises #VC. Only the installer
         // is told otherwise, so this must come before install_boot_idt().
         guest_encryption_status = 0x1;  // gate 29 left empty
         install_boot_idt();
       }, "empty gate 29"},
      {"a table too short for vector 29", [] {
         install_vc_idt();
         // A limit names the last valid byte. Gates take 16 bytes, so 463 ends with gate 28, and
         // gate 29, at bytes 464 to 479, is outside.
         decompressor_idt.pointer.limit = 29 * 16 - 1;
         // The processor keeps the limit it read at the last load, so the changed pointer takes
         // effect only when loaded again.
         machine_load_idt(&decompressor_idt.pointer);
       }, "no interrupt table"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.table);
    start(0x3);
    r.install();
    try {
      machine_cpuid(0, 0);
      ADD_FAILURE() << "CPUID returned";
    } catch (const machine_fault& f) {
      EXPECT_NE(std::string(f.what()).find(r.rule), std::string::npos) << f.what();
    }
  }
}

TEST_F(vc_handlers, only_sev_es_guests_raise_vc) {
  // Three instructions follow for each status: CPUID, RDTSC and OUT. CPUID gives 0x3030 whether or
  // not it was intercepted, so only the count of exceptions shows the difference.
  struct row {
    uint64_t status;
    size_t vc_count;
  };
  for (row r : {row{0x1, 0}, row{0x3, 3}, row{0x7, 3}}) {
    SCOPED_TRACE(r.status);
    start(r.status);
    install_boot_idt();
    machine().cpuid_table[{0x80000008, 0}] = {0x3030, 0, 0, 0};
    EXPECT_EQ(machine_cpuid(0x80000008, 0).eax, 0x3030u);
    machine_read_tsc();
    machine_outb(0x80, 1);
    EXPECT_EQ(machine().sev.vc_exceptions.size(), r.vc_count);
  }
}

// The early handler: CPUID only, from the SNP table or by the MSR protocol.
TEST_F(vc_handlers, early_handler_answers_cpuid) {
  install_vc_idt();
  // EAX must be at least 0x8000001f here, because the early handler ends the guest when this leaf
  // reports less.
  hypervisor_answers(0x80000000, {0x80000021, 0x68747541, 0x444d4163, 0x69746e65});
  cpuid_result r = machine_cpuid(0x80000000, 0);
  EXPECT_TRUE(same(r, {0x80000021, 0x68747541, 0x444d4163, 0x69746e65}));
  EXPECT_EQ(machine().sev.vc_exceptions, std::vector<uint64_t>{exit_cpuid});
  EXPECT_EQ(machine().sev.msr_protocol_requests, 4) << "one MSR request per register";
  EXPECT_TRUE(machine().sev.ghcb_exit_codes.empty());
  EXPECT_EQ(ghcb_page_pointer, nullptr) << "the early handler needs no GHCB page";

  // With a table, the table answers and the hypervisor is not asked.
  start(0x7);
  install_vc_idt();
  table_entry(0x80000000, 0, {0x8000001f, 1, 2, 3});
  snp_cpuid_ext_max = 0x8000001f;
  EXPECT_TRUE(same(machine_cpuid(0x80000000, 0), {0x8000001f, 1, 2, 3}));
  EXPECT_EQ(machine().sev.msr_protocol_requests, 0);
}

TEST_F(vc_handlers, early_handler_terminations) {
  struct row {
    const char* cause;
    std::function<void()> run;
  };
  auto cpuid = [](uint32_t leaf, uint32_t subleaf) { return [=] { machine_cpuid(leaf, subleaf); }; };
  // Pairs an instruction with an exit code of the row's choice, so the two can disagree.
  // Everything is captured by copy because the closure runs only in the loop below, after this
  // call has returned.
  auto raise = [](guest_instruction insn, uint64_t exit_code) {
    return [=] {
      guest_registers regs{};
      execute_intercepted(insn, regs, exit_code);
    };
  };
  // The early handler serves exit code 0x72 on the bytes of CPUID, and either one without the
  // other ends the guest. An answer for 0x8000001f must also have EAX bit 1 set, which 0x1 lacks,
  // from the hypervisor and from the table alike.
  const row rows[] = {
      {"port I/O", [] { machine_outb(0x3f8, 'x'); }},
      {"RDTSC", [] { machine_read_tsc(); }},
      {"exit code 0x7b on the bytes of CPUID", raise(intercepted_instruction(vc_insn_cpuid), exit_ioio)},
      {"exit code 0x72 on other bytes", raise(intercepted_instruction(vc_insn_bt_eax_ecx), exit_cpuid)},
      {"leaf 0x80000000 below 0x8000001f",
       [&] {
         hypervisor_answers(0x80000000, {0x80000008, 0, 0, 0});
         machine_cpuid(0x80000000, 0);
       }},
      {"leaf 0x8000001f without SEV",
       [&] {
         hypervisor_answers(0x8000001f, {0x1, 0, 0, 0});
         machine_cpuid(0x8000001f, 0);
       }},
      {"table entry for 0x8000001f without SEV",
       [&] {
         table_entry(0x8000001f, 0, {0x1, 0, 0, 0});
         snp_cpuid_ext_max = 0x8000001f;
         machine_cpuid(0x8000001f, 0);
       }},
      {"a subleaf the MSR protocol cannot carry", cpuid(0x7, 1)},
      {"an MSR reply with the wrong code",
       [&] {
         machine().sev.scripted_msr_replies[0x004] = {0x006};
         machine_cpuid(0x1, 0);
       }},
      {"a table that cannot size leaf 0xd",
       [&] {
         // With OSXSAVE on and XCR0 7, component 2 is enabled but the table has no entry for its
         // size, so the lookup fails. With bit 18 clear only x87 state would count and the query
         // would succeed.
         machine().cr4 |= 1u << 18;
         machine().sev.xcr0 = 0x7;
         table_entry(0xd, 0, {0x7, 0, 0, 0});
         snp_cpuid_std_max = 0xd;
         machine_cpuid(0xd, 0);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.cause);
    start(0x3);
    install_vc_idt();
    EXPECT_EQ(terminations_of(r.run), terminations{general});
  }
}

// Leaf 0x8000001f from the table with EAX bit 1 clear: only the early
// handler refuses it.
TEST_F(vc_handlers, sev_leaf_without_sev_bit_from_the_table) {
  for (bool early : {true, false}) {
    SCOPED_TRACE(early ? "early" : "full");
    start(0x7);
    table_entry(0x8000001f, 0, {0x1, 0x33, 0, 0});
    snp_cpuid_ext_max = 0x8000001f;
    early ? install_vc_idt() : install_boot_idt();
    if (early) {
      EXPECT_EQ(terminations_of([] { machine_cpuid(0x8000001f, 0); }), terminations{general});
    } else {
      EXPECT_TRUE(same(machine_cpuid(0x8000001f, 0), {0x1, 0x33, 0, 0}));
    }
  }
}

// The full handler's CPUID: table first, the hypervisor through the GHCB
// page without a table.
TEST_F(vc_handlers, full_handler_cpuid_through_the_ghcb) {
  install_boot_idt();
  hypervisor_answers(0x1, {0x00a20f12, 0x01020800, 0x7ed8320b, 0x178bfbff});
  // The guest's RAX and RCX carry private upper halves (simulated_vc.cpp):
  // the simulated hypervisor fails the test when any reaches it.
  EXPECT_TRUE(same(machine_cpuid(0x1, 0), {0x00a20f12, 0x01020800, 0x7ed8320b, 0x178bfbff}));
  EXPECT_EQ(machine().sev.ghcb_exit_codes, std::vector<uint64_t>{exit_cpuid});
  EXPECT_EQ(ghcb_page_pointer, decompressor_ghcb_page) << "the first #VC sets the page up";
  EXPECT_EQ(machine().sev.msr_protocol_requests, 0);

  // Upper halves in the answer are not CPUID's: the guest gets EAX..EDX.
  machine().sev.tamper_ghcb_reply = [](uint8_t* g) {
    for (uint32_t at : {ghcb_rax, ghcb_rbx, ghcb_rcx, ghcb_rdx}) ghcb_field(g, at) |= 0xbad0000000000000;
  };
  // Uses guest_registers directly because the check is on whole 64-bit registers: a 32-bit
  // register write in long mode clears the upper half, so the 0xbad bits have to be gone.
  guest_registers regs{};
  regs.rax = 0x1;
  execute_intercepted(intercepted_instruction(vc_insn_cpuid), regs, exit_cpuid);
  EXPECT_EQ(regs.rax, 0x00a20f12u);
  EXPECT_EQ(regs.rbx, 0x01020800u);
  EXPECT_EQ(regs.rcx, 0x7ed8320bu);
  EXPECT_EQ(regs.rdx, 0x178bfbffu);
}

// Without the fix the whole 64-bit RAX and RCX went into the shared page.
TEST_F(vc_handlers, cpuid_fallback_sends_only_eax_and_ecx) {
  install_boot_idt();
  guest_registers regs{};
  // The low halves ask for leaf 1, subleaf 0; the rest is private to the guest. The record holds
  // RAX, which must be 0x1, and a leaked RCX is caught by the simulated hypervisor.
  regs.rax = 0x1234567800000001;
  regs.rcx = 0x9abcdef000000000;
  // A leak of either upper half fails inside the simulated hypervisor.
  execute_intercepted(intercepted_instruction(vc_insn_cpuid), regs, exit_cpuid);
  ASSERT_EQ(machine().sev.ghcb_requests.size(), 1u);
  EXPECT_EQ(machine().sev.ghcb_requests[0].rax, 0x1u);
}

TEST_F(vc_handlers, full_handler_cpuid_from_the_table) {
  start(0x7);
  install_boot_idt();
  table_entry(0x80000008, 0, {0x3030, 0x11, 0x22, 0x33});
  snp_cpuid_ext_max = 0x80000008;
  EXPECT_TRUE(same(machine_cpuid(0x80000008, 0), {0x3030, 0x11, 0x22, 0x33}));
  EXPECT_TRUE(machine().sev.ghcb_exit_codes.empty()) << "a table leaf without fixups asks nobody";
  // Leaf 1's APIC ID comes from the hypervisor, through the page.
  table_entry(0x1, 0, {0xa20f12, 0x00000800, 0, 0});
  snp_cpuid_std_max = 0xd;
  hypervisor_answers(0x1, {0, 0x07000000, 0, 0x200});
  EXPECT_TRUE(same(machine_cpuid(0x1, 0), {0xa20f12, 0x07000800, 0, 0x200}));
  EXPECT_EQ(machine().sev.ghcb_exit_codes, std::vector<uint64_t>{exit_cpuid});
  // Entries of vmgexits are MSR values whose low 12 bits name the request, 0x012 being the page
  // registration. Two CPUIDs ran, yet it may appear only once.
  auto registrations = std::count_if(machine().vmgexits.begin(), machine().vmgexits.end(),
                                     [](uint64_t msr) { return (msr & 0xfff) == 0x012; });
  EXPECT_EQ(registrations, 1) << "the page is registered once, at the first #VC";
}

// A fixup the hypervisor cannot answer ends the guest inside the table
// lookup, with the reason for a failed hypervisor CPUID.
TEST_F(vc_handlers, failed_fixups_end_the_guest_with_their_own_reason) {
  for (bool early : {true, false}) {
    SCOPED_TRACE(early ? "early, MSR protocol" : "full, GHCB page");
    start(0x7);
    early ? install_vc_idt() : install_boot_idt();
    table_entry(0x1, 0, {0xa20f12, 0x00000800, 0, 0});
    snp_cpuid_std_max = 0xd;
    if (early)
      machine().sev.scripted_msr_replies[0x004] = {0x007};
    else
      machine().sev.tamper_ghcb_reply = [](uint8_t* g) { ghcb_field(g, ghcb_sw_exitinfo1) = 2; };
    // One termination only. Had the lookup returned an error instead, the result would be {0, 0},
    // as in the early handler when leaf 0xd can't be sized.
    EXPECT_EQ(terminations_of([] { machine_cpuid(0x1, 0); }), (terminations{{1, 5}}));
  }
}

TEST_F(vc_handlers, time_stamp_counter) {
  install_boot_idt();
  machine().tsc = 0x1234'5678'9abc'0000;
  // Each read first advances the counter by this step, so the three reads below return values
  // ending in 0x10, 0x20 and 0x30, and a doubled or skipped read would show.
  machine().tsc_step = 0x10;
  EXPECT_EQ(machine_read_tsc(), 0x1234'5678'9abc'0010u);
  EXPECT_EQ(machine().sev.ghcb_exit_codes, std::vector<uint64_t>{exit_rdtsc});

  guest_registers regs{};
  regs.rcx = 0x99;
  machine().tsc_aux = 0x5;
  execute_intercepted(intercepted_instruction(vc_insn_rdtscp), regs, exit_rdtscp);
  EXPECT_EQ(regs.rax, 0x9abc'0020u);
  EXPECT_EQ(regs.rdx, 0x1234'5678u);
  EXPECT_EQ(regs.rcx, 0x5u);

  // Bits above the 32 the instruction writes are not taken from the answer.
  machine().sev.tamper_ghcb_reply = [](uint8_t* g) {
    for (uint32_t at : {ghcb_rax, ghcb_rcx, ghcb_rdx}) ghcb_field(g, at) |= 0xbad0000000000000;
  };
  execute_intercepted(intercepted_instruction(vc_insn_rdtscp), regs, exit_rdtscp);
  EXPECT_EQ(regs.rax, 0x9abc'0030u);
  EXPECT_EQ(regs.rdx, 0x1234'5678u);
  EXPECT_EQ(regs.rcx, 0x5u);
}

// Every termination of the full handler, each by the check that decides it.
TEST_F(vc_handlers, full_handler_terminations) {
  struct row {
    const char* cause;
    guest_instruction insn;
    uint64_t exit_code;
    std::function<void()> script;
    size_t ghcb_requests;  // that reached the hypervisor before the end
  };
  auto clear_valid = [](std::initializer_list<uint32_t> fields) {
    // The initializer_list points into an array that ends with the call, so the offsets are copied
    // for the lambda that runs later.
    std::vector<uint32_t> f(fields);
    return [f] {
      machine().sev.tamper_ghcb_reply = [f](uint8_t* g) {
        // One bit of the bitmap stands for 8 bytes of the page. A field at offset 0x1f8, for
        // example, is number 63, which is byte 7, bit 7.
        for (uint32_t at : f) g[ghcb_valid_bitmap + at / 64] &= static_cast<uint8_t>(~(1u << (at / 8 % 8)));
      };
    };
  };
  // An info1 of 1 asks the guest to raise the event in info2, whose low byte is the vector: 0x0d
  // is #GP, 0x06 is #UD. The values 2 and 3 are plain errors. In these handlers each of them ends
  // the guest.
  auto answer = [](uint64_t info1, uint64_t info2) {
    return [=] {
      machine().sev.tamper_ghcb_reply = [=](uint8_t* g) {
        ghcb_field(g, ghcb_sw_exitinfo1) = info1;
        ghcb_field(g, ghcb_sw_exitinfo2) = info2;
      };
    };
  };
  auto nothing = [] {};
  // The last number splits the rows in two groups. With 0, a check on the exit code or the decoded
  // instruction stops before the hypervisor is asked: 0x40 and 0x5f lie in the exception range,
  // and the mismatched pairs show that the exit code alone is not believed. With 1, the request
  // went out and the answer was refused, for a missing register, an error or an exception.
  const row rows[] = {
      {"exception exit 0x40", intercepted_instruction(vc_insn_cpuid), 0x40, nothing, 0},
      {"exception exit 0x5f", intercepted_instruction(vc_insn_cpuid), 0x5f, nothing, 0},
      {"exit code not handled (RDMSR)", intercepted_instruction(vc_insn_cpuid), 0x7c, nothing, 0},
      {"undecodable instruction", intercepted_instruction(vc_insn_invalid_push_es), exit_ioio, nothing, 0},
      {"CPUID exit on another instruction", intercepted_instruction(vc_insn_bt_eax_ecx), exit_cpuid, nothing, 0},
      {"RDTSC exit on RDTSCP", intercepted_instruction(vc_insn_rdtscp), exit_rdtsc, nothing, 0},
      {"RDTSCP exit on RDTSC", intercepted_instruction(vc_insn_rdtsc), exit_rdtscp, nothing, 0},
      {"RDTSCP exit on another 0F 01 instruction", intercepted_instruction(vc_insn_xgetbv), exit_rdtscp, nothing, 0},
      {"port exit on a NOP", intercepted_instruction(vc_insn_nop), exit_ioio, nothing, 0},
      {"port exit on CPUID", intercepted_instruction(vc_insn_cpuid), exit_ioio, nothing, 0},
      {"CPUID answer without RBX", intercepted_instruction(vc_insn_cpuid), exit_cpuid, clear_valid({ghcb_rbx}), 1},
      {"CPUID answer without RDX", intercepted_instruction(vc_insn_cpuid), exit_cpuid, clear_valid({ghcb_rdx}), 1},
      {"CPUID hypervisor error", intercepted_instruction(vc_insn_cpuid), exit_cpuid, answer(2, 0), 1},
      {"CPUID with a #GP asked for", intercepted_instruction(vc_insn_cpuid), exit_cpuid, answer(1, 0x80000b0d), 1},
      {"RDTSC answer without RDX", intercepted_instruction(vc_insn_rdtsc), exit_rdtsc, clear_valid({ghcb_rdx}), 1},
      {"RDTSC answer without RAX", intercepted_instruction(vc_insn_rdtsc), exit_rdtsc, clear_valid({ghcb_rax}), 1},
      {"RDTSCP answer without RCX", intercepted_instruction(vc_insn_rdtscp), exit_rdtscp, clear_valid({ghcb_rcx}), 1},
      {"RDTSC hypervisor error", intercepted_instruction(vc_insn_rdtsc), exit_rdtsc, answer(3, 0), 1},
      {"IN answer without RAX", intercepted_instruction(vc_insn_in_al_dx), exit_ioio, clear_valid({ghcb_rax}), 1},
      {"OUT hypervisor error", intercepted_instruction(vc_insn_out_dx_al), exit_ioio, answer(2, 0), 1},
      {"OUTS with a #UD asked for", intercepted_instruction(vc_insn_outsb), exit_ioio, answer(1, 0x80000306), 1},
      {"INS hypervisor error", intercepted_instruction(vc_insn_rep_insw), exit_ioio, answer(2, 0), 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.cause);
    start(0x3);
    install_boot_idt();
    r.script();
    uint8_t data[8] = {};
    guest_registers regs{};
    regs.rcx = 1;
    regs.rsi = regs.rdi = address_of(data);
    regs.rdx = 0x3f8;
    EXPECT_EQ(terminations_of([&] { execute_intercepted(r.insn, regs, r.exit_code); }), terminations{general});
    EXPECT_EQ(machine().sev.ghcb_requests.size(), r.ghcb_requests);
  }
}

// An exception exit ends the guest before a byte of the instruction is read.
TEST_F(vc_handlers, exception_exit_ends_the_guest_without_decoding) {
  install_boot_idt();
  // No byte at this address can be read, so decoding before the exit code check would fault
  // instead of giving a termination.
  guarded_bytes unreadable(0);
  guest_registers regs{};
  regs.rip = address_of(unreadable.data());
  EXPECT_EQ(terminations_of([&] { deliver_vc(regs, 0x41); }), terminations{general});
}

TEST_F(vc_handlers, ghcb_page_that_cannot_be_set_up_ends_the_guest) {
  install_boot_idt();
  // Splitting the page's 2 MiB leaf needs a table page the pool no longer has.
  table_page_pool.pool_used = table_page_pool.pool_bytes;
  EXPECT_EQ(terminations_of([] { machine_cpuid(0, 0); }), terminations{general});
  // The pointer stays null, so a page whose set-up failed can't pass for a ready one.
  EXPECT_EQ(ghcb_page_pointer, nullptr);
}

// The page set-up readies the decoder: from a fresh boot (index arrays
// still zero) the first #VC through the page decodes its instruction.
TEST_F(vc_handlers, first_vc_decodes_with_the_tables_the_page_set_up_filled) {
  // Tests can share one process, and an earlier one may have filled these arrays, which would hide
  // a missing set-up.
  std::memset(escape_table_index, 0, sizeof(escape_table_index));
  std::memset(vex_map_table_index, 0, sizeof(vex_map_table_index));
  std::memset(group_table_index, 0, sizeof(group_table_index));
  install_boot_idt();
  hypervisor_answers(0x0, {0x10, 0x68747541, 0x444d4163, 0x69746e65});
  EXPECT_EQ(machine_cpuid(0, 0).eax, 0x10u);
  EXPECT_NE(escape_table_index[1][0], nullptr);
}

}  // namespace

namespace {

// Ports whose reads answer the low byte of the port number XOR 0x5a.
uint8_t port_answer(uint16_t port) { return static_cast<uint8_t>(port) ^ 0x5a; }

// Width 1 throughout: the machine records a wide OUT as single bytes, so OUT DX, AX with 0x1234 is
// 0x34 at 0x3f8 and 0x12 at 0x3f9.
std::vector<port_write> byte_writes(std::initializer_list<std::pair<uint16_t, uint8_t>> writes) {
  std::vector<port_write> w;
  for (auto [port, value] : writes) w.push_back({port, value, 1});
  return w;
}

// IN and OUT without a string: the exit information, what goes to the
// hypervisor and what the guest's RAX becomes.
TEST_F(vc_handlers, plain_port_instructions) {
  struct row {
    const char* name;
    guest_instruction insn;
    // The rows with an immediate port keep 0x3f8 here, so taking the port from DX by mistake would
    // show in info1.
    uint64_t rdx;
    // The port is in bits 16 to 31. Below it bit 0 marks IN, bit 3 a repeat prefix, bits 4 to 6
    // the width of 1, 2 or 4 bytes, and 0x200 64-bit addresses: 0x03f80221 is IN, 2 bytes, port
    // 0x3f8.
    uint64_t info1;
    // Only the bytes the OUT writes, so 0x34 for AL. For IN it is 0, which keeps the guest's old
    // RAX out of the request.
    uint64_t sent_rax;
    uint64_t rax_after;
    std::vector<port_write> writes;
  };
  constexpr uint64_t rax = 0xdeadbeef'56781234;
  // An IN reads one device byte per port, lowest first: 0xf8 ^ 0x5a = 0xa2 and 0xf9 ^ 0x5a = 0xa3,
  // so two bytes from 0x3f8 give 0xa3a2.
  const row rows[] = {
      {"OUT DX, AL", intercepted_instruction(vc_insn_out_dx_al), 0x3f8, 0x03f80210, 0x34, rax,
       byte_writes({{0x3f8, 0x34}})},
      {"OUT DX, AX (66 EF)", intercepted_instruction(vc_insn_out_dx_ax), 0x3f8, 0x03f80220, 0x1234, rax,
       byte_writes({{0x3f8, 0x34}, {0x3f9, 0x12}})},
      {"OUT DX, EAX", intercepted_instruction(vc_insn_out_dx_eax), 0x3f8, 0x03f80240, 0x56781234, rax,
       byte_writes({{0x3f8, 0x34}, {0x3f9, 0x12}, {0x3fa, 0x78}, {0x3fb, 0x56}})},
      {"OUT 0x80, AL", intercepted_instruction(vc_insn_out_imm_al), 0x3f8, 0x00800210, 0x34, rax,
       byte_writes({{0x80, 0x34}})},
      {"OUT 0x70, AX", intercepted_instruction(vc_insn_out_imm_ax), 0x3f8, 0x00700220, 0x1234, rax,
       byte_writes({{0x70, 0x34}, {0x71, 0x12}})},
      {"OUT 0xcf, EAX", intercepted_instruction(vc_insn_out_imm_eax), 0x3f8, 0x00cf0240, 0x56781234, rax,
       byte_writes({{0xcf, 0x34}, {0xd0, 0x12}, {0xd1, 0x78}, {0xd2, 0x56}})},
      {"REP OUT DX, AL: plain, with the repeat bit", intercepted_instruction(vc_insn_rep_out_dx_al), 0x3f8,
       0x03f80218, 0x34, rax, byte_writes({{0x3f8, 0x34}})},
      {"IN AL, DX", intercepted_instruction(vc_insn_in_al_dx), 0xa5, 0x00a50211, 0, 0xff, {}},
      {"IN AX, DX (66 ED)", intercepted_instruction(vc_insn_in_ax_dx), 0x3f8, 0x03f80221, 0, 0xa3a2, {}},
      {"IN EAX, DX", intercepted_instruction(vc_insn_in_eax_dx), 0x3f8, 0x03f80241, 0, 0xa1a0a3a2, {}},
      {"IN AL, 0x71", intercepted_instruction(vc_insn_in_al_imm), 0x3f8, 0x00710211, 0, 0x2b, {}},
      {"IN AX, 0x60", intercepted_instruction(vc_insn_in_ax_imm), 0x3f8, 0x00600221, 0, 0x3b3a, {}},
      {"IN EAX, 0xfc", intercepted_instruction(vc_insn_in_eax_imm), 0x3f8, 0x00fc0241, 0, 0xa5a4a7a6, {}},
      {"CS IN AL, DX", intercepted_instruction(vc_insn_cs_in_al_dx), 0x3f8, 0x03f80211, 0, 0xa2, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    start(0x3);
    install_boot_idt();
    attach_port_device({0, 0xffff, port_answer, nullptr});
    guest_registers regs{};
    regs.rax = rax;
    // Has to survive even REP OUT: on an instruction that is not a string one the prefix is
    // reported but counts nothing down.
    regs.rcx = 0x77;
    // Only DX names the port.
    regs.rdx = 0x5ec2e7'00000000 | r.rdx;
    execute_intercepted(r.insn, regs, exit_ioio);  // also: rip just past it
    ASSERT_EQ(machine().sev.ghcb_requests.size(), 1u);
    EXPECT_EQ(machine().sev.ghcb_requests[0], (ghcb_exit_request{exit_ioio, r.info1, 0, r.sent_rax}));
    EXPECT_EQ(regs.rax, r.rax_after);
    EXPECT_EQ(regs.rcx, 0x77u);
    EXPECT_EQ(machine().port_writes, r.writes);
  }
}

// INS and OUTS, one part per #VC, through the GHCB's shared buffer.
TEST_F(vc_handlers, string_port_instructions) {
  struct row {
    const char* name;
    guest_instruction insn;
    uint64_t rcx;
    bool direction_down;
    // Bit 2 marks a string and bit 3 a repeat. 0x100 stands for 32-bit and 0x200 for 64-bit
    // addresses, and the OUTS rows add 0xc00. 0x03f80d1c is thus REP OUTSB with 32-bit addresses.
    uint64_t info1;
    std::vector<uint64_t> counts;  // SW_EXITINFO2 of each exchange, in order
    uint64_t rcx_after;
    int64_t pointer_moved;  // rsi for OUTS, rdi for INS
  };
  // One exchange moves at most 2032 bytes in whole elements: 5000 bytes take 2032 + 2032 + 936,
  // 1017 words take 1016 + 1, 600 dwords take 508 + 92. Without a repeat prefix one element moves
  // and RCX stays. A repeat count of 0 still makes one exchange, with count 0.
  const row rows[] = {
      {"OUTSB without a repeat prefix", intercepted_instruction(vc_insn_outsb), 7, false, 0x03f80e14, {1}, 7, 1},
      {"OUTSW", intercepted_instruction(vc_insn_outsw), 7, false, 0x03f80e24, {1}, 7, 2},
      {"OUTSD, DF set", intercepted_instruction(vc_insn_outsd), 7, true, 0x03f80e44, {1}, 7, -4},
      {"REP OUTSB, 5000 bytes", intercepted_instruction(vc_insn_rep_outsb), 5000, false, 0x03f80e1c,
       {2032, 2032, 936}, 0, 5000},
      {"REP OUTSB, DF set", intercepted_instruction(vc_insn_rep_outsb), 5, true, 0x03f80e1c, {5}, 0, -5},
      {"REPNE OUTSB", intercepted_instruction(vc_insn_repne_outsb), 3, false, 0x03f80e1c, {3}, 0, 3},
      {"REP OUTSB, 32-bit addresses", intercepted_instruction(vc_insn_addr32_rep_outsb), 3, false, 0x03f80d1c, {3},
       0, 3},
      {"REP OUTSD, count 0", intercepted_instruction(vc_insn_rep_outsd), 0, false, 0x03f80e4c, {0}, 0, 0},
      {"REP OUTSW, 1017 words", intercepted_instruction(vc_insn_rep_outsw), 1017, false, 0x03f80e2c, {1016, 1}, 0,
       2034},
      {"INSB", intercepted_instruction(vc_insn_insb), 9, false, 0x03f80215, {1}, 9, 1},
      {"INSW, 32-bit addresses", intercepted_instruction(vc_insn_addr32_insw), 9, false, 0x03f80125, {1}, 9, 2},
      {"REP INSW, DF set", intercepted_instruction(vc_insn_rep_insw), 3, true, 0x03f8022d, {3}, 0, -6},
      {"REP INSD, 600 dwords", intercepted_instruction(vc_insn_rep_insd), 600, false, 0x03f8024d, {508, 92}, 0, 2400},
      {"REP INSB, 2033 bytes", intercepted_instruction(vc_insn_rep_insb), 2033, false, 0x03f8021d, {2032, 1}, 0,
       2033},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    start(0x3);
    install_boot_idt();
    // Reads give 1, 2, 3, ... in order; writes are recorded by the machine.
    auto next = std::make_shared<uint8_t>(0);
    attach_port_device({0x3f8, 8, [next](uint16_t) { return ++*next; }, nullptr});
    std::vector<uint8_t> memory(3 * 8192);
    // Multiplying by an odd number keeps 256 neighbouring bytes distinct, so an element taken from
    // the wrong place shows.
    for (size_t i = 0; i < memory.size(); i++) memory[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> before = memory;
    // Leaves room on both sides: the rows move at most 5000 bytes up and 6 down, and a stray write
    // within the buffer is caught by the comparison at the end.
    uint64_t middle = address_of(memory.data()) + 8192;
    guest_registers regs{};
    regs.rcx = r.rcx;
    regs.rdx = 0x3f8;
    regs.rsi = regs.rdi = middle;
    regs.rflags = 0x2 | (r.direction_down ? 0x400 : 0);
    // Runs the instruction again until rip has passed it, so all parts happen in this one call.
    execute_intercepted(r.insn, regs, exit_ioio);

    std::vector<uint64_t> counts;
    for (const ghcb_exit_request& q : machine().sev.ghcb_requests) {
      EXPECT_EQ(q.exit_code, exit_ioio);
      EXPECT_EQ(q.info1, r.info1);
      counts.push_back(q.info2);
    }
    EXPECT_EQ(counts, r.counts);
    EXPECT_EQ(machine().sev.vc_exceptions.size(), r.counts.size()) << "one #VC per part";
    EXPECT_EQ(regs.rcx, r.rcx_after);
    bool in = r.info1 & 1;
    uint64_t moved_pointer = in ? regs.rdi : regs.rsi, other = in ? regs.rsi : regs.rdi;
    EXPECT_EQ(static_cast<int64_t>(moved_pointer - middle), r.pointer_moved);
    EXPECT_EQ(other, middle);

    // Element i of size s sits at the pointer + i*s, or - i*s with DF set.
    uint64_t s = r.info1 & 0x10 ? 1 : r.info1 & 0x20 ? 2 : 4;
    uint64_t elements = static_cast<uint64_t>(r.pointer_moved < 0 ? -r.pointer_moved : r.pointer_moved) / s;
    std::vector<uint8_t> expected_stream, expected_memory = before;
    // Wraps after 255 just as the device's own byte counter does, which the 2033-byte row relies
    // on.
    uint8_t value = 0;
    for (uint64_t i = 0; i < elements; i++) {
      // DF reverses the order of the elements, not the bytes within one: word 1 lies at 8190, and
      // its bytes are filled at 8190, then 8191.
      size_t at = 8192 + (r.direction_down ? -static_cast<int64_t>(i * s) : static_cast<int64_t>(i * s));
      for (uint64_t b = 0; b < s; b++) {
        if (in)
          expected_memory[at + b] = ++value;
        else
          expected_stream.push_back(before[at + b]);
      }
    }
    std::vector<uint8_t> stream;
    // stream.size() is the index of the current byte, so for words the even bytes must go to 0x3f8
    // and the odd ones to 0x3f9.
    for (const port_write& w : machine().port_writes) {
      // A wide access reaches the byte ports from DX upwards.
      EXPECT_EQ(w.port, 0x3f8 + stream.size() % s);
      stream.push_back(static_cast<uint8_t>(w.value));
    }
    if (!in) EXPECT_EQ(stream, expected_stream);
    // For OUTS the expected memory is the untouched copy, so this also shows that the source was
    // only read.
    EXPECT_TRUE(memory == expected_memory) << "memory holds what the ports gave, where the direction puts it";
  }
}

}  // namespace

namespace {

// The first part of a long REP OUTSB: rip stays on the instruction, so the
// processor runs it again for the rest.
TEST_F(vc_handlers, repeated_string_instruction_stays_until_done) {
  install_boot_idt();
  std::vector<uint8_t> data(5000, 0x41);
  guest_instruction insn = intercepted_instruction(vc_insn_rep_outsb);
  guest_registers regs{};
  regs.rip = insn.address();
  regs.rcx = 5000;
  regs.rdx = 0x3f8;
  regs.rsi = address_of(data.data());
  // deliver_vc raises one exception and does not run the instruction again, so the state between
  // two parts can be seen.
  deliver_vc(regs, exit_ioio);
  EXPECT_EQ(regs.rip, insn.address());
  // 5000 - 2032. The next two deliveries take 2032 and 936.
  EXPECT_EQ(regs.rcx, 2968u);
  EXPECT_EQ(regs.rsi, address_of(data.data()) + 2032);
  EXPECT_EQ(machine().port_writes.size(), 2032u);
  deliver_vc(regs, exit_ioio);
  deliver_vc(regs, exit_ioio);
  // Only the last part steps over the instruction, 2 bytes with its prefix.
  EXPECT_EQ(regs.rip, insn.address() + 2);
  EXPECT_EQ(regs.rcx, 0u);
  EXPECT_EQ(machine().port_writes.size(), 5000u);
}

}  // namespace

namespace {

// IN keeps only the access width of the hypervisor's RAX.
TEST_F(vc_handlers, in_takes_only_the_access_width_of_the_answer) {
  struct row {
    guest_instruction insn;
    uint64_t rax_after;
  };
  // From 0x1122334455667788 each row keeps its 1, 2 or 4 lowest bytes.
  const row rows[] = {
      {intercepted_instruction(vc_insn_in_al_dx), 0x88},
      {intercepted_instruction(vc_insn_in_ax_dx), 0x7788},
      {intercepted_instruction(vc_insn_in_eax_dx), 0x55667788},
  };
  for (const row& r : rows) {
    start(0x3);
    install_boot_idt();
    // Replaces RAX in the reply whatever the port gave, so the test attaches no device.
    machine().sev.tamper_ghcb_reply = [](uint8_t* g) { ghcb_field(g, ghcb_rax) = 0x11223344'55667788; };
    guest_registers regs{};
    regs.rax = 0x1200;
    regs.rdx = 0x3f8;
    execute_intercepted(r.insn, regs, exit_ioio);
    EXPECT_EQ(regs.rax, r.rax_after);
  }
}

}  // namespace
