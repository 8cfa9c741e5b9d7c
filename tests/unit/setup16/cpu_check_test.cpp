// The CPU check against simulated processors.
#include <gtest/gtest.h>
#include <string.h>

#include "setup16/rm_cpu.h"
#include "simulated_pc.h"

namespace {

// Bits 0, 5, 6, 8, 15, 24, 25 and 26 of leaf 1 EDX. The tests clear single bits from this mask to
// make one feature missing, for example bit 8 for cx8 or bit 26 for sse2.
constexpr uint32_t required_edx = 0x07008161;
constexpr uint32_t lm = 1u << 29;

// CPUID spreads the twelve vendor characters over EBX, EDX, ECX in that order, so the second group
// goes to EDX and not ECX. The string must have at least twelve characters; its terminator is not
// copied.
cpuid_registers vendor_leaf(const char* vendor, uint32_t highest) {
  cpuid_registers r{highest, 0, 0, 0};
  memcpy(&r.ebx, vendor, 4);
  memcpy(&r.edx, vendor + 4, 4);
  memcpy(&r.ecx, vendor + 8, 4);
  return r;
}

// A processor with CPUID: vendor, family/model, leaf 1 EDX and leaf
// 0x80000001 EDX.
void processor(simulated_pc& pc, const char* vendor, uint32_t family, uint32_t model, uint32_t edx,
               uint32_t extended_edx) {
  pc.cpuid_leaves[0] = vendor_leaf(vendor, 7);
  // The model is split: low nibble to bits 4-7, high part to bits 16-19. Family 6, model 0x55
  // gives 0x50650. The family has no extended field here, so it must stay at 15 or below.
  pc.cpuid_leaves[1] = {(family << 8) | ((model & 0xf) << 4) | ((model >> 4) << 16), 0, 0, edx};
  pc.cpuid_leaves[0x80000000] = {0x80000008, 0, 0, 0};
  pc.cpuid_leaves[0x80000001] = {0, 0, 0, extended_edx};
}

TEST(cpu_check, a_processor_with_every_required_feature_passes_at_level_64) {
  simulated_pc pc;
  processor(pc, "GenuineIntel", 6, 0x55, required_edx, lm);
  EXPECT_EQ(rm_cpu_acceptance(), 0);
  EXPECT_EQ(setup_cpu_level, 64u);
  EXPECT_EQ(setup_cpu.model, 0x55u);
  EXPECT_EQ(pc.screen, "");
}

TEST(cpu_check, processors_below_level_64_print_the_level_message_only) {
  const struct {
    const char* name;
    bool cpuid, ac;
    uint32_t family;
    const char* detected;
  } cases[] = {
      {"386: no AC flag, no CPUID", false, false, 0, "i386"},
      {"486 without CPUID", false, true, 0, "i486"},
      {"Pentium", true, true, 5, "i586"},
      {"family 15 without long mode", true, true, 15, "i686"},
  };
  for (const auto& c : cases) {
    simulated_pc pc;
    pc.has_cpuid = c.cpuid;
    pc.has_ac_flag = c.ac;
    // The feature words are zero as well, yet the exact screen comparison allows only the level
    // message: a list of missing features after it would fail the case.
    if (c.cpuid) processor(pc, "GenuineIntel", c.family, 1, 0, 0);  // nothing present
    EXPECT_EQ(rm_cpu_acceptance(), -1) << c.name;
    EXPECT_EQ(pc.screen, std::string("This kernel requires an x86-64 CPU, but only detected an ") + c.detected +
                             " CPU.\r\n")
        << c.name;
  }
}

TEST(cpu_check, missing_features_are_named_in_ascending_order_or_numbered) {
  simulated_pc pc;
  // Long mode, but no sse2 and no cx8; required word 0 bit 3 has no name.
  processor(pc, "GenuineIntel", 6, 0x55, required_edx & ~((1u << 26) | (1u << 8)), lm);
  EXPECT_EQ(rm_cpu_acceptance(), -1);
  // Ascending means by bit number, cx8 (8) before sse2 (26), and each name is followed by a space,
  // including the last one before the line end.
  EXPECT_EQ(pc.screen, "This kernel requires the following features not present on the CPU:\r\ncx8 sse2 \r\n");
}

TEST(cpu_check, amd_with_sse_switched_off_passes_after_the_work_around) {
  simulated_pc pc;
  processor(pc, "AuthenticAMD", 15, 0x6b, required_edx & ~(3u << 25), lm);
  // Bit 15 is clear in 0x12345678, so finding exactly that value at the end proves that the
  // work-around cleared this one bit and kept the others.
  pc.msrs[0xc0010015] = 0x12345678 | (1u << 15);
  // The SSE bits appear in leaf 1 only once the MSR is written with bit 15 clear, so the check
  // passes only if it reads CPUID again after the write.
  pc.msr_written = [&pc](uint32_t msr, uint64_t value) {
    if (msr == 0xc0010015 && !(value & (1u << 15))) pc.cpuid_leaves[1].edx |= 3u << 25;
  };
  EXPECT_EQ(rm_cpu_acceptance(), 0) << pc.screen;
  EXPECT_EQ(setup_cpu_level, 64u);
  EXPECT_EQ(pc.msrs[0xc0010015], 0x12345678u);
}

TEST(cpu_check, work_arounds_only_for_their_vendor_and_condition) {
  const struct {
    const char* name;
    const char* vendor;
    uint32_t model;
    uint32_t missing_edx;
    bool msr_touched;
  } cases[] = {
      {"AMD missing cmov: no MSR", "AuthenticAMD", 0x6b, 1u << 15, false},
      {"Centaur missing cx8, model 9", "CentaurHauls", 9, 1u << 8, true},
      {"Centaur missing cx8, model 5", "CentaurHauls", 5, 1u << 8, false},
      {"Transmeta, anything", "GenuineTMx86", 4, 1u << 15, true},
      {"Intel missing pae at level 64: nothing", "GenuineIntel", 13, 1u << 6, false},
  };
  for (const auto& c : cases) {
    simulated_pc pc;
    processor(pc, c.vendor, 6, c.model, required_edx & ~c.missing_edx, lm);
    pc.write_command_line(0x20000, "");
    bool touched = false;
    // This hook records the write but leaves the CPUID leaves as they are. Transmeta's case is
    // therefore still refused after its MSR write, while Centaur's must pass although leaf 1 goes
    // on lacking cx8.
    pc.msr_written = [&](uint32_t, uint64_t) { touched = true; };
    int verdict = rm_cpu_acceptance();
    EXPECT_EQ(touched, c.msr_touched) << c.name;
    bool centaur_fixed = c.msr_touched && !strcmp(c.vendor, "CentaurHauls");
    EXPECT_EQ(verdict, centaur_fixed ? 0 : -1) << c.name;
    // The search is case-sensitive, so a lower-case name in the list of missing features does not
    // count as a match.
    EXPECT_EQ(pc.screen.find("PAE"), std::string::npos) << c.name << ": the forcepae branch needs level 6";
  }
}

TEST(cpu_check, x87_found_by_its_status_and_control_words) {
  const struct {
    uint32_t status_and_control;
    bool fpu;
  } cases[] = {{0x037f0000, true}, {0x037f0001, false}, {0xffffffff, false}, {0x137f0000, false}};
  for (const auto& c : cases) {
    simulated_pc pc;
    // Without CPUID, bit 0 of the first feature word can come only from the x87 probe.
    pc.has_cpuid = false;
    pc.cr0 = 0x1c;  // TS and EM set
    pc.fpu_status_and_control = c.status_and_control;
    rm_cpu_level_and_features(nullptr, nullptr, nullptr);
    EXPECT_EQ(setup_cpu.words[0] & 1, c.fpu ? 1u : 0u) << std::hex << c.status_and_control;
    // 0x1c without TS (8) and EM (4) is 0x10. Both bits must be cleared whether or not an x87 is
    // found, and bit 4 must survive.
    EXPECT_EQ(pc.cr0, 0x10u);
  }
}

}  // namespace
