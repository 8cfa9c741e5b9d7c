// The slot search against a reference built another way: the memory left
// once every avoided range, boot data node and named range is taken out,
// cut into 2 MiB-aligned runs, with whole 1 GiB pages kept free on request
// and only immovable memory counted when there is some. The nodes lie in a
// poisoned area with only their headers (and what an indirect node names)
// readable, whatever length they claim.
#include <algorithm>
#include <memory>

#include "decompressor/acpi.h"
#include "decompressor/kaslr.h"
#include "decompressor/slot_search.h"
#include "fuzz_support.h"
#include "image/boot_data_node.h"
#include "lib/boot_globals.h"

namespace {

constexpr uint64_t MiB = 0x100000, GiB = 0x40000000;
constexpr uint64_t top = ~uint64_t{0};

struct span {
  uint64_t start, end;  // end saturates at 2^64 - 1
};

uint64_t saturated(uint64_t a, uint64_t b) { return a + b < a ? top : a + b; }

class reference {
 public:
  reference(uint64_t ceiling, uint64_t minimum, uint64_t needed, uint64_t keep)
      : ceiling_(ceiling), minimum_(minimum), needed_(needed), keep_(keep) {}

  std::vector<span> blockers;
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  uint64_t keep() const { return keep_; }

  // The free gaps of [lo, hi) clipped to [minimum, ceiling), each from its
  // first 2 MiB boundary, recorded where the reservation fits.
  void scan(uint64_t lo, uint64_t hi) {
    uint64_t s = std::max(lo, minimum_), e = std::min(hi, ceiling_);
    std::vector<span> inside;
    for (const span& b : blockers)
      if (b.start < e && s < b.end) inside.push_back(b);
    std::sort(inside.begin(), inside.end(), [](const span& x, const span& y) { return x.start < y.start; });
    uint64_t gap = s;
    for (const span& b : inside) {
      if (b.start > gap) record_gap(gap, b.start);
      gap = std::max(gap, b.end);
    }
    if (gap < e) record_gap(gap, e);
  }

 private:
  void record_gap(uint64_t start, uint64_t end) {
    if (start > top - (2 * MiB - 1)) return;
    start = (start + 2 * MiB - 1) & ~(2 * MiB - 1);
    if (start >= end || end - start < needed_) return;
    record(start, end);
  }
  void add(uint64_t start, uint64_t end) { runs.emplace_back(start, (end - needed_ - start) / (2 * MiB) + 1); }
  void record(uint64_t start, uint64_t end) {
    bool page_inside = start <= top - (GiB - 1) && ((start + GiB - 1) & ~(GiB - 1)) < (end & ~(GiB - 1));
    if (keep_ == 0 || !page_inside) {
      add(start, end);
      return;
    }
    uint64_t first = (start + GiB - 1) & ~(GiB - 1), last = end & ~(GiB - 1);
    if (start + needed_ <= first) add(start, first);
    uint64_t pages = (last - first) / GiB, tail;
    if (keep_ >= pages) {
      keep_ -= pages;
      tail = last;
    } else {
      tail = first + keep_ * GiB;
      keep_ = 0;
    }
    if (tail + needed_ <= end) add(tail, end);
  }

  uint64_t ceiling_, minimum_, needed_, keep_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_reader in(data, size);
  uint8_t* area = world_area();
  // The layout lies in [base, base + 4 GiB), the nodes 1 GiB into it.
  const uint64_t base = (reinterpret_cast<uint64_t>(area) & ~(2 * MiB - 1)) - GiB;
  auto address = [&] {
    uint64_t a = base + in.below(2048) * 2 * MiB;
    return in.u8() % 3 == 0 ? a + in.below(512) * 0x1000 + in.below(2) : a;
  };

  std::memset(&kaslr_state, 0, sizeof kaslr_state);
  std::memset(immovable_ranges, 0, 16 * sizeof(immovable_range));
  immovable_count = 0;
  exact_block block_bytes(sizeof(boot_parameter_block));
  auto& block = *reinterpret_cast<boot_parameter_block*>(block_bytes.data());
  active_boot_block = &block;

  uint64_t ceilings[] = {uint64_t{1} << 46, top, address(), base + in.below(4096) * MiB};
  kaslr_state.address_ceiling = ceilings[in.u8() % 4];
  uint64_t minimum = in.u8() % 2 ? 0 : address();
  uint64_t needed = (1 + in.below(in.flag() ? 8 : 600)) * 2 * MiB;
  kaslr_state.gib_pages_to_keep = in.u8() % 4 == 0 ? in.below(4) : 0;
  reference ref(kaslr_state.address_ceiling, minimum, needed, kaslr_state.gib_pages_to_keep);

