#include "lib/unpack/bump_heap.h"

extern "C" {
bump_heap_state bump_heap;
alignas(16) uint8_t heap_area[heap_area_size];
}

void bump_heap_setup_if_unset() {
  if (bump_heap.heap_start != 0) return;
  bump_heap.heap_start = reinterpret_cast<uint64_t>(heap_area);
  bump_heap.heap_end = bump_heap.heap_start + heap_area_size;
}

extern "C" void* bump_heap_alloc(int32_t size) {
  if (size < 0) return nullptr;
  uint64_t p = bump_heap.heap_next != 0 ? bump_heap.heap_next : bump_heap.heap_start;
  p = (p + 7) & ~uint64_t{7};
  // The pointer advances even when the block does not fit, so every later
  // request fails too until the live count drops to zero.
  bump_heap.heap_next = p + static_cast<uint64_t>(size);
  if (bump_heap.heap_end != 0 && bump_heap.heap_next >= bump_heap.heap_end) return nullptr;
  bump_heap.heap_live_blocks += 1;
  return reinterpret_cast<void*>(p);
}

extern "C" void bump_heap_free(void*) {
  bump_heap.heap_live_blocks -= 1;
  if (bump_heap.heap_live_blocks == 0) bump_heap.heap_next = bump_heap.heap_start;
}
