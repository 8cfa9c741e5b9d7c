// The template of the code that switches between 4- and 5-level paging
// (paging_toggle_trampoline.S); whoever runs it runs a copy below 4 GiB.
#pragma once

#include <stdint.h>

// Template layout.
constexpr uint32_t paging_toggle_template_size = 0xa0;
constexpr uint32_t paging_toggle_fixup_offset = 0x66;  // u16: offset of the u32 to relocate

extern "C" {
extern const uint8_t paging_toggle_trampoline[paging_toggle_template_size];
}
