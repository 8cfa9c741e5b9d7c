// #VC handlers of the 64-bit boot-protocol road, entered from the exception
// entry stubs with the interrupted registers and the SVM exit code.
#pragma once

#include <stdint.h>

struct trap_frame;

extern "C" {
// Stage-1 table: CPUID through the GHCB MSR protocol.
void vc_cpuid_msr_protocol(trap_frame* frame, uint64_t exit_code);
// Full table on SEV-ES guests: emulation through the GHCB page.
void vc_emulate_with_ghcb(trap_frame* frame, uint64_t exit_code);
}
