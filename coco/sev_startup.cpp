#include "coco/sev_startup.h"

#include "arch/machine.h"
#include "coco/sev_status.h"
#include "lib/boot_globals.h"

namespace {
constexpr uint32_t sev_status_msr = 0xc0010131;
constexpr uint32_t extended_range_leaf = 0x80000000;
constexpr uint32_t encryption_leaf = 0x8000001f;
constexpr uint32_t encryption_leaf_sev = 0x2;

bool sev_supported_by_cpuid() {
  if (machine_cpuid(extended_range_leaf, 0).eax < encryption_leaf) return false;
  return machine_cpuid(encryption_leaf, 0).eax & encryption_leaf_sev;
}

}  // namespace

extern "C" void sev_guest_startup(boot_parameter_block* block) {
  // Whatever a loader left there is never passed on.
  if (block) block->cc_blob_handoff = 0;
  if (!sev_supported_by_cpuid()) return;
  guest_encryption_status = machine_read_msr(sev_status_msr);
  if (!(guest_encryption_status & sev_status_active)) return;
  // Nothing prints yet at this point, and going on without the encryption
  // mask would only crash later.
  machine_halt_forever();
}
