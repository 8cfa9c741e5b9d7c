// CPUID from the copied SNP CPUID table: lookup, range rules and the fixups
// that come from the hypervisor or the guest's own registers.
#include <cstring>

#include "coco/sev_guest_state.h"
#include "coco/snp_cpuid_table.h"
#include "coco/vc_context.h"
#include "coco_guest_support.h"

namespace {

// Checks what cpuid_from_snp_table returns for leaves that are in, missing from or outside a table
// written straight into cpuid_page_copy. A test fills the page and the range limits, scripts the
// simulated hypervisor and registers through machine(), then sends queries through ask(), which
// hands back the result code with all four registers. The page, the limits and the machine are
// globals, so SetUp() resets the guest before each test and the leaf 0xd test repeats it for each
// row.
struct entry {
  uint32_t function, subfunction;
  uint32_t eax, ebx, ecx, edx;
  // Last and with defaults, so that rows may leave them out. They say which XCR0 and XSS a leaf
  // 0xd size entry was made for: with XCR0 1 in force, an entry for 3 matches and one for 7 does
  // not.
  uint64_t xcr0_in = 1, xss_in = 0;
};

class snp_cpuid : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_guest();
    simulate_sev_guest(0x7);
    negotiated_ghcb_version = 2;
    machine().cr4 = 0x20;
  }
  void table(std::initializer_list<entry> entries, uint32_t std_max, uint32_t ext_max = 0, uint32_t hyp_max = 0) {
    std::memset(&cpuid_page_copy, 0, sizeof(cpuid_page_copy));
    for (const entry& e : entries) {
      cpuid_table_entry& t = cpuid_page_copy.entries[cpuid_page_copy.count++];
      t = {e.function, e.subfunction, e.xcr0_in, e.xss_in, e.eax, e.ebx, e.ecx, e.edx, 0};
    }
    snp_cpuid_std_max = std_max;
    snp_cpuid_ext_max = ext_max;
    snp_cpuid_hyp_max = hyp_max;
  }
  // The answer, or the result when it is not 0.
  struct answer {
    int result;
    uint32_t eax, ebx, ecx, edx;
    bool operator==(const answer&) const = default;
  };
  answer ask(uint32_t function, uint32_t subfunction, uint8_t* ghcb = nullptr) {
    // A register the lookup leaves alone still reads 0xee, which tells it apart from one that was
    // answered with 0.
    cpuid_query q{function, subfunction, 0xee, 0xee, 0xee, 0xee};
    // Without a page the lookup gets no context either and reaches the hypervisor by the MSR
    // protocol.
    int result = cpuid_from_snp_table(ghcb, ghcb ? &context : nullptr, &q);
    return {result, q.eax, q.ebx, q.ecx, q.edx};
  }
  vc_context context{};
};

TEST_F(snp_cpuid, without_a_table_every_query_is_left_to_the_hypervisor) {
  for (uint32_t f : {0x0u, 0x1u, 0xdu, 0x80000000u, 0x8000001eu})
    EXPECT_EQ(ask(f, 0), (answer{-95, 0xee, 0xee, 0xee, 0xee})) << f;
  EXPECT_EQ(machine().sev.msr_protocol_requests, 0);
}

// Lookup and range rules for leaves without fixups: no exchange with the
// hypervisor in any row.
TEST_F(snp_cpuid, lookup_and_ranges) {
  table({{0x0, 0, 0xd, 1, 2, 3},
         {0x4, 0, 0x41, 0, 0, 0},
         {0x4, 1, 0x42, 0, 0, 0},
         {0x6, 3, 0x61, 0x62, 0x63, 0x64},  // leaf 6 ignores the subleaf
         {0x6, 0, 0x71, 0, 0, 0},           // a later duplicate loses
         {0x40000000, 0, 0x40000001, 0, 0, 0},
         {0x80000000, 0, 0x80000008, 0, 0, 0}},
        0xd, 0x80000008, 0x40000001);
  struct row {
    uint32_t function, subfunction;
    answer expected;
  };
  // A leaf in range but without an entry (0x40000001) and one beyond its range (0x40000002) both
  // give zeros with result 0, so a caller can't tell them apart and sees no failure in either.
  const row rows[] = {
      {0x0, 0, {0, 0xd, 1, 2, 3}},
      {0x4, 1, {0, 0x42, 0, 0, 0}},
      {0x4, 2, {0, 0, 0, 0, 0}},  // not found, within the standard range, no fixup for leaf 4
      {0x6, 9, {0, 0x61, 0x62, 0x63, 0x64}},
      {0x15, 0, {0, 0, 0, 0, 0}},  // beyond the standard range
      {0x40000001, 0, {0, 0, 0, 0, 0}},
      {0x40000002, 0, {0, 0, 0, 0, 0}},
      {0x80000008, 0, {0, 0, 0, 0, 0}},
      {0x80000009, 0, {0, 0, 0, 0, 0}},
      {0x8000001e, 0, {0, 0, 0, 0, 0}},  // beyond the extended range: no fixup either
      {0xffffffff, 0, {0, 0, 0, 0, 0}},
  };
  for (const row& r : rows) EXPECT_EQ(ask(r.function, r.subfunction), r.expected) << std::hex << r.function;
  EXPECT_EQ(machine().sev.msr_protocol_requests, 0);
}

