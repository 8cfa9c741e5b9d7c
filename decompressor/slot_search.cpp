/*
 * Turns usable memory into runs of candidate addresses, each a first address and a count at
 * slot_alignment steps. A region is first cut to immovable memory, then walked upward from one
 * blocker to the next, and each gap that is large enough goes to record_slot_run, which may hold
 * back whole 1 GiB pages before storing. The run table, the slot total and gib_pages_to_keep carry
 * over between calls, so the order of regions decides which pages are kept and which runs still
 * fit.
 */
#include "decompressor/slot_search.h"

#include "decompressor/acpi.h"
#include "decompressor/kaslr.h"
#include "image/boot_data_node.h"
#include "lib/boot_data_walk.h"
#include "lib/boot_globals.h"

namespace {

constexpr uint64_t node_header_bytes = sizeof(boot_data_node);

// Rounds up to a multiple of alignment (a power of two); false when that
// passes 2^64.
bool align_up(uint64_t& value, uint64_t alignment) {
  // Near 2^64 the sum wraps to a small number, which the comparison detects; value is then left
  // unchanged.
  uint64_t aligned = (value + (alignment - 1)) & ~(alignment - 1);
  if (aligned < value) return false;
  value = aligned;
  return true;
}

void store_run(uint64_t start, uint64_t count) {
  // A run that finds the table full is dropped uncounted, so slot_total stays the sum of the
  // stored counts.
  if (kaslr_state.slot_run_count >= slot_run_capacity) return;
  kaslr_state.slot_runs[kaslr_state.slot_run_count] = {start, count};
  kaslr_state.slot_run_count += 1;
  kaslr_state.slot_total += count;
}

// Both ends count: from 0x1000000 to 0x1500000 there are 3 slots at 2 MiB steps. last must not be
// below first, or the subtraction wraps.
uint64_t slots_between(uint64_t first, uint64_t last) { return (last - first) / slot_alignment + 1; }

bool run_table_full() { return kaslr_state.slot_run_count >= slot_run_capacity; }

struct blocker {
  uint64_t start, end;
  bool found;
};

// Keeps [start, end) when it overlaps [s, e) and starts lower than the one
// kept so far; on equal starts the one met first stays. Empty ranges avoid
// nothing.
void consider(blocker& b, uint64_t start, uint64_t end, uint64_t s, uint64_t e) {
  if (end == start || start >= e || s >= end) return;
  if (!b.found || start < b.start) b = {start, end, true};
}

blocker lowest_blocker(uint64_t s, uint64_t e) {
  blocker b{0, 0, false};
  // The whole array is walked; entries of size zero drop out in consider.
  for (const avoided_range& r : kaslr_state.avoided_ranges)
    consider(b, r.avoid_start, saturating_end(r.avoid_start, r.avoid_size), s, e);
  boot_data_walk walk = boot_data_walk_start(active_boot_block, walker_slot_search);
  while (const boot_data_node* node = boot_data_walk_next(&walk)) {
    uint64_t n = reinterpret_cast<uint64_t>(node);
    consider(b, n, saturating_end(n, node_header_bytes + node->node_payload_bytes), s, e);
    // A payload too short to name data names none.
    if (node->node_type == node_indirect && node->node_payload_bytes >= sizeof(indirect_payload)) {
      const indirect_payload* named = reinterpret_cast<const indirect_payload*>(node->node_payload);
      if (named->inner_type != node_indirect)
        consider(b, named->data_address, saturating_end(named->data_address, named->data_length), s, e);
    }
  }
  return b;
}

}  // namespace

extern "C" {

void record_slot_run(memory_region region, uint64_t needed) {
  uint64_t start = region.start;
  uint64_t end = saturating_end(start, region.size);
  if (end - start < needed) return;
  uint64_t gib_start = start;
  uint64_t gib_end = end & ~(gib_page_size - 1);
  bool whole_page_inside = align_up(gib_start, gib_page_size) && gib_start < gib_end;
  if (kaslr_state.gib_pages_to_keep == 0 || !whole_page_inside) {
    store_run(start, slots_between(start, end - needed));
    return;
  }

  if (start + needed <= gib_start) store_run(start, slots_between(start, gib_start - needed));

  // The pages kept are the first whole ones the walk meets.
  uint64_t pages = (gib_end - gib_start) / gib_page_size;
  uint64_t tail_start;
  // With 0x30000000 to 0x150000000 there are 4 whole pages from 0x40000000. Keeping 2 starts the
  // tail at 0xc0000000; keeping 6 uses up all 4, leaves 2 for later regions and starts the tail at
  // 0x140000000.
  if (kaslr_state.gib_pages_to_keep >= pages) {
    kaslr_state.gib_pages_to_keep -= pages;
    tail_start = gib_end;
  } else {
    tail_start = gib_start + kaslr_state.gib_pages_to_keep * gib_page_size;
    kaslr_state.gib_pages_to_keep = 0;
  }

  if (tail_start + needed <= end) store_run(tail_start, slots_between(tail_start, end - needed));
}

void scan_region_for_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t needed) {
  uint64_t s = start > minimum ? start : minimum;
  uint64_t e = saturating_end(start, size);
  if (e > kaslr_state.address_ceiling) e = kaslr_state.address_ceiling;
  if (run_table_full()) return;

  for (;;) {
    if (s >= e || !align_up(s, slot_alignment)) return;
    // Aligning can carry s past e, and e - s would then wrap to a huge size, so the order is
    // tested first.
    if (e < s || e - s < needed) return;
    blocker b = lowest_blocker(s, e);
    if (!b.found) {
      record_slot_run({s, e - s}, needed);
      return;
    }
    // A blocker may begin below s, when it reaches in from before; the test then fails and no gap
    // is recorded.
    if (b.start >= s + needed) record_slot_run({s, b.start - s}, needed);
    if (run_table_full()) return;
    // consider accepts only ranges that end above s, so each round moves s forward and the loop
    // ends. The new s may be unaligned, hence the rounding at the top.
    s = b.end;
  }
}

bool scan_region_within_immovable(const memory_region* region, uint64_t minimum, uint64_t needed) {
  if (immovable_count <= 0) {
    scan_region_for_slots(region->start, region->size, minimum, needed);
    return run_table_full();
  }
  uint64_t region_end = saturating_end(region->start, region->size);
  int32_t count = immovable_count < immovable_range_capacity ? immovable_count : immovable_range_capacity;
  for (int32_t i = 0; i < count; i++) {
    const immovable_range& r = immovable_ranges[i];
    uint64_t r_end = saturating_end(r.base, r.size);
    // Ranges that only touch the region are skipped, which also keeps hi - lo from wrapping.
    if (r.base >= region_end || region->start >= r_end) continue;
    uint64_t lo = r.base > region->start ? r.base : region->start;
    uint64_t hi = r_end < region_end ? r_end : region_end;
    scan_region_for_slots(lo, hi - lo, minimum, needed);
    if (run_table_full()) return true;
  }
  return false;
}

}  // extern "C"
