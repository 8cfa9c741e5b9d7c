/*
 * Picks a load address in two passes over one memory map. The request is first normalised into a
 * window; the counting pass then stores each descriptor's slot count in the map itself, a random
 * value is scaled to a slot index, and the second pass walks the stored counts to turn that index
 * into an address. Both passes need the same map and window, and the map must be a private copy
 * because its virtual_start fields are overwritten.
 */
#include "efistub/random_slot.h"

namespace {

constexpr uint64_t all_ones = ~uint64_t{0};

// Round x up to a multiple of the power of two a; false when that passes 2^64.
bool round_up(uint64_t x, uint64_t a, uint64_t* out) {
  // Tested before the addition, since the sum would wrap to a small address. With a = 0x1000,
  // 0x1001 gives 0x2000, and 0 stays 0.
  if (x > all_ones - (a - 1)) return false;
  *out = (x + a - 1) & ~(a - 1);
  return true;
}

bool eligible(const efi_memory_descriptor* d, const random_slot_window& window) {
  if (d->type != EfiConventionalMemory) return false;
  if (d->attribute & efi_memory_hot_pluggable) return false;
  return !(window.honour_specific_purpose && (d->attribute & EFI_MEMORY_SP));
}

bool considered(const efi_memory_descriptor* d, const random_slot_total& total) {
  return !total.mirrored_only || (d->attribute & EFI_MEMORY_MORE_RELIABLE);
}

}  // namespace

bool make_random_slot_window(uint64_t size, uint64_t alignment, uint64_t lowest, uint64_t highest,
                             bool honour_specific_purpose, random_slot_window* window) {
  // Raising small values first also keeps 0 away from __builtin_clzll, whose result is undefined
  // for it. An alignment of 0x3000 gives shift 13 and so 0x2000.
  if (alignment < efi_page_size) alignment = efi_page_size;
  uint32_t shift = 63 - static_cast<uint32_t>(__builtin_clzll(alignment));
  window->alignment_shift = shift;
  window->alignment = uint64_t{1} << shift;
  window->lowest = lowest ? lowest : window->alignment;
  window->highest = highest;
  window->honour_specific_purpose = honour_specific_purpose;
  return round_up(size, efi_page_size, &window->rounded_size);
}

uint64_t descriptor_random_slots(const efi_memory_descriptor* d, const random_slot_window& window,
                                 uint64_t* first_slot) {
  if (!eligible(d, window) || d->number_of_pages == 0) return 0;
  // Inclusive ends, saturated, so a range reaching the top does not wrap.
  uint64_t start = d->physical_start;
  uint64_t last_page = d->number_of_pages - 1;
  // Up to all_ones >> 12, the product plus 0xfff still fits in 64 bits; beyond that the span
  // saturates.
  uint64_t span_past_first_page =
      last_page > (all_ones >> 12) ? all_ones : last_page * efi_page_size + (efi_page_size - 1);
  uint64_t end = span_past_first_page > all_ones - start ? all_ones : start + span_past_first_page;
  if (end > window.highest) end = window.highest;
  // Guarantees that the subtraction of rounded_size - 1 below cannot wrap.
  if (end < window.rounded_size) return 0;

  uint64_t first;
  if (!round_up(start > window.lowest ? start : window.lowest, window.alignment, &first)) return 0;
  // The highest start whose last byte is still at or below end. For the range 0x100000 to 0x3fffff
  // with size and alignment 0x100000, last_start is 0x300000, first is 0x100000, and the result is
  // 3 slots.
  uint64_t last_start = window.rounded_size ? end - (window.rounded_size - 1) : end;
  uint64_t last = last_start & ~(window.alignment - 1);
  if (last < first) return 0;
  *first_slot = first;
  return ((last - first) >> window.alignment_shift) + 1;
}

random_slot_total count_random_slots(memory_map_buffer* map, const random_slot_window& window) {
  uint64_t all = 0, mirrored = 0;
  uint64_t count = map_descriptor_count(map);
  for (uint64_t i = 0; i < count; i++) {
    efi_memory_descriptor* d = map_descriptor(map, i);
    uint64_t first;
    uint64_t slots = descriptor_random_slots(d, window, &first);
    // Written for ineligible descriptors too, as 0, so the second pass never meets a firmware
    // value here.
    d->virtual_start = slots;
    all += slots;
    if (d->attribute & EFI_MEMORY_MORE_RELIABLE) mirrored += slots;
  }
  return mirrored ? random_slot_total{mirrored, true} : random_slot_total{all, false};
}

uint64_t random_slot_target(uint64_t slots, uint32_t random) {
  // 128 bits: slots may need more than 32 bits of their own.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(slots) * random) >> 32);
}

bool random_slot_address(memory_map_buffer* map, const random_slot_window& window,
                         const random_slot_total& total, uint64_t target, uint64_t* address) {
  uint64_t count = map_descriptor_count(map);
  for (uint64_t i = 0; i < count; i++) {
    efi_memory_descriptor* d = map_descriptor(map, i);
    if (!considered(d, total)) continue;
    uint64_t slots = d->virtual_start;
    // target counts down across the descriptors considered: with counts 2, 0 and 5, target 3
    // becomes 1 and lands in the third. A total of 0 matches none and ends in false.
    if (target >= slots) {
      target -= slots;
      continue;
    }
    uint64_t first;
    descriptor_random_slots(d, window, &first);
    *address = first + (target << window.alignment_shift);
    return true;
  }
  return false;
}