TEST_F(snp_cpuid, fixups_from_the_hypervisor) {
  // The answers carry more than the fixups take. For leaf 1 only the top byte of EBX and bit 9 of
  // EDX pass: 0x07ffffff over the table's 0x00ff0800 gives 0x07ff0800, and EAX 0x1111 is dropped.
  // For leaf 0x8000001e EAX is replaced and the low bytes of EBX and ECX are merged, so 0x5500
  // with 0xffff1234 gives 0x5534.
  machine().sev.hypervisor_cpuid[{0x1, 0}] = {0x1111, 0x07ffffff, 0xffffffff, 0x200};
  machine().sev.hypervisor_cpuid[{0xb, 0}] = {0, 0, 0, 0x2a};
  machine().sev.hypervisor_cpuid[{0x8000001e, 0}] = {0xabcd, 0xffff1234, 0xffff0456, 0x99};
  table({{0x1, 0, 0x800f12, 0x00ff0800, 1u << 27 | 1, 0xffff0000},
         {0xb, 1, 1, 2, 3, 4},
         {0x8000001e, 0, 5, 0x5500, 0x6600, 7}},
        0xd, 0x8000001f);
  struct row {
    const char* what;
    uint32_t function, subfunction;
    answer expected;
  };
  const row rows[] = {
      // APIC ID and on-chip APIC from the hypervisor; OSXSAVE kept although CR4 has it clear.
      {"leaf 1", 0x1, 0, {0, 0x800f12, 0x07ff0800, 1u << 27 | 1, 0xffff0200}},
      // The x2APIC ID from subleaf 0, also for subleaf 1 over the MSR protocol.
      {"leaf 0xb", 0xb, 1, {0, 1, 2, 3, 0x2a}},
      {"leaf 0xb not in the table", 0xb, 0, {0, 0, 0, 0, 0x2a}},
      {"leaf 0x8000001e", 0x8000001e, 0, {0, 0xabcd, 0x5534, 0x6656, 7}},
  };
  for (const row& r : rows) EXPECT_EQ(ask(r.function, r.subfunction), r.expected) << r.what;
  // Not in the table but within the extended range: only the hypervisor's fields.
  table({}, 0, 0x8000001e);
  cpuid_page_copy.count = 1;  // a table, whose one entry names leaf 0
  EXPECT_EQ(ask(0x8000001e, 0), (answer{0, 0xabcd, 0x34, 0x56, 0}));
  // Through the GHCB page the same answers come.
  table({{0x1, 0, 0x800f12, 0x00ff0800, 1, 0}}, 0xd);
  host_pages page{1};
  // With CR4.OSXSAVE set the fixup adds ECX bit 27 to the table's 1. It works in one direction
  // only: the leaf 1 row above kept the table's bit with CR4 clear.
  machine().cr4 |= 1u << 18;
  EXPECT_EQ(ask(0x1, 0, shared_ghcb(page)), (answer{0, 0x800f12, 0x07ff0800, 1u << 27 | 1, 0x200}));
  EXPECT_EQ(machine().sev.ghcb_exit_codes, std::vector<uint64_t>{0x72});
}

TEST_F(snp_cpuid, ospke_follows_cr4_for_every_subleaf) {
  // The table's own ECX bit 4 does not count: subleaf 0 has it and loses it with CR4.PKE clear,
  // subleaf 1 lacks it and gains it with PKE set.
  table({{0x7, 0, 0, 0, 0x10, 0}, {0x7, 1, 0, 0, 0x0, 0}}, 0xd);
  EXPECT_EQ(ask(0x7, 0).ecx, 0u) << "CR4.PKE clear";
  machine().cr4 |= 1u << 22;
  EXPECT_EQ(ask(0x7, 0).ecx, 0x10u);
  EXPECT_EQ(ask(0x7, 1).ecx, 0x10u);
}

