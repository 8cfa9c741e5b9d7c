/*
 * Checks how the CPU identity record is filled from CPUID, the x87 probe and the flags register,
 * all of them simulated. A typical test sets the simulated machine's CPUID table and registers,
 * has the global record filled, and then reads it directly or through test_cpu_feature_bit. Two
 * parameterised suites run the same checks over whole CPUID dumps and over different highest-leaf
 * values. A record that is already filled is kept by later fills, so it has to be zeroed before
 * another case can start.
 */
#include "arch/cpu_identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cpuid_dumps/cpuid_dump_file.h"
#include "simulated_machine.h"

namespace {

constexpr uint64_t cr0_em = 1u << 2, cr0_ts = 1u << 3;

class CpuIdentity : public ::testing::Test {
 protected:
  // Zeroing the record also clears its filled mark, without which the next fill would do nothing.
  // Tests that loop over cases call this again at the start of a case for the same reason.
  void SetUp() override {
    reset_simulated_machine();
    std::memset(&cpu_identity_record, 0, sizeof(cpu_identity_record));
  }
  // Takes exactly 12 bytes and does not stop at a zero, so an unfilled record gives twelve zero
  // characters and not an empty string.
  static std::string vendor() {
    return std::string(reinterpret_cast<const char*>(cpu_identity_record.vendor_text), 12);
  }
  static uint32_t word(uint32_t n) { return cpu_identity_record.feature_words[n]; }
  static void set_leaf(uint32_t leaf, cpuid_result r) { machine().cpuid_table[{leaf, 0}] = r; }
};

// What one dump must produce. The family is the base field alone, so the AMD dumps expect 0xf with
// no extended family added. ext1f_word is the word as stored in the record, not a raw CPUID
// register.
struct dump_case {
  const char* file;
  const char* vendor;
  int family, model;
  uint32_t leaf1_edx, leaf1_ecx, ext1_edx, ext1_ecx, leaf7_ecx, ext1f_word;
  bool la57;
};

class CpuIdentityFromDump : public CpuIdentity, public ::testing::WithParamInterface<dump_case> {};

TEST_P(CpuIdentityFromDump, RecordHoldsTheDumpsIdentityAndFeatureWords) {
  const dump_case& c = GetParam();
  load_cpuid_dump_file(c.file);
  fill_cpu_identity_record();

  EXPECT_EQ(cpu_identity_record.filled, 1);
  EXPECT_EQ(vendor(), c.vendor);
  EXPECT_EQ(cpu_identity_record.family, c.family);
  EXPECT_EQ(cpu_identity_record.level, c.family);
  EXPECT_EQ(cpu_identity_record.model, c.model);
  // Walks all the words and not just the six named ones, so that a leaf stored in the wrong place
  // shows up as a word that should have been 0.
  for (uint32_t n = 0; n < cpu_feature_word_count; n++) {
    uint32_t expected = n == cpu_word_leaf1_edx ? c.leaf1_edx
                        : n == cpu_word_leaf1_ecx ? c.leaf1_ecx
                        : n == cpu_word_ext1_edx  ? c.ext1_edx
                        : n == cpu_word_ext1_ecx  ? c.ext1_ecx
                        : n == cpu_word_leaf7_ecx ? c.leaf7_ecx
                        : n == cpu_word_ext1f     ? c.ext1f_word
                                                  : 0;
    EXPECT_EQ(word(n), expected) << "feature word " << n;
  }
  EXPECT_TRUE(test_cpu_feature_bit(cpu_feature_tsc));
  EXPECT_TRUE(test_cpu_feature_bit(cpu_feature_rdrand));
  // Word 16, bit 16, which is bit 16 of leaf 7's ECX: set in 0x0041069c, clear in 0x0040069c.
  EXPECT_EQ(test_cpu_feature_bit(16 * 32 + 16), c.la57);  // LA57
  EXPECT_EQ(test_cpu_feature_bit(cpu_feature_coherent_page_state), c.ext1f_word != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Dumps, CpuIdentityFromDump,
    ::testing::Values(
        dump_case{"amd_epyc_host.txt", "AuthenticAMD", 0xf, 0x1, 0x178bfbfd, 0xfffa3203, 0x2fd3fbfd, 0x004003f3,
                  0x0040069c, 0, false},
        dump_case{"amd_epyc_la57.txt", "AuthenticAMD", 0xf, 0x1, 0x178bfbfd, 0xfffa3203, 0x2fd3fbfd, 0x004003f3,
                  0x0041069c, 0x10, true},
        dump_case{"intel_skylake_sp.txt", "GenuineIntel", 6, 0x55, 0xbfebfbff, 0x7ffefbff, 0x2c100800, 0x00000121,
                  0x00000818, 0, false},
        dump_case{"intel_icelake_sp_la57.txt", "GenuineIntel", 6, 0x6a, 0xbfebfbff, 0x7ffefbff, 0x2c100800,
                  0x00000121, 0x40417f5e, 0, true}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in a parameter name, so the file
      // name is cut at its first dot.
      std::string name = info.param.file;
      return name.substr(0, name.find('.'));
    });

// Nothing here calls fill_cpu_identity_record, so the first query has to fill the record itself.
TEST_F(CpuIdentity, FeatureBitNumberSelectsWordAndBit) {
  set_leaf(0, {1, 0, 0, 0});
  set_leaf(1, {0, 0, 1u << 30, 1u << 4});  // RDRAND, TSC
  set_leaf(0x80000000, {0x8000001f, 0, 0, 0});
  set_leaf(0x8000001f, {0, 1u << 31, 0, 0});
  // A number is word * 32 + bit: 4 is word 0 bit 4, 0x9e is 4 * 32 + 30 and 0x104 is 8 * 32 + 4.
  // The neighbours on both sides must read as clear, which catches a shift that is off by one. -1
  // and the numbers from 22 * 32 on must answer false.
  const struct {
    int number;
    bool set;
  } cases[] = {{3, false},     {4, true},      {5, false},     {0x9d, false},          {0x9e, true}, {0x9f, false},
               {0x103, false}, {0x104, true},  {0x105, false}, {36, false} /* 4 + 32 */, {-1, false},
               {22 * 32, false}, {22 * 32 + 4, false}};
  for (const auto& c : cases) EXPECT_EQ(test_cpu_feature_bit(c.number), c.set) << "bit " << c.number;
}

TEST_F(CpuIdentity, WithoutTheIdFlagOnlyTheX87BitCanBeSet) {
  load_cpuid_dump_file("intel_icelake_sp_la57.txt");
  // An ID flag that cannot be changed means the processor has no CPUID. The dump is loaded all the
  // same, to show that its leaves are not consulted.
  machine().rflags_fixed_bits = rflags_id_bit;
  fill_cpu_identity_record();
  EXPECT_EQ(vendor(), std::string(12, '\0'));
  EXPECT_EQ(word(0), 1u);  // the x87 probe's bit
  for (uint32_t n = 1; n < cpu_feature_word_count; n++) EXPECT_EQ(word(n), 0u) << "feature word " << n;
  EXPECT_FALSE(test_cpu_feature_bit(cpu_feature_tsc));
  EXPECT_FALSE(test_cpu_feature_bit(cpu_feature_rdrand));
}

TEST_F(CpuIdentity, X87ProbeBitNeedsTheUnitAndIsReplacedByLeaf1) {
  // The probe's bit needs a zero status word and a control word with its low six bits set and bit
  // 12 clear. 0x037f, 0x007f and 0x003f pass; 0x137f has bit 12 set, 0x033e lacks bit 0, and a
  // status of 0x0080 is not zero.
  const struct {
    bool present;
    uint16_t status_word, control_word;
    uint32_t word0;
  } cases[] = {{false, 0, 0x037f, 0}, {true, 0, 0x037f, 1}, {true, 0, 0x007f, 1}, {true, 0, 0x003f, 1},
               {true, 0, 0x137f, 0},  {true, 0, 0x033e, 0}, {true, 0, 0x0000, 0}, {true, 0x0080, 0x037f, 0}};
  for (const auto& c : cases) {
    SetUp();
    machine().rflags_fixed_bits = rflags_id_bit;
    machine().x87_present = c.present;
    machine().x87_status_word = c.status_word;
    machine().x87_control_word = c.control_word;
    fill_cpu_identity_record();
    EXPECT_EQ(word(0), c.word0) << c.present << std::hex << " " << c.status_word << " " << c.control_word;
  }

  std::memset(&cpu_identity_record, 0, sizeof(cpu_identity_record));
  machine().rflags_fixed_bits = 0;
  machine().x87_present = true;
  set_leaf(0, {1, 0, 0, 0});
  set_leaf(1, {0, 0, 0, 0x10});  // EDX without its own x87 bit
  fill_cpu_identity_record();
  EXPECT_EQ(word(0), 0x10u);
}

TEST_F(CpuIdentity, ProbeClearsTaskSwitchedAndEmulationFirst) {
  const uint64_t cases[] = {0x80050033 | cr0_ts, 0x80050033 | cr0_em, 0x80050033 | cr0_em | cr0_ts};
  for (uint64_t cr0 : cases) {
    SetUp();
    machine().cr0 = cr0;
    fill_cpu_identity_record();
    EXPECT_EQ(machine().x87_inits, 1);
    // With EM or TS set, an x87 instruction can trap, so both bits must be gone by the time the
    // unit is initialised. The other CR0 bits have to come through unchanged.
    EXPECT_EQ(machine().cr0_at_x87_init, 0x80050033u) << std::hex << cr0;
    EXPECT_EQ(machine().cr0, 0x80050033u) << std::hex << cr0;
  }
}

TEST_F(CpuIdentity, SecondFillReadsNothing) {
  load_cpuid_dump_file("amd_epyc_host.txt");
  fill_cpu_identity_record();
  struct cpu_identity_record first = cpu_identity_record;
  // From here on a second reading would give different results: there are no leaves and no x87
  // unit, and TS is set. An unchanged record and a single x87 initialisation show that the second
  // fill returned early.
  machine().cpuid_table.clear();
  machine().x87_present = false;
  machine().cr0 |= cr0_ts;
  fill_cpu_identity_record();
  EXPECT_TRUE(test_cpu_feature_bit(cpu_feature_tsc));
  EXPECT_EQ(std::memcmp(&first, &cpu_identity_record, sizeof(first)), 0);
  EXPECT_EQ(machine().x87_inits, 1);
}

// The highest basic and extended leaf the processor reports, and which of the four leaves may then
// reach the record.
struct range_case {
  const char* name;
  uint32_t max_basic, max_extended;
  bool leaf1_read, leaf7_read, ext1_read, ext1f_read;
};

class CpuIdentityLeafRanges : public CpuIdentity, public ::testing::WithParamInterface<range_case> {};

// Every leaf answers with something non-zero; only the highest-leaf values
// decide which of them reach the record.
TEST_P(CpuIdentityLeafRanges, LeavesAreReadOnlyWithinTheReportedRange) {
  const range_case& c = GetParam();
  set_leaf(0, {c.max_basic, 0x756e6547, 0x6c65746e, 0x49656e69});
  set_leaf(1, {0x00050654, 0, 0x11, 0x22});
  set_leaf(7, {0, 0, 0x33, 0});
  set_leaf(0x80000000, {c.max_extended, 0, 0, 0});
  set_leaf(0x80000001, {0, 0, 0x44, 0x55});
  set_leaf(0x8000001f, {0, 1u << 31, 0, 0});
  fill_cpu_identity_record();

  EXPECT_EQ(vendor(), "GenuineIntel");
  EXPECT_EQ(word(cpu_word_leaf1_ecx), c.leaf1_read ? 0x11u : 0u);
  EXPECT_EQ(word(cpu_word_leaf1_edx), c.leaf1_read ? 0x22u : 1u);  // else the x87 probe's bit
  // In 0x00050654 the extended model 5 and the base model 5 join to 0x55, as the family is 6.
  EXPECT_EQ(cpu_identity_record.model, c.leaf1_read ? 0x55 : 0);
  EXPECT_EQ(word(cpu_word_leaf7_ecx), c.leaf7_read ? 0x33u : 0u);
  EXPECT_EQ(word(cpu_word_ext1_ecx), c.ext1_read ? 0x44u : 0u);
  EXPECT_EQ(word(cpu_word_ext1_edx), c.ext1_read ? 0x55u : 0u);
  // Bit 31 of leaf 0x8000001f's EBX is stored as bit 4 of this word, hence 0x10.
  EXPECT_EQ(word(cpu_word_ext1f), c.ext1f_read ? 0x10u : 0u);
}

// Leaves 1 and 0x80000001 also have an upper bound on the reported value, while leaves 7 and
// 0x8000001f have just a lower one. So a highest basic leaf of 0x10000 skips leaf 1 but still
// reads leaf 7, and 0x80010000 does the same on the extended side. 0x8000001e is one short of
// 0x8000001f, and 0x7fffffff lies below the extended range altogether.
INSTANTIATE_TEST_SUITE_P(
    Ranges, CpuIdentityLeafRanges,
    ::testing::Values(range_case{"basic0_ext0", 0, 0, false, false, false, false},
                      range_case{"basic1", 1, 0x80000000, true, false, false, false},
                      range_case{"basic6", 6, 0x80000001, true, false, true, false},
                      range_case{"basic7", 7, 0x8000001e, true, true, true, false},
                      range_case{"basic_ffff", 0xffff, 0x8000001f, true, true, true, true},
                      range_case{"basic_10000", 0x10000, 0x8000ffff, false, true, true, true},
                      range_case{"ext_above_ffff", 7, 0x80010000, true, true, false, true},
                      range_case{"ext_wrapped_low", 7, 0x7fffffff, true, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CpuIdentity, ExtendedModelCountsFromFamilySix) {
  // From family 6 on, the extended model goes above the base model: 0x000a0650 gives 0xa and 5, so
  // 0xa5. Family 5 with the same model fields stays at 5. In 0x00af0f51 the extended family 0xa is
  // ignored and the family stays 0xf.
  const struct {
    uint32_t eax;
    int family, model;
  } cases[] = {{0x000a0650, 6, 0xa5}, {0x000a0550, 5, 0x5}, {0x00a00f11, 0xf, 0x1}, {0x00af0f51, 0xf, 0xf5},
               {0x000306c3, 6, 0x3c}, {0x00000480, 4, 0x8}};
  for (const auto& c : cases) {
    SetUp();
    set_leaf(0, {1, 0, 0, 0});
    set_leaf(1, {c.eax, 0, 0, 0});
    fill_cpu_identity_record();
    EXPECT_EQ(cpu_identity_record.family, c.family) << std::hex << c.eax;
    EXPECT_EQ(cpu_identity_record.level, c.family) << std::hex << c.eax;
    EXPECT_EQ(cpu_identity_record.model, c.model) << std::hex << c.eax;
  }
}

TEST_F(CpuIdentity, SubleafReachesCpuid) {
  machine().cpuid_table[{0x21, 0}] = {1, 2, 3, 4};
  machine().cpuid_table[{0x21, 1}] = {5, 6, 7, 8};
  uint32_t a, b, c, d;
  cpuid_subleaf(0x21, 1, &a, &b, &c, &d);
  EXPECT_EQ(a, 5u);
  EXPECT_EQ(b, 6u);
  EXPECT_EQ(c, 7u);
  EXPECT_EQ(d, 8u);
  // Going back to subleaf 0 shows that the subleaf is passed on with each call and not left over
  // from the one before.
  cpuid_subleaf(0x21, 0, &a, &b, &c, &d);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(d, 4u);
}

TEST_F(CpuIdentity, RflagsToggleRestoresFlagsAndReportsChange) {
  machine().rflags = 0x246;
  EXPECT_EQ(rflags_bits_toggle(rflags_id_bit), 1);
  EXPECT_EQ(machine().rflags, 0x246u);
  machine().rflags_fixed_bits = rflags_id_bit;
  EXPECT_EQ(rflags_bits_toggle(rflags_id_bit), 0);
  // One bit that moves is enough for a result of 1, even though the ID bit in the same mask is
  // stuck. The flags end at their old value in both outcomes.
  EXPECT_EQ(rflags_bits_toggle(rflags_id_bit | 0x40000), 1);  // AC still moves
  EXPECT_EQ(machine().rflags, 0x246u);
}

}  // namespace
