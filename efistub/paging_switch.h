// Handing the kernel proper 5-level paging when the processor offers it
// (4-level with "no5lvl"), whatever depth the firmware ran: a copy of the
// paging-toggle template, prepared under boot services, does the switch at
// the very end.
#pragma once

#include <stdint.h>

#include "efistub/efi_base.h"

// Two pages below 4 GiB: the template's copy, then scratch for a top table.
constexpr uint64_t paging_toggle_page_bytes = 0x2000;
constexpr uint8_t paging_toggle_fill = 0x90;
// Flags of the one entry of a new level-5 table: present, writable, user,
// accessed, dirty.
constexpr uint64_t level5_entry_flags = 0x67;
constexpr uint64_t cr4_la57 = 1u << 12;

extern "C" {
// Null until efi_setup_5level_paging prepared the pages.
extern uint8_t* paging_toggle_page;
// Null, 32-bit code at 0x08, 64-bit code at 0x10: what the template needs.
extern const uint64_t level_switch_gdt[3];

// Prepares the pages on 64-bit firmware when the processor has LA57; 0 also
// when there was nothing to prepare.
efi_status efi_setup_5level_paging();
// Right before the jump into the kernel proper, after boot services.
void switch_paging_levels();
}

// Copies the template's code into the first of the two pages below 4 GiB,
// fills the rest of that page with NOPs, relocates the copy and makes it
// paging_toggle_page.
void prepare_paging_toggle_page(uint8_t* pages);

// The switch itself, with the option's answer given.
void switch_paging_levels_for(bool no_5lvl);
