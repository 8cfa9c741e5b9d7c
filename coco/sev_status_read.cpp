#include "coco/sev_status_read.h"

#include "arch/machine.h"
#include "coco/sev_features.h"
#include "coco/sev_status.h"

namespace {
constexpr uint32_t sev_status_msr = 0xc0010131;
constexpr uint32_t extended_range_leaf = 0x80000000;
constexpr uint32_t encryption_leaf = 0x8000001f;
constexpr uint32_t encryption_leaf_sev = 0x2;
}  // namespace

extern "C" uint64_t sev_status_msr_read() {
  if (machine_cpuid(extended_range_leaf, 0).eax < encryption_leaf) return 0;
  if (!(machine_cpuid(encryption_leaf, 0).eax & encryption_leaf_sev)) return 0;
  return machine_read_msr(sev_status_msr);
}

extern "C" uint64_t snp_unsupported_status_bits(uint64_t status) {
  if (!(status & sev_status_snp)) return 0;
  return status & snp_unsupported_status_mask;
}
