/*
 * Fills one global CPU record and answers feature-bit queries from it. The x87 probe runs first,
 * then CPUID if the ID flag in RFLAGS can be toggled, and leaves 1, 7 and the extended ones only
 * as far as the reported maximum reaches. Whatever is not read stays as it was, so a processor
 * without CPUID can still report an x87 unit.
 */
#include "arch/cpu_identity.h"

#include "arch/machine.h"

namespace {
constexpr uint64_t cr0_emulation = 1u << 2;
constexpr uint64_t cr0_task_switched = 1u << 3;

// Same numbering as test_cpu_feature_bit: 0x104 is 260, so word 260 / 32 = 8 and bit 260 % 32 = 4.
void set_feature_bit(int number) {
  cpu_identity_record.feature_words[number / 32] |= 1u << (number % 32);
}

// FNINIT would fault with EM or TS set, so both go first. An x87 unit leaves
// a clear status word and the control word's reset value behind.
void probe_x87() {
  uint64_t cr0 = machine_read_cr0();
  if (cr0 & (cr0_emulation | cr0_task_switched))
    machine_write_cr0(cr0 & ~(cr0_emulation | cr0_task_switched));
  // Both words start as 0xffff, so an absent unit, which stores nothing, fails the test below. A
  // present one leaves control word 0x037f, and 0x037f & 0x103f is 0x003f.
  uint16_t status_word = 0xffff, control_word = 0xffff;
  machine_x87_init_and_store(&status_word, &control_word);
  if (status_word == 0 && (control_word & 0x103f) == 0x003f) set_feature_bit(cpu_feature_x87);
}
}  // namespace

extern "C" {

struct cpu_identity_record cpu_identity_record;

int rflags_bits_toggle(uint64_t mask) {
  uint64_t before = machine_read_rflags();
  machine_write_rflags(before ^ mask);
  uint64_t after = machine_read_rflags();
  // Put back before the comparison, so the caller's flags survive either answer.
  machine_write_rflags(before);
  return ((before ^ after) & mask) ? 1 : 0;
}

void cpuid_subleaf(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
  cpuid_result r = machine_cpuid(leaf, subleaf);
  *eax = r.eax;
  *ebx = r.ebx;
  *ecx = r.ecx;
  *edx = r.edx;
}

void fill_cpu_identity_record() {
  struct cpu_identity_record& record = cpu_identity_record;
  if (record.filled) return;
  // Set before any probing, so the early return for a missing CPUID also counts as filled.
  record.filled = 1;

  probe_x87();
  if (!rflags_bits_toggle(rflags_id_bit)) return;  // no CPUID

  cpuid_result r = machine_cpuid(0, 0);
  uint32_t max_basic = r.eax;
  record.vendor_text[0] = r.ebx;
  record.vendor_text[1] = r.edx;
  record.vendor_text[2] = r.ecx;

  if (max_basic >= 1 && max_basic <= 0xffff) {
    r = machine_cpuid(1, 0);
    // Replaces the whole word, including the probe's x87 bit: where leaf 1 exists, its EDX bit 0
    // decides.
    record.feature_words[cpu_word_leaf1_edx] = r.edx;
    record.feature_words[cpu_word_leaf1_ecx] = r.ecx;
    int32_t family = (r.eax >> 8) & 0xf;
    record.level = record.family = family;
    record.model = (r.eax >> 4) & 0xf;
    // EAX 0x000906ea gives family 6, low model 0xe and upper model 9, so model 0x9e.
    if (family > 5) record.model += ((r.eax >> 16) & 0xf) << 4;
  }
  if (max_basic >= 7) record.feature_words[cpu_word_leaf7_ecx] = machine_cpuid(7, 0).ecx;

  uint32_t max_extended = machine_cpuid(0x80000000, 0).eax;
  if (max_extended >= 0x80000001 && max_extended <= 0x8000ffff) {
    r = machine_cpuid(0x80000001, 0);
    record.feature_words[cpu_word_ext1_ecx] = r.ecx;
    record.feature_words[cpu_word_ext1_edx] = r.edx;
  }
  if (max_extended >= 0x8000001f && (machine_cpuid(0x8000001f, 0).ebx & (1u << 31)))
    set_feature_bit(cpu_feature_coherent_page_state);
}

bool test_cpu_feature_bit(int number) {
  fill_cpu_identity_record();
  if (number < 0 || number >= static_cast<int>(cpu_feature_word_count * 32)) return false;
  return (cpu_identity_record.feature_words[number / 32] >> (number % 32)) & 1;
}

}  // extern "C"
