// One CPUID snapshot, taken the first time anyone asks about a feature bit,
// and the raw CPUID for leaves the snapshot does not keep.
#pragma once

#include <stdint.h>

#include "image/record_layout.h"

constexpr uint32_t cpu_feature_word_count = 22;

// The real-mode setup program keeps its own record of the same layout.
struct __attribute__((packed)) cpu_identity_record {
  uint32_t vendor_text[3];  // leaf 0 EBX, EDX, ECX: the 12-character vendor text
  int32_t level;            // the base family, as family
  int32_t family;           // leaf 1 EAX bits 11:8
  int32_t model;            // leaf 1 EAX bits 7:4, plus bits 19:16 x 16 from family 6 on
  uint32_t feature_words[cpu_feature_word_count];  // bit n is bit n % 32 of word n / 32
  uint8_t filled;
};
RECORD_FIELD_AT(cpu_identity_record, vendor_text, 0x00);
RECORD_FIELD_AT(cpu_identity_record, level, 0x0c);
RECORD_FIELD_AT(cpu_identity_record, family, 0x10);
RECORD_FIELD_AT(cpu_identity_record, model, 0x14);
RECORD_FIELD_AT(cpu_identity_record, feature_words, 0x18);
RECORD_FIELD_AT(cpu_identity_record, filled, 0x70);
RECORD_SIZE_IS(cpu_identity_record, 0x71);

// Feature bit numbers that callers ask about.
constexpr int cpu_feature_x87 = 0;        // leaf 1 EDX bit 0 (or the x87 probe)
constexpr int cpu_feature_tsc = 4;        // leaf 1 EDX bit 4
constexpr int cpu_feature_rdrand = 0x9e;  // leaf 1 ECX bit 30
constexpr int cpu_feature_coherent_page_state = 0x104;  // leaf 0x8000001f EBX bit 31

// Words the fill writes; every other word stays 0.
constexpr uint32_t cpu_word_leaf1_edx = 0;
constexpr uint32_t cpu_word_ext1_edx = 1;
constexpr uint32_t cpu_word_leaf1_ecx = 4;
constexpr uint32_t cpu_word_ext1_ecx = 6;
constexpr uint32_t cpu_word_ext1f = 8;
constexpr uint32_t cpu_word_leaf7_ecx = 16;

constexpr uint64_t rflags_id_bit = 0x200000;

extern "C" {
// In zero_filled_data: empty until the first fill.
extern struct cpu_identity_record cpu_identity_record;

// Fills the record once; later calls return at once.
void fill_cpu_identity_record();
// Fills the record if needed, then answers bit number % 32 of word number / 32;
// false for numbers outside the record.
bool test_cpu_feature_bit(int number);
// CPUID with EAX = leaf and ECX = subleaf, the four registers stored.
void cpuid_subleaf(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
// Flips mask in RFLAGS, reads it back and restores it: 1 when any masked
// bit changed.
int rflags_bits_toggle(uint64_t mask);
}
