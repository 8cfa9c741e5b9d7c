// Choosing 4- or 5-level paging on the boot-protocol road, and switching
// the processor to it through a copy of paging_toggle_trampoline in low
// memory.
#pragma once

#include <stdint.h>

#include "arch/paging_toggle_trampoline.h"
#include "image/boot_parameter_block.h"

// The borrowed low-memory area: page 0 the temporary top table, page 1 the
// copy of the template.
constexpr uint64_t paging_toggle_area_size = 0x2000;
constexpr uint64_t paging_toggle_code_offset = 0x1000;

constexpr uint64_t cr4_la57 = 1u << 12;
// Where the BIOS data area lies; the EBDA segment and the base-memory size
// are its words at +0x0e and +0x13.
constexpr uint64_t bios_data_area_address = 0x400;

extern "C" {
// Address of the area borrowed by the last switch.
extern uint64_t paging_toggle_area;

// The 8 KiB area below 1 MiB for a switch: under the EBDA and the base
// memory that the BIOS data area at bios_data_area reports (not read for an
// EFI-started block), then under the top of the last RAM range of the
// block's memory map that lies below that and holds the area.
uint64_t find_paging_toggle_area(const boot_parameter_block* block, const uint8_t* bios_data_area);

// Sanitises a copied-sector block, makes it the active block, records the
// paging depth to use (5-level when LA57 is offered and "no5lvl" is absent)
// and switches the processor to it when CR4.LA57 says otherwise. top_page
// receives the new top-level table after a switch and becomes CR3.
void set_paging_levels(boot_parameter_block* block, uint64_t top_page);
}
