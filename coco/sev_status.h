// Bits of guest_encryption_status (the cached SEV status MSR), and how the
// confidential-guest code asks the processor whether SEV exists at all.
#pragma once

#include <stdint.h>

#include "arch/machine.h"

constexpr uint64_t sev_status_active = 0x1;
constexpr uint64_t sev_status_es = 0x2;
constexpr uint64_t sev_status_snp = 0x4;

constexpr uint32_t sev_status_msr = 0xc0010131;
constexpr uint32_t encryption_leaf = 0x8000001f;
constexpr uint32_t encryption_leaf_sev = 0x2;
constexpr uint32_t encryption_leaf_svsm = 1u << 28;

// True when CPUID offers leaf 0x8000001f and reports SEV in it; that leaf's
// answer goes to encryption_leaf_out when given. On an SEV-ES guest both
// CPUIDs raise #VC. The SEV MSRs may only be read after this said yes.
bool sev_supported_by_cpuid(cpuid_result* encryption_leaf_out = nullptr);
