#include "coco/sev_vc_handlers.h"

#include "coco/sev_ghcb.h"

// The boot-protocol road runs on machines without SEV-ES for now, where no
// #VC is ever raised. Instruction emulation comes with confidential-guest
// support; until then a #VC ends the guest the way an exit the handlers
// cannot serve does.

extern "C" {

void vc_cpuid_msr_protocol(trap_frame*, uint64_t) { ghcb_msr_terminate(0, 0); }

void vc_emulate_with_ghcb(trap_frame*, uint64_t) { ghcb_msr_terminate(0, 0); }

}  // extern "C"
