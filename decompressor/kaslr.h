// Choice of the kernel's physical destination and virtual base on the
// boot-protocol road, and the state the slot search shares with it.
#pragma once

#include <stdint.h>

#include "image/record_layout.h"

constexpr uint32_t slot_run_capacity = 100;
constexpr uint32_t avoided_range_slots = 8;
// Slots 4-7 of avoided_ranges hold the ranges "memmap" reserves.
constexpr uint32_t first_memmap_slot = 4;
constexpr int32_t memmap_range_slots = 4;

constexpr uint64_t slot_alignment = 0x200000;
constexpr uint64_t gib_page_size = 0x40000000;

// Highest end of the kernel's reservation in its virtual mapping area, and
// the lowest virtual base.
constexpr uint64_t virtual_area_start = 0x1000000;
constexpr uint64_t virtual_area_end = 0x40000000;

struct __attribute__((packed)) slot_run {
  uint64_t run_start;
  uint64_t run_slot_count;
};
RECORD_FIELD_AT(slot_run, run_start, 0x0);
RECORD_FIELD_AT(slot_run, run_slot_count, 0x8);
RECORD_SIZE_IS(slot_run, 16);

// A size of 0 avoids nothing.
struct __attribute__((packed)) avoided_range {
  uint64_t avoid_start;
  uint64_t avoid_size;
};
RECORD_FIELD_AT(avoided_range, avoid_start, 0x0);
RECORD_FIELD_AT(avoided_range, avoid_size, 0x8);
RECORD_SIZE_IS(avoided_range, 16);

// Zero at the start of each boot (zero-filled data). The SRAT restriction
// lives with the ACPI code (immovable_ranges, immovable_count).
struct __attribute__((packed)) kaslr_state_record {
  bool gib_page_size_seen;
  uint8_t unused_01[3];
  int32_t memmap_range_count;
  uint64_t slot_total;
  uint32_t slot_run_count;
  uint8_t unused_14[4];
  slot_run slot_runs[slot_run_capacity];
  uint64_t gib_pages_to_keep;
  avoided_range avoided_ranges[avoided_range_slots];
  uint64_t address_ceiling;
  // "memmap" asked for more than the choice can honour: too many ranges,
  // or an "exactmap" map it does not read. The physical choice is off.
  bool memmap_overflow;
  uint8_t unused_6e9[7];
};
RECORD_FIELD_AT(kaslr_state_record, memmap_range_count, 0x04);
RECORD_FIELD_AT(kaslr_state_record, slot_total, 0x08);
RECORD_FIELD_AT(kaslr_state_record, slot_run_count, 0x10);
RECORD_FIELD_AT(kaslr_state_record, slot_runs, 0x18);
RECORD_FIELD_AT(kaslr_state_record, gib_pages_to_keep, 0x658);
RECORD_FIELD_AT(kaslr_state_record, avoided_ranges, 0x660);
RECORD_FIELD_AT(kaslr_state_record, address_ceiling, 0x6e0);
RECORD_FIELD_AT(kaslr_state_record, memmap_overflow, 0x6e8);
RECORD_SIZE_IS(kaslr_state_record, 0x6f0);

// a + b, or the top of the address space when that does not fit, so that a
// range reaching past 2^64 still avoids everything above its start.
inline uint64_t saturating_end(uint64_t a, uint64_t b) {
  uint64_t end = a + b;
  return end < a ? ~uint64_t{0} : end;
}

extern "C" {
extern kaslr_state_record kaslr_state;

// input: the compressed payload; *output: the default destination on entry,
// the chosen one on return; needed: the kernel's reservation (a multiple of
// 2 MiB); *virt: the virtual base, kernel_link_base on entry.
void pick_load_addresses(uint64_t input, uint64_t* output, uint64_t needed, uint64_t* virt);
}
