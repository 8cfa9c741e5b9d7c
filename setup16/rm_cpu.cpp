// Whether the processor can run the 64-bit kernel proper: level, features,
// vendor work-arounds, and the report of what is missing.
#include "setup16/rm_cpu.h"

#include "setup16/setup.h"

// Decides whether the processor can run a 64-bit kernel and prints the reason when it cannot.
// rm_cpu_acceptance asks rm_cpu_level_and_features for a verdict; that fills setup_cpu from a
// CPUID snapshot, compares its words with the required ones into setup_cpu_missing, and for some
// vendors changes a model-specific register and compares again. The comparison reads
// setup_cpu.words, so it has to be repeated after they change. The report then names the missing
// bits from a sorted table.
setup_cpu_identity setup_cpu;
uint32_t setup_cpu_missing[cpu_feature_words];
uint32_t setup_cpu_level;

namespace {

constexpr uint32_t required_level = 64;
constexpr uint32_t eflags_ac = 0x40000;
constexpr uint32_t eflags_id = 0x200000;
constexpr uint32_t cr0_ts_em = 0x0c;

const uint32_t required_cpu_features[cpu_feature_words] = {
    0x07008161,  // fpu msr pae cx8 cmov fxsr sse sse2
    0x20000000,  // lm
};

// {word, bit, name} entries in (word, bit) order, ending with {21, 31, ""}.
const char cpu_feature_name_table[] =
    "\x00\x00" "fpu\0"
    "\x00\x05" "msr\0"
    "\x00\x06" "pae\0"
    "\x00\x08" "cx8\0"
    "\x00\x0f" "cmov\0"
    "\x00\x18" "fxsr\0"
    "\x00\x19" "sse\0"
    "\x00\x1a" "sse2\0"
    "\x01\x1d" "lm\0"
    "\x03\x14" "nopl\0"
    "\x15\x1f";

// Replaces the family with 64 when word 1 has lm. It has to follow a snapshot, which writes both
// the word and the level.
void level_64_with_long_mode() {
  if (setup_cpu.words[1] & (1u << 29)) setup_cpu.level = 64;
}

bool vendor_is(const char* name) { return rm_strncmp(setup_cpu.vendor, name, 12) == 0; }

void read_leaf1_edx_into_word0() {
  cpuid_registers r;
  rm_cpuid(1, 0, &r);
  setup_cpu.words[0] = r.edx;
}

void fresh_snapshot() {
  setup_cpu.snapshot_taken = 1;
  uint32_t cr0 = rm_read_cr0();
  // With TS or EM set, floating-point instructions can trap, so both are cleared before the probe.
  if (cr0 & cr0_ts_em) rm_write_cr0(cr0 & ~cr0_ts_em);
  uint32_t fpu = rm_fpu_status_and_control();
  // After FNINIT a present FPU gives status 0 and control 0x037f, and 0x037f & 0x103f is 0x3f; the
  // 0xffff presets fail the test. Leaf 1 replaces the whole word below, so this bit lasts only
  // where that leaf is not read.
  if ((fpu & 0xffff) == 0 && ((fpu >> 16) & 0x103f) == 0x3f) setup_cpu.words[0] |= 1;
  // Without a switchable ID flag there is no CPUID, and the level stays at the caller's 3 or 4.
  if (!rm_eflags_bit_toggles(eflags_id)) return;
  cpuid_registers r;
  rm_cpuid(0, 0, &r);
  uint32_t highest = r.eax;
  // The vendor text comes in the order EBX, EDX, ECX and fills all 12 bytes with no terminator,
  // hence the bounded compare in vendor_is.
  __builtin_memcpy(setup_cpu.vendor + 0, &r.ebx, 4);
  __builtin_memcpy(setup_cpu.vendor + 4, &r.edx, 4);
  __builtin_memcpy(setup_cpu.vendor + 8, &r.ecx, 4);
  if (highest >= 1 && highest <= 0xffff) {
    rm_cpuid(1, 0, &r);
    setup_cpu.words[0] = r.edx;
    setup_cpu.words[4] = r.ecx;
    setup_cpu.family = setup_cpu.level = (r.eax >> 8) & 0xf;
    setup_cpu.model = (r.eax >> 4) & 0xf;
    // The extended model goes above the base one: EAX 0x306c3 gives family 6 and model 0xc + 0x30
    // = 0x3c.
    if (setup_cpu.family > 5) setup_cpu.model += (r.eax >> 12) & 0xf0;
  }
  if (highest > 6) {
    rm_cpuid(7, 0, &r);
    setup_cpu.words[16] = r.ecx;
  }
  rm_cpuid(0x80000000, 0, &r);
  uint32_t extended = r.eax;
  if (extended >= 0x80000001 && extended <= 0x8000ffff) {
    rm_cpuid(0x80000001, 0, &r);
    setup_cpu.words[1] = r.edx;
    setup_cpu.words[6] = r.ecx;
  }
  if (extended > 0x8000001e) {
    rm_cpuid(0x8000001f, 0, &r);
    if (r.ebx & 0x80000000u) setup_cpu.words[8] |= 1u << 4;
  }
}

}  // namespace

void rm_cpuid_snapshot() {
  if (!setup_cpu.snapshot_taken) fresh_snapshot();
}

