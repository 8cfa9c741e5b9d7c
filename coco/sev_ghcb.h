// The boot GHCB page of an SEV-ES guest and the GHCB MSR termination request.
#pragma once

#include <stdint.h>

constexpr uint32_t ghcb_msr = 0xc0010130;

extern "C" {
// The only GHCB page of the image, in zero_filled_data.
extern uint8_t decompressor_ghcb_page[4096];
// The page while it serves as the GHCB, else null.
extern uint8_t* ghcb_page_pointer;

// Asks the hypervisor to end the guest with the reason set and code; halts.
[[noreturn]] void ghcb_msr_terminate(uint32_t set, uint32_t reason);
// True when address lies in decompressor_ghcb_page.
bool is_ghcb_page(uint64_t address);
// Encrypts and unmaps the GHCB page again before the hand-off, when in use.
void ghcb_boot_page_release();
}
