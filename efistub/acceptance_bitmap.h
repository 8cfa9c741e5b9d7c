// Tracking of memory the firmware left unaccepted: one bit per unit of the
// acceptance_bitmap table, set while the unit is still unaccepted. Created
// before the exit from boot services, marked during the memory-map
// conversion, accepted from by the decompressor (coco/accept_memory.h
// declares the operations the other roads share).
#pragma once

#include <stdint.h>

#include "coco/accept_memory.h"
#include "efistub/efi_base.h"
#include "efistub/memory_map_buffer.h"
#include "image/record_layout.h"

struct acceptance_bitmap {
  uint32_t version;
  uint32_t unit_size;  // bytes per bit
  uint64_t base;       // covered by bit 0
  uint64_t bitmap_bytes;
  uint8_t bitmap[];
};
RECORD_FIELD_AT(acceptance_bitmap, unit_size, 0x04);
RECORD_FIELD_AT(acceptance_bitmap, base, 0x08);
RECORD_FIELD_AT(acceptance_bitmap, bitmap_bytes, 0x10);
RECORD_FIELD_AT(acceptance_bitmap, bitmap, 0x18);
RECORD_SIZE_IS(acceptance_bitmap, 0x18);

constexpr uint32_t acceptance_bitmap_version = 1;
constexpr uint32_t acceptance_unit_size = 0x200000;

extern "C" {
// Before the exit: makes sure a table exists for the unaccepted memory of
// the n descriptors of map. EFI_SUCCESS also when none is needed; a
// firmware table of another version, or whose unit is not a power of two,
// is refused with EFI_UNSUPPORTED.
efi_status install_acceptance_bitmap(uint32_t n, memory_map_buffer* map);

// After the exit, for each unaccepted range [start, end) of the final map:
// the whole units inside the table's coverage are recorded, the rest is
// accepted at once.
void mark_unaccepted_range(uint64_t start, uint64_t end);

// Bits first .. first + count - 1 set, or cleared. Bit i is bit i % 8 of
// byte i / 8.
void bits_set_run(uint8_t* bitmap, uint32_t first, uint32_t count);
void bits_clear_run(uint8_t* bitmap, uint32_t first, uint32_t count);
// The first set (clear) bit in [from, size); size when there is none.
uint32_t scan_for_one_bit(const uint8_t* bitmap, uint32_t size, uint32_t from);
uint32_t scan_for_zero_bit(const uint8_t* bitmap, uint32_t size, uint32_t from);
}