// Returns one bit per incomplete word: with only pae absent, setup_cpu_missing[0] is 0x40 and the
// result is 1.
uint32_t rm_required_features_missing() {
  uint32_t mask = 0;
  for (unsigned i = 0; i < cpu_feature_words; ++i) {
    setup_cpu_missing[i] = required_cpu_features[i] & ~setup_cpu.words[i];
    if (setup_cpu_missing[i]) mask |= 1u << i;
  }
  return mask;
}

int rm_cpu_level_and_features(uint32_t* level_out, uint32_t* required_out, const uint32_t** missing_out) {
  for (uint32_t& w : setup_cpu.words) w = 0;
  // The AC flag can be toggled from the 486 on. This must come before the snapshot, which
  // overwrites the level with the family where CPUID leaf 1 exists.
  setup_cpu.level = rm_eflags_bit_toggles(eflags_ac) ? 4 : 3;
  rm_cpuid_snapshot();
  uint32_t missing = rm_required_features_missing();
  level_64_with_long_mode();
  // A mask of exactly 1 means that lm is present and only word 0 is short, the one word the
  // work-arounds can repair.
  if (missing == 1) {
    uint32_t word0 = setup_cpu_missing[0];
    bool changed = false;
    if (vendor_is("AuthenticAMD")) {
      // Applies only when nothing but sse (bit 25) and sse2 (bit 26) is missing.
      if ((word0 & ~0x06000000u) == 0) {
        uint64_t v = rm_read_msr(0xc0010015);
        rm_write_msr(0xc0010015, static_cast<uint32_t>(v) & ~(1u << 15), static_cast<uint32_t>(v >> 32));
        fresh_snapshot();
        // The snapshot sets the level to the family again; long mode
        // makes it 64 as before, or the work-around could never pass.
        level_64_with_long_mode();
        changed = true;
      }
    } else if (vendor_is("CentaurHauls")) {
      if (word0 == (1u << 8) && setup_cpu.model > 5) {
        uint64_t v = rm_read_msr(0x1107);
        rm_write_msr(0x1107, static_cast<uint32_t>(v) | 0x82, static_cast<uint32_t>(v >> 32));
        // The bit is set by hand here; CPUID is not read again.
        setup_cpu.words[0] |= 1u << 8;
        changed = true;
      }
    } else if (vendor_is("GenuineTMx86")) {
      // The register masks what leaf 1 reports. It is opened fully, the leaf is read, and the
      // saved value goes back, so the order of these steps matters.
      uint64_t saved = rm_read_msr(0x80860004);
      rm_write_msr(0x80860004, 0xffffffff, static_cast<uint32_t>(saved >> 32));
      read_leaf1_edx_into_word0();
      rm_write_msr(0x80860004, static_cast<uint32_t>(saved), static_cast<uint32_t>(saved >> 32));
      changed = true;
    } else if (vendor_is("GenuineIntel")) {
      // As the steps are written this is never reached: pae is missing
      // only on processors without long mode, whose level is then the
      // family (6), not 64 - and a missing-words mask of 1 needs lm
      // present. Kept as the steps say.
      if (word0 == (1u << 6) && setup_cpu.level == 6 && (setup_cpu.model == 9 || setup_cpu.model == 13)) {
        if (rm_flag_present("forcepae")) {
          rm_emit_text("WARNING: Forcing PAE in CPU flags\n");
          setup_cpu.words[0] |= 1u << 6;
          changed = true;
        } else {
          rm_emit_text("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
        }
      }
    }
    if (changed) missing = rm_required_features_missing();
  }
  if (level_out) *level_out = setup_cpu.level;
  if (required_out) *required_out = required_level;
  if (missing_out) *missing_out = missing ? setup_cpu_missing : nullptr;
  return setup_cpu.level < required_level || missing ? -1 : 0;
}

namespace {

const char* level_name(uint32_t level, char* scratch, uint32_t size) {
  if (level == 64) return "x86-64";
  rm_sprintf(scratch, size, "i%d86", level == 15 ? 6 : level);
  return scratch;
}

}  // namespace

int rm_cpu_acceptance() {
  uint32_t level, required;
  const uint32_t* missing;
  int verdict = rm_cpu_level_and_features(&level, &required, &missing);
  setup_cpu_level = level;
  if (verdict == 0) return 0;
  char scratch[16];
  if (level < required) {
    rm_printf("This kernel requires an %s CPU, ", level_name(required, scratch, sizeof scratch));
    rm_printf("but only detected an %s CPU.\n", level_name(level, scratch, sizeof scratch));
    return -1;
  }
  rm_emit_text("This kernel requires the following features not present on the CPU:\n");
  const char* entry = cpu_feature_name_table;
  for (unsigned i = 0; i < cpu_feature_words; ++i) {
    for (unsigned j = 0; j < 32; ++j) {
      if (!(missing[i] & (1u << j))) continue;
      // One forward walk: both the table and this loop go in (word, bit) order.
      while (static_cast<uint8_t>(entry[0]) * 32u + static_cast<uint8_t>(entry[1]) < i * 32 + j) {
        // Skips the two key bytes, then the name with its NUL. The walk cannot run off the table:
        // the last key, 21 * 32 + 31 = 703, is also the highest bit the loops reach.
        entry += 2;
        while (*entry++) {
        }
      }
      if (static_cast<uint8_t>(entry[0]) == i && static_cast<uint8_t>(entry[1]) == j && entry[2]) {
        rm_printf("%s ", entry + 2);
      } else {
        rm_printf("%d:%d ", i, j);
      }
    }
  }
  rm_emit_text("\n");
  return -1;
}
