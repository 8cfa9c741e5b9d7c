#include "coco/sev_features.h"

#include "arch/machine.h"
#include "coco/sev_ghcb.h"
#include "coco/sev_guest_state.h"
#include "coco/sev_status.h"
#include "lib/boot_globals.h"

extern "C" {

void stop_on_unsupported_features() {
  if (!(guest_encryption_status & sev_status_snp)) return;
  uint64_t unsupported = guest_encryption_status & snp_unsupported_status_mask;
  if (!unsupported) return;
  if (negotiated_ghcb_version <= 1) ghcb_msr_terminate(0, 2);
  if (!ghcb_page_pointer && !ghcb_boot_page_init()) ghcb_msr_terminate(0, 2);
  uint8_t* ghcb = ghcb_page_pointer;
  ghcb_clear_request(ghcb);
  // Through the page, not the MSR protocol: the unsupported bits are the
  // point of this termination. Reason set 0, reason 2.
  ghcb_fill_exit_request(ghcb, ghcb_exit_terminate, 0x20, unsupported);
  machine_vmgexit();
  machine_halt_forever();
}

}  // extern "C"
