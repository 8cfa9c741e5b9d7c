// The driver of the boot-protocol road, run once by relocated_entry in the
// relocated copy: block updates, console, heap, destination, unpacking.
#pragma once

#include <stdint.h>

#include "image/boot_parameter_block.h"

// Output and virtual base must lie on this boundary.
constexpr uint64_t destination_alignment = 0x200000;
// The running copy (and so the heap) must lie below this.
constexpr uint64_t destination_address_limit = uint64_t{1} << 46;
// The kernel's virtual reservation must end at or below this.
constexpr uint64_t kernel_mapping_area_end = 0x40000000;

extern "C" {
// Returns the address of the kernel proper's entry; never returns on a
// failure. output: the default output address of the entries.
uint64_t extraction_main(boot_parameter_block* block, uint64_t output);
}

// The kernel's reservation: the larger of its unpacked size and its memory
// footprint, in whole 2 MiB blocks.
uint64_t kernel_reservation_size(uint64_t unpacked_size, uint64_t footprint_size);

// The text of the first destination check that fails, or null when the
// destination is usable. heap_address: where the running copy's heap lies.
const char* destination_fault(uint64_t output, uint64_t virt, uint64_t needed, uint64_t heap_address);
