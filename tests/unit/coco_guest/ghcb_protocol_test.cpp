// The GHCB MSR protocol, the GHCB page's exit call, CPUID from the
// hypervisor and the boot GHCB page's life, against the simulated
// hypervisor; and the terminations these and the page-state code send.
#include <cstring>

#include "arch/cpu_identity.h"
#include "coco/insn_decoder.h"
#include "coco/sev_ghcb.h"
#include "coco/sev_guest_state.h"
#include "coco/sev_page_state.h"
#include "coco/vc_context.h"
#include "coco_guest_support.h"
#include "decompressor/page_tables.h"

namespace {

constexpr uint64_t cbit = 1ull << 51;

// The members are public because the row lambdas reach them through a ghcb_protocol&. The class
// TEST_F derives could not use protected members through a reference to its base.
class ghcb_protocol : public ::testing::Test {
 public:
  // The table tests call this again for each row, so a row starts from a fresh SNP guest whatever
  // the one before it left in the globals. The status 0x7 has the SEV, SEV-ES and SEV-SNP bits
  // set; 0x3 would leave out SNP.
  void SetUp() override {
    reset_guest();
    simulate_sev_guest(0x7);
    guest_encryption_status = 0x7;
    negotiated_ghcb_version = 2;
    cpu_identity_record.filled = 1;
    // A feature number splits into a word (number / 32) and a bit (number % 32): feature 70 would
    // be bit 6 of word 2. The assignment replaces the whole word.
    cpu_identity_record.feature_words[cpu_feature_coherent_page_state / 32] = 1u << (cpu_feature_coherent_page_state % 32);  // no read-back of validated pages
  }
  void build_boot_tables() { build_tables_for_boot_ghcb(loader_tables, block); }
  static uint64_t ghcb_page() { return address_of(decompressor_ghcb_page); }

