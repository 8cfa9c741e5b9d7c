#include "coco/sev_features.h"

#include "coco/sev_ghcb.h"
#include "coco/sev_status.h"
#include "lib/boot_globals.h"

extern "C" void stop_on_unsupported_features() {
  if (!(guest_encryption_status & sev_status_snp)) return;
  if (!(guest_encryption_status & snp_unsupported_status_mask)) return;
  // The request through a GHCB page, which would also name the features,
  // comes with confidential-guest support; the MSR request ends the guest
  // with the same reason.
  ghcb_msr_terminate(0, 2);
}
