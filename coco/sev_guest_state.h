// What SEV start-up learns about the guest and the hypervisor, read by the
// GHCB, page-state and CPUID code. SEV start-up writes these before the
// boot-protocol road copies the image, so they live in the copied data.
#pragma once

#include <stdint.h>

extern "C" {
// GHCB protocol version agreed with the hypervisor (at most 2).
extern uint16_t negotiated_ghcb_version;
// 0: the guest runs at VMPL0 and validates pages itself; otherwise the VMPL
// it runs at under an SVSM (0xff: not learned).
extern uint8_t guest_vmpl;
// The SVSM calling area: its physical address and the address the guest
// writes it through (the same, memory being identity-mapped).
extern uint64_t svsm_calling_area_address;
extern uint64_t svsm_calling_area;
// The blob's full physical address, for the image's own use after the copy
// (the block's cc_blob_handoff has room for 32 bits only); 0 without one.
extern uint64_t cc_blob_address;
}