  host_pages pages{2};
  host_pages loader_tables{1}, block{1};
  vc_context context{};
};

// Every termination the GHCB, page-state and validation code sends, each
// reached through the code that decides it.
TEST_F(ghcb_protocol, every_termination_of_the_ghcb_and_page_state_code) {
  struct row {
    const char* cause;
    std::function<void(ghcb_protocol&)> run;
    termination expected;
  };
  // The tables come first because setting up the boot page changes its C-bit in them.
  auto register_page = [](ghcb_protocol& t) {
    t.build_boot_tables();
    ghcb_boot_page_init();
  };
  // Without a GHCB page the query goes over the MSR protocol, one register per exchange.
  auto msr_cpuid = [](ghcb_protocol&) {
    cpuid_query q{0x1, 0, 0, 0, 0, 0};
    cpuid_from_hypervisor(nullptr, nullptr, &q);
  };
  auto ghcb_cpuid = [](ghcb_protocol& t) {
    cpuid_query q{0x1, 0, 0, 0, 0, 0};
    cpuid_from_hypervisor(shared_ghcb(t.pages), &t.context, &q);
  };
  // Page 1 is the one changed, because page 0 serves as the GHCB or as the SVSM calling area in
  // other rows.
  auto make_private = [](ghcb_protocol& t) { make_page_private(t.pages.address(1)); };
  // The VMPL is set both in the machine and in the guest's own record, so the guest chooses the
  // SVSM and the machine agrees. A row calls this before it changes a page.
  auto under_svsm = [](ghcb_protocol& t) {
    machine().sev.actual_vmpl = guest_vmpl = 2;
    attach_svsm(t.pages.address(0));
    svsm_calling_area = svsm_calling_area_address = t.pages.address(0);
  };
  const row rows[] = {
      {"registration answered with another code",
       [&](ghcb_protocol& t) {
         // The reply to request 0x012 should carry code 0x013 and the same frame. Here the frame
         // is right and the code is wrong.
         machine().sev.scripted_msr_replies[0x012] = {0x014 | ghcb_page()};
         register_page(t);
       },
       {1, 0}},
      {"registration answered with another frame",
       [&](ghcb_protocol& t) {
         // Here the code is right, but adding 0x1000 names the next 4 KiB frame.
         machine().sev.scripted_msr_replies[0x012] = {0x013 | (ghcb_page() + 0x1000)};
         register_page(t);
       },
       {1, 0}},
      {"page-state change answered with another code",
       [&](ghcb_protocol& t) {
         machine().sev.scripted_msr_replies[0x014] = {0x017};
         make_private(t);
       },
       {1, 1}},
      {"page-state change with an error in bits 63:32",
       [&](ghcb_protocol& t) {
         // The reply is 0x1'00000015: the expected code 0x015 in the low bits, so the error in the
         // upper half alone has to stop the guest.
         machine().sev.scripted_msr_replies[0x014] = {0x015 | 1ull << 32};
         make_private(t);
       },
       {1, 1}},
      {"PVALIDATE fails",
       [&](ghcb_protocol& t) {
         // The pair is PVALIDATE's return code and its carry flag. This row fails by the code and
         // the next by the flag, with a return code of 0.
         machine().sev.scripted_pvalidate = {{6, false}};
         make_private(t);
       },
       {1, 2}},
      {"PVALIDATE leaves the state as it was (carry set)",
       [&](ghcb_protocol& t) {
         machine().sev.scripted_pvalidate = {{0, true}};
         make_private(t);
       },
       {1, 2}},
      {"SVSM does not take the call",
       [&](ghcb_protocol& t) {
         under_svsm(t);
         machine().sev.svsm_leaves_call_pending = true;
         make_page_private(t.pages.address(1));
       },
       {1, 2}},
      {"SVSM answers with an error",
       [&](ghcb_protocol& t) {
         under_svsm(t);
         // This result is neither busy (0x80000007) nor incomplete (0x80000000), the two answers
         // that lead to another try, so the first answer ends the guest.
         machine().sev.scripted_svsm_results = {0x80001003};
         make_page_private(t.pages.address(1));
       },
       {1, 2}},
      {"run-at-VMPL request answered with another code",
       [&](ghcb_protocol& t) {
         under_svsm(t);
         machine().sev.scripted_msr_replies[0x016] = {0x015};
         make_page_private(t.pages.address(1));
       },
       {1, 2}},
      {"run-at-VMPL request answered with an error in bits 63:32",
       [&](ghcb_protocol& t) {
         under_svsm(t);
         machine().sev.scripted_msr_replies[0x016] = {0x017 | 1ull << 32};
         make_page_private(t.pages.address(1));
       },
       {1, 2}},
      {"hypervisor error on the GHCB run-at-VMPL request",
       [&](ghcb_protocol& t) {
         // The GHCB needs a page of its own, as page 0 is the calling area. With ghcb_page_pointer
         // set, the run request goes through that page instead of the MSR.
         host_pages ghcb{1};
         ghcb_page_pointer = shared_ghcb(ghcb);
         under_svsm(t);
         machine().sev.tamper_ghcb_reply = [](uint8_t* g) { ghcb_field(g, ghcb_sw_exitinfo1) = 2; };
         make_page_private(t.pages.address(1));
       },
       {1, 2}},
      {"hypervisor asks for a #PF during the SVSM call",
       [&](ghcb_protocol& t) {
         host_pages ghcb{1};
         ghcb_page_pointer = shared_ghcb(ghcb);
         under_svsm(t);
         machine().sev.tamper_ghcb_reply = [](uint8_t* g) {
           ghcb_field(g, ghcb_sw_exitinfo1) = 1;
           // Vector 14 marked as a valid exception. A #PF is not passed on, so this ends in a
           // termination, whereas #GP or #UD would be handed back as an exception.
           ghcb_field(g, ghcb_sw_exitinfo2) = 0x80000b0e;
         };
         make_page_private(t.pages.address(1));
       },
       {1, 2}},
      {"MSR CPUID answered with another code",
       [&](ghcb_protocol& t) {
         // The first register is answered properly with 0x005 and the second is not, so the
         // failure comes in the middle of the sequence.
         machine().sev.scripted_msr_replies[0x004] = {0x005, 0x006};
         msr_cpuid(t);
       },
       {1, 5}},
      {"MSR CPUID of a subleaf",
       [](ghcb_protocol&) {
         // The MSR request has room for a leaf and a register number but not for a subleaf, so
         // leaf 7 subleaf 1 is refused before any exchange.
         cpuid_query q{0x7, 1, 0, 0, 0, 0};
         cpuid_from_hypervisor(nullptr, nullptr, &q);
       },
       {1, 5}},
      {"GHCB CPUID with a hypervisor error",
       [&](ghcb_protocol& t) {
         machine().sev.tamper_ghcb_reply = [](uint8_t* g) { ghcb_field(g, ghcb_sw_exitinfo1) = 2; };
         ghcb_cpuid(t);
       },
       {1, 5}},
      {"GHCB CPUID answer without RBX marked valid",
       [&](ghcb_protocol& t) {
         // The bitmap has one bit for each 8-byte field: byte offset / 64, bit offset / 8 % 8. A
         // field at offset 0x208 would have bit 1 of byte 8.
         machine().sev.tamper_ghcb_reply = [](uint8_t* g) { g[ghcb_valid_bitmap + ghcb_rbx / 64] &= ~(1u << (ghcb_rbx / 8 % 8)); };
         ghcb_cpuid(t);
       },
       {1, 5}},
      {"GHCB CPUID answer without RDX marked valid, though an earlier answer marked it",
       [&](ghcb_protocol& t) {
         // ghcb_cpuid calls shared_ghcb again and gets the same page with its contents kept, so
         // the mark set here is still there when the request begins.
         uint8_t* g = shared_ghcb(t.pages);
         ghcb_mark_valid(g, ghcb_rdx);
         machine().sev.tamper_ghcb_reply = [](uint8_t* page) {
           page[ghcb_valid_bitmap + ghcb_rdx / 64] &= ~(1u << (ghcb_rdx / 8 % 8));
         };
         ghcb_cpuid(t);
       },
       {1, 5}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.cause);
    SetUp();
    std::vector<termination> got = terminations_of([&] { r.run(*this); });
    EXPECT_EQ(got, std::vector<termination>{r.expected});
    // The code 0x100 fills the low bits, the reason set starts at bit 12 and the reason code at
    // bit 16. For {1, 5} that makes 0x51100.
    const uint64_t request = 0x100 | uint64_t{r.expected.set} << 12 | uint64_t{r.expected.code} << 16;
    // An assertion, because back() on an empty vector is undefined.
    ASSERT_FALSE(machine().vmgexits.empty());
    EXPECT_EQ(machine().vmgexits.back(), request) << "sent once, through the MSR";
  }
}

TEST_F(ghcb_protocol, exit_call_results_and_requested_exceptions) {
  struct row {
    uint64_t info1, info2;
    int result;
    uint64_t vector, error_code;  // after the call; 99 and 77 when untouched
  };
  // The low half of info1 is 0 for success and 1 for a requested exception. Then info2 holds the
  // vector in bits 7:0, the type in bits 10:8 (3 for an exception), bit 11 when an error code
  // comes along, bit 31 for valid, and the error code in the upper half. So 0x80000b0d is vector
  // 13, type 3, with error code 0. The call returns 0 to go on, 4 when the context holds an
  // exception to raise, and 2 for an error.
  const row rows[] = {
      {0, 0, 0, 99, 77},
      {0x100000000, 0, 0, 99, 77},                   // only the low half counts
      {1, 0x80000b0d, 4, 13, 0},                     // #GP with error code 0
      {1, 0x12345678'80000b0d, 4, 13, 0x12345678},   // #GP with its error code
      {1, 0x55'80000306, 4, 6, 77},                  // #UD without an error code
      {1, 0x80000b0e, 2, 99, 77},                    // #PF is not forwarded
      {1, 0x00000b0d, 2, 99, 77},                    // not marked valid
      {1, 0x80000a0d, 2, 99, 77},                    // type 2 (NMI), not an exception
      {1, 0, 2, 99, 77},
      {2, 0, 2, 99, 77},
      {3, 0x80000b0d, 2, 99, 77},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.info1 << " " << r.info2);
    SetUp();
    uint8_t* ghcb = shared_ghcb(pages);
    ghcb[ghcb_protocol_version] = 7;  // the call writes the header itself
    ghcb[ghcb_usage] = 1;
    machine().sev.tamper_ghcb_reply = [&](uint8_t* g) {
      ghcb_field(g, ghcb_sw_exitinfo1) = r.info1;
      ghcb_field(g, ghcb_sw_exitinfo2) = r.info2;
    };
    ghcb_field(ghcb, ghcb_rax) = 0x41;
    context.fault_vector = 99;
    context.fault_error_code = 77;
    // An OUT of one byte: the hypervisor checks the request it is handed.
    ghcb_mark_valid(ghcb, ghcb_rax);
    // Exit code 0x7b is port I/O. Its first argument is 0x03f80010: port 0x3f8 in bits 31:16, bit
    // 4 for a one-byte operand, and bit 0 clear for OUT.
    EXPECT_EQ(ghcb_exit_call(ghcb, &context, 0x7b, 0x3f8 << 16 | 0x10, 0), r.result);
    EXPECT_EQ(machine().sev.ghcb_exit_codes, std::vector<uint64_t>{0x7b});
    // The exit was made with the page's address in the MSR, not with an MSR protocol request.
    EXPECT_EQ(machine().vmgexits, std::vector<uint64_t>{address_of(ghcb)});
    EXPECT_EQ(context.fault_vector, r.vector);
    EXPECT_EQ(context.fault_error_code, r.error_code);
  }
}

TEST_F(ghcb_protocol, msr_cpuid_asks_register_by_register) {
  machine().sev.hypervisor_cpuid[{0x7, 0}] = {0x11, 0x22, 0x33, 0x44};
  cpuid_query q{0x7, 1, 0, 0, 0, 0};
  EXPECT_EQ(ghcb_msr_cpuid(&q), -22);
  EXPECT_EQ(machine().sev.msr_protocol_requests, 0) << "no exchange for a subleaf";
  q = {0x7, 0, 0, 0, 0, 0};
  EXPECT_EQ(ghcb_msr_cpuid(&q), 0);
  // A request holds the leaf in bits 63:32, the register number in bits 31:30 and code 0x004 at
  // the bottom. EAX to EDX are 0 to 3, so EBX adds 0x40000000 and EDX 0xc0000000.
  EXPECT_EQ(machine().vmgexits, (std::vector<uint64_t>{0x7'00000004, 0x7'40000004, 0x7'80000004, 0x7'c0000004}));
  EXPECT_EQ((std::vector<uint32_t>{q.eax, q.ebx, q.ecx, q.edx}), (std::vector<uint32_t>{0x11, 0x22, 0x33, 0x44}));
  // A leaf without subleaves ignores the subfunction; a wrong reply code on
  // the third register keeps what came before.
  machine().sev.hypervisor_cpuid[{0x80000008, 0}] = {1, 2, 3, 4};
  // A reply carries the register's value in its upper half. The third has code 0x007 instead of
  // 0x005, so ECX is not stored, EDX is not asked for and the call returns -5.
  machine().sev.scripted_msr_replies[0x004] = {0x1'00000005, 0x2'00000005, 0x3'00000007};
  q = {0x80000008, 5, 0, 0, 0, 0};
  EXPECT_EQ(ghcb_msr_cpuid(&q), -5);
  EXPECT_EQ((std::vector<uint32_t>{q.eax, q.ebx, q.ecx, q.edx}), (std::vector<uint32_t>{1, 2, 0, 0}));
}

TEST_F(ghcb_protocol, ghcb_cpuid_passes_the_query_and_xcr0_and_keeps_low_halves) {
  struct row {
    uint64_t cr4;
    uint64_t xcr0;
  };
  // Bit 18 of CR4 is OSXSAVE. With it set the guest's real XCR0, 0x7, is sent; with it clear XCR0
  // cannot be read, and 1 is sent in its place.
  for (row r : {row{0x20, 1}, row{0x20 | 1u << 18, 0x7}}) {
    SetUp();
    machine().cr4 = r.cr4;
    machine().sev.xcr0 = 0x7;
    machine().sev.hypervisor_cpuid[{0xd, 1}] = {0xa, 0xb, 0xc, 0xd};
    uint64_t seen_rax = 0, seen_rcx = 0, seen_xcr0 = 0;
    machine().sev.tamper_ghcb_reply = [&](uint8_t* g) {
      seen_xcr0 = ghcb_field(g, ghcb_xcr0);
      ghcb_field(g, ghcb_rax) |= 0xdead0000'00000000;  // only the low halves are answers
    };
    uint8_t* ghcb = shared_ghcb(pages);
    std::memset(ghcb + ghcb_valid_bitmap, 0xff, 16);  // left over from an earlier request
    cpuid_query q{0xd, 1, 0, 0, 0, 0};
    cpuid_from_hypervisor(ghcb, &context, &q);
    seen_rax = ghcb_field(ghcb, ghcb_rax);
    seen_rcx = ghcb_field(ghcb, ghcb_rcx);
    EXPECT_EQ(seen_xcr0, r.xcr0);
    // The upper half planted in the page is still there after the call, while q.eax below is plain
    // 0xa, so the cut to 32 bits happens as the answer is copied out.
    EXPECT_EQ(seen_rax, 0xdead0000'0000000aull);
    EXPECT_EQ(seen_rcx, 0xcu);
    EXPECT_EQ((std::vector<uint32_t>{q.eax, q.ebx, q.ecx, q.edx}), (std::vector<uint32_t>{0xa, 0xb, 0xc, 0xd}));
    EXPECT_EQ(machine().sev.ghcb_exit_codes, std::vector<uint64_t>{0x72});
  }
}

// The boot GHCB page from first use to the hand-off: shared, registered and
// usable by the decoder, then private, validated and unmapped again.
TEST_F(ghcb_protocol, boot_page_life_on_snp) {
  build_boot_tables();
  cpu_identity_record.feature_words[cpu_word_leaf1_ecx] = 1u << 30;  // RDRAND
  // A leftover byte, to show that setting up the page clears it.
  decompressor_ghcb_page[100] = 0x5a;
  ASSERT_TRUE(ghcb_boot_page_init());
  EXPECT_EQ(ghcb_page_pointer, decompressor_ghcb_page);
  EXPECT_EQ(decompressor_ghcb_page[100], 0);
  EXPECT_NE(escape_table_index[1][0], nullptr) << "the decoder's tables are filled";
  EXPECT_EQ(machine().sev.registered_ghcb_frame, ghcb_page() >> 12);
  EXPECT_EQ(translate(ident_top_table, ghcb_page()).entry & cbit, 0u);
  // The validation is given up while the page still belongs to the guest, since PVALIDATE works on
  // guest-assigned pages. The release below goes the other way round.
  EXPECT_EQ(machine().sev.memory_events, (std::vector<memory_event>{{memory_event::rescinded, ghcb_page()},
                                                                     {memory_event::made_shared, ghcb_page()}}));
  // The hypervisor takes requests through it.
  cpuid_query q{0x80000000, 0, 0, 0, 0, 0};
  cpuid_from_hypervisor(ghcb_page_pointer, &context, &q);
  // Leaf 0x80000000 answers with the highest extended leaf.
  EXPECT_EQ(q.eax, 0x8000001fu);

  // Emptied so that the next comparison sees the events of the release alone.
  machine().sev.memory_events.clear();
  ghcb_boot_page_release();
  EXPECT_EQ(ghcb_page_pointer, nullptr);
  EXPECT_EQ(machine().sev.memory_events, (std::vector<memory_event>{{memory_event::made_private, ghcb_page()},
                                                                     {memory_event::validated, ghcb_page()}}));
  EXPECT_TRUE(machine().sev.page(ghcb_page()).assigned && machine().sev.page(ghcb_page()).validated);
  translation t = translate(ident_top_table, ghcb_page());
  EXPECT_FALSE(t.mapped());
  // The entry is no longer present but has its C-bit back, so the page is encrypted again as well
  // as unmapped.
  EXPECT_EQ(t.entry & cbit, cbit);
}

TEST_F(ghcb_protocol, boot_page_on_sev_es_is_not_registered) {
  // The fixture has already set up an SNP guest, so the state is reset before SEV-ES is simulated
  // with the SNP bit clear.
  reset_guest();
  simulate_sev_guest(0x3);
  guest_encryption_status = 0x3;
  negotiated_ghcb_version = 2;
  build_boot_tables();
  ASSERT_TRUE(ghcb_boot_page_init());
  EXPECT_EQ(machine().sev.msr_protocol_requests, 0);
  EXPECT_TRUE(machine().sev.memory_events.empty());
  // Registration and page-state changes belong to SNP, but the hypervisor can read the page only
  // without encryption, so the C-bit has to go here too.
  EXPECT_EQ(translate(ident_top_table, ghcb_page()).entry & cbit, 0u);
}

}  // namespace