  for (uint32_t i = 0; i < avoided_range_slots; i++) {
    if (in.u8() % 3 == 0) continue;
    uint64_t start = in.u8() % 16 == 0 ? top - in.below(8 * MiB) : address();
    uint8_t kind = in.u8() % 8;
    uint64_t length = kind == 0 ? top - in.below(1000) : kind == 1 ? 0 : in.below(kind == 2 ? GiB : 64 * MiB);
    kaslr_state.avoided_ranges[i] = {start, length};
    if (length) ref.blockers.push_back({start, saturated(start, length)});
  }

  // Nodes on pages of their own, linked in input order. Open faults kept
  // out: a list that loops (no walk is bounded) and an indirect node
  // shorter than its fields (they are read all the same).
  boot_data_node* last = nullptr;
  std::vector<std::unique_ptr<readable_piece>> readable;
  bool page_taken[world_area_bytes / 0x1000] = {};
  for (unsigned n = in.u8() % 6; n > 0; n--) {
    size_t page = in.below(world_area_bytes / 0x1000 - 1);
    if (page_taken[page]) continue;
    page_taken[page] = true;
    uint8_t* at = area + page * 0x1000 + 8 * in.below(0x1000 / 8 - 8);
    bool indirect = in.flag();
    size_t header = sizeof(boot_data_node) + (indirect ? sizeof(indirect_payload) : 0);
    readable.push_back(std::make_unique<readable_piece>(at, header));
    auto* node = reinterpret_cast<boot_data_node*>(at);
    node->node_type = indirect ? node_indirect : static_cast<uint32_t>(in.below(10));
    uint32_t payload = static_cast<uint32_t>(in.below(in.flag() ? 8 * MiB : 4096));
    if (indirect && payload < sizeof(indirect_payload)) payload = sizeof(indirect_payload);
    node->node_payload_bytes = payload;
    uint64_t node_address = reinterpret_cast<uint64_t>(at);
    ref.blockers.push_back({node_address, saturated(node_address, sizeof(boot_data_node) + payload)});
    if (indirect) {
      auto* named = reinterpret_cast<indirect_payload*>(node->node_payload);
      named->inner_type = in.u8() % 4 == 0 ? node_indirect : static_cast<uint32_t>(in.below(10));
      named->inner_reserved = 0;
      named->data_address = address();
      named->data_length = in.u8() % 8 == 0 ? top : in.below(in.flag() ? 512 * MiB : 16 * MiB);
      if (named->inner_type != node_indirect && named->data_length)
        ref.blockers.push_back({named->data_address, saturated(named->data_address, named->data_length)});
    }
    (last ? last->next_node : block.header_copy.boot_data_list) = node_address;
    last = node;
  }

  std::vector<span> immovable;
  if (in.u8() % 3 == 0) {
    for (unsigned n = 1 + in.u8() % 8; n > 0; n--) {
      uint64_t start = address(), length = in.u8() % 8 == 0 ? top : in.below(2 * GiB);
      immovable_ranges[immovable.size()] = {start, length};
      immovable.push_back({start, saturated(start, length)});
    }
    immovable_count = static_cast<int32_t>(immovable.size());
    // Counts the table cannot hold are read as its capacity.
    if (in.u8() % 8 == 0) immovable_count = in.flag() ? -1 : immovable_range_capacity + 5;
  }

  bool full = false;
  for (unsigned n = 1 + in.u8() % 6; n > 0 && !full; n--) {
    uint64_t start = in.u8() % 8 == 0 ? in.below(64) * MiB : address();
    uint64_t length = in.u8() % 8 == 0 ? top - start : in.below(2 * GiB);
    memory_region region{start, length};
    full = scan_region_within_immovable(&region, minimum, needed);
    uint64_t end = saturated(start, length);
    if (immovable_count <= 0) {
      ref.scan(start, end);
    } else {
      int32_t count = std::min(immovable_count, immovable_range_capacity);
      for (int32_t i = 0; i < count; i++) {
        span r = i < static_cast<int32_t>(immovable.size()) ? immovable[static_cast<size_t>(i)] : span{0, 0};
        if (r.start >= end || start >= r.end) continue;
        ref.scan(std::max(r.start, start), std::min(r.end, end));
      }
    }
    REQUIRE(full == (kaslr_state.slot_run_count == slot_run_capacity));
  }

  // Recorded: the reference's runs, as far as the table holds them.
  size_t recorded = kaslr_state.slot_run_count;
  REQUIRE(recorded == std::min<size_t>(ref.runs.size(), slot_run_capacity));
  uint64_t total = 0;
  for (size_t i = 0; i < recorded; i++) {
    REQUIRE(kaslr_state.slot_runs[i].run_start == ref.runs[i].first);
    REQUIRE(kaslr_state.slot_runs[i].run_slot_count == ref.runs[i].second);
    total += ref.runs[i].second;
  }
  REQUIRE(kaslr_state.slot_total == total);
  if (!full) REQUIRE(kaslr_state.gib_pages_to_keep == ref.keep());

  active_boot_block = nullptr;
  return 0;
}
