// The EFI stub's option settings. The stub's option parser writes them once,
// early, from the command line; both roads read them. On the boot-protocol
// road the parser never runs and every setting keeps its start value.
#pragma once

#include <stdint.h>

extern "C" {
// 0 (false) at start, in the zero-filled data.
extern uint8_t no_kaslr;               // "nokaslr": no random placement
extern uint8_t no_initrd;              // "noinitrd": load no initial RAM disk
extern uint8_t no_5lvl;                // "no5lvl": hand over with 4-level paging
extern int32_t mem_encrypt_choice;     // "mem_encrypt": 1 "on", -1 "off", 0 not given
extern uint8_t no_chunk;               // "efi=nochunk": read files whole
extern uint8_t no_vamap;               // "efi=novamap": recorded only
extern uint8_t no_soft_reserve;        // "efi=nosoftreserve"
extern uint8_t disable_early_pci_dma;  // "efi=[no_]disable_early_pci_dma"

// Stub messages whose level is below it are printed: 7 in the image, 4
// after "quiet", 10 after "efi=debug". Initialised data, so the handover
// entries' clearing leaves it alone.
extern int32_t stub_message_threshold;

// Whether memory the firmware marks specific-purpose (soft-reserved) stays
// out of the kernel's reach: true unless "efi=nosoftreserve" was parsed, so
// always true on the boot-protocol road.
bool honour_soft_reserved();
}

constexpr int32_t default_message_threshold = 7;
