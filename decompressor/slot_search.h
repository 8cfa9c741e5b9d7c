// Turning usable memory into runs of 2 MiB-aligned candidate destinations
// for the kernel, in kaslr_state (kaslr.h): everything that must survive is
// cut out, whole 1 GiB pages are kept free on request, and only immovable
// memory counts when the SRAT names some.
#pragma once

#include <stdint.h>

#include "image/record_layout.h"

// The memory [start, start + size).
struct __attribute__((packed)) memory_region {
  uint64_t start;
  uint64_t size;
};
RECORD_FIELD_AT(memory_region, start, 0x0);
RECORD_FIELD_AT(memory_region, size, 0x8);
RECORD_SIZE_IS(memory_region, 16);

extern "C" {
// Records the candidates of a region whose start is 2 MiB-aligned and whose
// size is at least needed, leaving gib_pages_to_keep whole pages out.
void record_slot_run(memory_region region, uint64_t needed);
// Cuts [start, start + size), clipped to [minimum, address_ceiling), against
// the avoided ranges and the boot data, and records what remains.
void scan_region_for_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t needed);
// Scans the parts of the region inside immovable memory (all of it when
// there is no SRAT restriction); true when the run table is full, so the
// caller stops walking.
bool scan_region_within_immovable(const memory_region* region, uint64_t minimum, uint64_t needed);
}
