// Choosing the slot of free conventional memory that receives the unpacked
// kernel: every aligned position counts once, so one 32-bit random value
// picks uniformly among them.
#pragma once

#include <stdint.h>

#include "efistub/memory_map_buffer.h"

// What a slot must satisfy, normalised from the caller's request.
struct random_slot_window {
  uint64_t rounded_size;  // whole pages
  uint64_t alignment;     // a power of two, at least one page
  uint32_t alignment_shift;
  uint64_t lowest;   // first usable byte
  uint64_t highest;  // last usable byte, inclusive
  bool honour_specific_purpose;
};

// Pages below 4 KiB alignment are raised to it, a lowest address of 0 stands
// for the alignment, and an alignment that is not a power of two counts as
// its highest set bit. False when the size cannot be rounded to whole pages
// (no slot can hold it).
bool make_random_slot_window(uint64_t size, uint64_t alignment, uint64_t lowest, uint64_t highest,
                             bool honour_specific_purpose, random_slot_window* window);

// Slots of one descriptor; *first_slot receives the lowest one when there
// are any.
uint64_t descriptor_random_slots(const efi_memory_descriptor* d, const random_slot_window& window,
                                 uint64_t* first_slot);

struct random_slot_total {
  uint64_t slots;
  bool mirrored_only;  // some slot lies in more reliable memory: only those count
};

// First pass: the slot count of each descriptor is kept in its virtual_start.
random_slot_total count_random_slots(memory_map_buffer* map, const random_slot_window& window);

// The slot a random value selects, in [0, slots) for a nonzero total.
uint64_t random_slot_target(uint64_t slots, uint32_t random);

// Second pass: the address of slot target in map order; false without one.
bool random_slot_address(memory_map_buffer* map, const random_slot_window& window,
                         const random_slot_total& total, uint64_t target, uint64_t* address);
