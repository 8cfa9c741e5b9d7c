// The setup program's own CPU identity record: the decompressor's word
// layout (bit number = word x 32 + bit), filled by its own snapshot.
#pragma once

#include <stdint.h>

constexpr unsigned cpu_feature_words = 22;

struct setup_cpu_identity {
  char vendor[12];
  uint32_t level;  // 3, 4, the CPUID family, or 64 with long mode
  uint32_t family;
  uint32_t model;
  uint32_t words[cpu_feature_words];
  uint8_t snapshot_taken;
};

extern setup_cpu_identity setup_cpu;
extern uint32_t setup_cpu_missing[cpu_feature_words];

void rm_cpuid_snapshot();
uint32_t rm_required_features_missing();
int rm_cpu_level_and_features(uint32_t* level_out, uint32_t* required_out, const uint32_t** missing_out);
