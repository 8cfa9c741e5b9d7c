#include "coco/sev_page_state.h"

#include "coco/sev_ghcb.h"
#include "coco/sev_status.h"
#include "lib/boot_globals.h"

namespace {

// Page validation through PVALIDATE or an SVSM comes with confidential-guest
// support; until then an SEV-SNP guest ends here rather than use a page in
// the wrong state.
void page_state_change_unavailable() { ghcb_msr_terminate(1, 1); }

}  // namespace

extern "C" {

void make_page_private(uint64_t) {
  if (guest_encryption_status & sev_status_snp) page_state_change_unavailable();
}

void make_page_shared(uint64_t) {
  if (guest_encryption_status & sev_status_snp) page_state_change_unavailable();
}

}  // extern "C"