TEST_F(snp_cpuid, xsave_area_sizes) {
  const uint64_t osxsave = 1u << 18;
  struct row {
    const char* what;
    uint64_t cr4, xcr0, xss;
    std::vector<entry> entries;
    uint32_t subfunction;
    answer expected;
  };
  const entry sub0{0xd, 0, 0x7, 0x1111, 0, 0};
  const entry sub1_xsavec{0xd, 1, 0x2, 0x2222, 0, 0};
  const entry sub1_xsaves{0xd, 1, 0xa, 0x2222, 0, 0};
  // A component entry holds its size in EAX and its offset in EBX; the first 0x240 bytes are
  // always there. The standard form takes the largest offset plus size: 1664 + 1024 = 2688. The
  // compacted form adds sizes to the base: 576 + 256 = 832 = 0x340, and 16 more for the XSS
  // component give 0x350.
  const row rows[] = {
      {"XSAVEC, component 2", osxsave, 7, 0, {sub1_xsavec, {0xd, 2, 256, 576, 0, 0}}, 1, {0, 0x2, 0x340, 0, 0}},
      {"standard: offset plus size", osxsave, 7, 0, {sub0, {0xd, 2, 256, 576, 0, 0}}, 0, {0, 0x7, 0x340, 0, 0}},
      {"standard: the largest end wins", osxsave, 0xe7, 0,
       {sub0, {0xd, 2, 256, 576, 0, 0}, {0xd, 5, 64, 1088, 0, 0}, {0xd, 6, 512, 1152, 0, 0}, {0xd, 7, 1024, 1664, 0, 0}},
       0, {0, 0x7, 2688, 0, 0}},
      {"compacted: sizes add up, a repeated component counts once", osxsave, 0x7, 0,
       {sub1_xsavec, {0xd, 2, 256, 576, 0, 0}, {0xd, 2, 999, 0, 0, 0}}, 1, {0, 0x2, 0x340, 0, 0}},
      {"XSAVES adds IA32_XSS", osxsave, 0x7, 0x100,
       {sub1_xsaves, {0xd, 2, 256, 576, 0, 0}, {0xd, 8, 16, 0, 0, 0}}, 1, {0, 0xa, 0x350, 0, 0}},
      {"OSXSAVE clear: x87 only", 0, 7, 0, {sub0, {0xd, 2, 256, 576, 0, 0}}, 0, {0, 0x7, 0x240, 0, 0}},
      {"an enabled component without an entry", osxsave, 7, 0, {sub0}, 0, {-22, 0x7, 0x1111, 0, 0}},
      {"subleaf 1 without XSAVEC or XSAVES", osxsave, 7, 0, {{0xd, 1, 0x1, 0x2222, 0, 0}, {0xd, 2, 256, 576, 0, 0}}, 1,
       {-22, 0x1, 0x2222, 0, 0}},
      {"a size entry for another XCR0 does not match", osxsave, 1, 0, {{0xd, 0, 0x7, 0x1111, 0, 0, 7}}, 0,
       {0, 0, 0x240, 0, 0}},
      {"a size entry for XCR0 3 matches", osxsave, 1, 0, {{0xd, 0, 0x7, 0x1111, 0, 0, 3}}, 0, {0, 0x7, 0x240, 0, 0}},
      {"a size entry for a nonzero XSS does not match", osxsave, 1, 0, {{0xd, 0, 0x7, 0x1111, 0, 0, 1, 0x100}}, 0,
       {0, 0, 0x240, 0, 0}},
      {"other subleaves unchanged", osxsave, 7, 0, {{0xd, 2, 256, 576, 0, 0}}, 2, {0, 256, 576, 0, 0}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    machine().cr4 = 0x20 | r.cr4;
    machine().sev.xcr0 = static_cast<uint32_t>(r.xcr0);
    machine().msrs[0xda0] = r.xss;
    std::memset(&cpuid_page_copy, 0, sizeof(cpuid_page_copy));
    for (const entry& e : r.entries)
      cpuid_page_copy.entries[cpuid_page_copy.count++] = {e.function, e.subfunction, e.xcr0_in, e.xss_in,
                                                          e.eax, e.ebx, e.ecx, e.edx, 0};
    // Leaf 0xd has to lie within the standard range, or a missing entry would give plain zeros and
    // no computed size.
    snp_cpuid_std_max = 0xd;
    EXPECT_EQ(ask(0xd, r.subfunction), r.expected);
  }
}

}  // namespace
