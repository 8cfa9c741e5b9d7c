/*
 * Answers whether SEV exists and what its status MSR holds, with CPUID consulted before the MSR is
 * read.
 */
#include "coco/sev_status_read.h"

#include "arch/machine.h"
#include "coco/sev_features.h"
#include "coco/sev_status.h"

namespace {
constexpr uint32_t extended_range_leaf = 0x80000000;
}  // namespace

bool sev_supported_by_cpuid(cpuid_result* encryption_leaf_out) {
  // The highest extended leaf is checked first, because a leaf beyond it has no defined answer;
  // encryption_leaf_out stays untouched on this return.
  if (machine_cpuid(extended_range_leaf, 0).eax < encryption_leaf) return false;
  cpuid_result leaf = machine_cpuid(encryption_leaf, 0);
  if (encryption_leaf_out) *encryption_leaf_out = leaf;
  return leaf.eax & encryption_leaf_sev;
}

extern "C" uint64_t sev_status_msr_read() {
  if (!sev_supported_by_cpuid()) return 0;
  return machine_read_msr(sev_status_msr);
}

extern "C" uint64_t snp_unsupported_status_bits(uint64_t status) {
  if (!(status & sev_status_snp)) return 0;
  return status & snp_unsupported_status_mask;
}
