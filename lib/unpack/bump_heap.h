// The decompressor's scratch allocator: blocks never move, freeing only
// counts, and the area is reused once every block is freed.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct bump_heap_state {
  uint64_t heap_start;  // 0: not set up
  uint64_t heap_end;    // 0: no end check
  uint64_t heap_next;   // 0: not yet used
  uint32_t heap_live_blocks;
};

constexpr size_t heap_area_size = 0x30000;

extern "C" {
extern bump_heap_state bump_heap;
extern uint8_t heap_area[heap_area_size];

void* bump_heap_alloc(int32_t size);
void bump_heap_free(void* address);
}

// Points the heap at heap_area unless someone set it up already.
void bump_heap_setup_if_unset();
