/*
 * Checks from inside the running kernel that relocated fields and segment contents match the place
 * where the image runs. Both entry points first get the symbols' run-time addresses from
 * fill_pc_relative, which needs no relocation, and use them as the reference. Comparisons gather
 * in a field_tally, which must start zeroed, and report_tally turns each tally into one pass or
 * fail report. The two checks share no state and can run in either order.
 */
#include "image_checks.h"

#include "kernel_layout.h"
#include "report.h"

namespace {

// Counts the fields of one check that differ and keeps the first of them.
struct field_tally {
  unsigned fields;
  unsigned wrong;
  const char* first_table;
  unsigned first_index;
  uint64_t first_expected;
  uint64_t first_got;
};

void compare_field(field_tally& tally, const char* table, unsigned index, uint64_t got,
                   uint64_t expected) {
  ++tally.fields;
  if (got == expected) return;
  // Later mismatches are only counted, so the report shows the first one in comparison order.
  if (tally.wrong++ == 0) {
    tally.first_table = table;
    tally.first_index = index;
    tally.first_expected = expected;
    tally.first_got = got;
  }
}

void report_tally(const char* name, const field_tally& tally) {
  if (tally.wrong == 0) {
    check_pass(name);
    return;
  }
  check_fail_begin(name);
  emit_text(tally.first_table);
  emit_char('[');
  emit_decimal(tally.first_index);
  emit_text("] expected ");
  emit_hex(tally.first_expected);
  emit_text(" got ");
  emit_hex(tally.first_got);
  emit_text(", ");
  emit_decimal(tally.wrong);
  emit_text(" of ");
  emit_decimal(tally.fields);
  emit_text(" fields wrong");
  end_line();
}

// What each absolute table entry must hold: the symbol's run-time address,
// the last one with the test addend.
uint64_t expected_absolute(const uint64_t* pc, unsigned index) {
  // With 18 symbols, indices 0 to 17 are plain addresses and index 18 is the start of the image
  // plus the addend.
  return index < kernel_symbol_count ? pc[index]
                                     : pc[sym_kernel_image_start] + RELOCATION_TEST_ADDEND;
}

// Widens a field as the processor does for a signed 32-bit operand: 0x81000000 becomes
// 0xffffffff81000000.
uint64_t sign_extend(int32_t value) { return static_cast<uint64_t>(static_cast<int64_t>(value)); }

}  // namespace

void check_relocations() {
  uint64_t pc[kernel_symbol_count];
  fill_pc_relative(pc);

  field_tally wide{};
  // Both tables share one tally, so a failure is reported out of 38 fields.
  for (unsigned i = 0; i < absolute_table_entries; ++i) {
    compare_field(wide, "reloc64_rodata", i, reloc64_rodata[i], expected_absolute(pc, i));
    compare_field(wide, "reloc64_data", i, reloc64_data[i], expected_absolute(pc, i));
  }
  report_tally("relocations_64", wide);

  uint64_t code[absolute32_results];
  fill_absolute32(code);
  field_tally narrow{};
  for (unsigned i = 0; i < absolute_table_entries; ++i) {
    compare_field(narrow, "code", i, code[i], expected_absolute(pc, i));
    compare_field(narrow, "reloc32s_rodata", i, sign_extend(reloc32s_rodata[i]),
                  expected_absolute(pc, i));
    compare_field(narrow, "reloc32s_data", i, sign_extend(reloc32s_data[i]),
                  expected_absolute(pc, i));
  }
  // The indexed address: slot 3 of reloc64_data lies 24 bytes past its start.
  compare_field(narrow, "code", absolute_table_entries, code[absolute_table_entries],
                pc[sym_reloc64_data] + ABSOLUTE32_INDEXED_SLOT * 8);
  // The indexed load returns the content of reloc64_rodata[3], itself a relocated field, so a
  // wrong table entry shows up here too.
  compare_field(narrow, "code", absolute_table_entries + 1, code[absolute_table_entries + 1],
                pc[ABSOLUTE32_INDEXED_SLOT]);
  report_tally("relocations_32s", narrow);

  // Run at the right base, an inverse field yields the anchor itself.
  uint64_t inverse_code[inverse_fields];
  fill_inverse(inverse_code);
  field_tally inverse{};
  for (unsigned i = 0; i < inverse_fields; ++i) {
    uint64_t anchor = KERNEL_FIXED_ANCHOR + i * INVERSE_TEST_ADDEND;
    compare_field(inverse, "code", i, inverse_code[i], anchor);
    // The field stores anchor minus its own address, so adding that address back gives the anchor.
    // At 0xffffffff81001000 it holds 0x7f122000, and the 64-bit sum wraps to 0x123000.
    compare_field(inverse, "inverse_rodata", i,
                  sign_extend(inverse_rodata[i]) + pc[sym_inverse_rodata] + i * 4, anchor);
    compare_field(inverse, "inverse_data", i,
                  sign_extend(inverse_data[i]) + pc[sym_inverse_data] + i * 4, anchor);
  }
  report_tally("relocations_inverse", inverse);
}

namespace {

struct pattern_block {
  const char* name;
  kernel_symbol symbol;
  uint32_t seed;
  unsigned words;
};

void compare_pattern(field_tally& tally, const uint64_t* pc, const pattern_block& block) {
  const auto* words = reinterpret_cast<const uint32_t*>(pc[block.symbol]);
  uint32_t x = block.seed;
  for (unsigned i = 0; i < block.words; ++i) {
    // Steps before comparing, so the seed itself is not in the block. x never takes in the word
    // read, so one corrupt word counts as one error.
    x = x * PATTERN_MULTIPLIER + PATTERN_INCREMENT;
    compare_field(tally, block.name, i, words[i], x);
  }
}

}  // namespace

void check_segments() {
  uint64_t pc[kernel_symbol_count];
  fill_pc_relative(pc);
  struct segment {
    const char* check;
    pattern_block head, tail;
  };
  const segment segments[] = {
      {"segment_text",
       {"pattern_text_head", sym_pattern_text_head, PATTERN_SEED_TEXT_HEAD, PATTERN_HEAD_WORDS},
       {"pattern_text_tail", sym_pattern_text_tail, PATTERN_SEED_TEXT_TAIL, PATTERN_TAIL_WORDS}},
      {"segment_rodata",
       {"pattern_rodata_head", sym_pattern_rodata_head, PATTERN_SEED_RODATA_HEAD,
        PATTERN_HEAD_WORDS},
       {"pattern_rodata_tail", sym_pattern_rodata_tail, PATTERN_SEED_RODATA_TAIL,
        PATTERN_TAIL_WORDS}},
      {"segment_data",
       {"pattern_data_head", sym_pattern_data_head, PATTERN_SEED_DATA_HEAD, PATTERN_HEAD_WORDS},
       {"pattern_data_tail", sym_pattern_data_tail, PATTERN_SEED_DATA_TAIL, PATTERN_TAIL_WORDS}},
  };
  for (const segment& s : segments) {
    // Head and tail share a tally, giving one result per segment over 1088 words; the block name
    // in a failure tells which end the index belongs to.
    field_tally tally{};
    compare_pattern(tally, pc, s.head);
    compare_pattern(tally, pc, s.tail);
    report_tally(s.check, tally);
  }
}
