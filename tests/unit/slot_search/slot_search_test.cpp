// Cutting regions into runs of candidate destinations: the edge cases one by
// one, the 1 GiB pages kept whole, the SRAT restriction, the full run table,
// and a brute-force reference over seeded random layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "decompressor/acpi.h"
#include "decompressor/kaslr.h"
#include "decompressor/slot_search.h"
#include "case_names.h"
#include "console_capture.h"
#include "guarded_bytes.h"
#include "kaslr_world.h"
#include "lib/boot_data_walk.h"

namespace {

constexpr uint64_t ceiling_4_level = uint64_t{1} << 46;
constexpr uint64_t needed_56m = 56 * MiB;
constexpr uint64_t top = ~uint64_t{0};

using run_list = std::vector<std::pair<uint64_t, uint64_t>>;

run_list recorded_runs() {
  run_list runs;
  for (uint32_t i = 0; i < kaslr_state.slot_run_count; i++) {
    uint64_t start = kaslr_state.slot_runs[i].run_start, count = kaslr_state.slot_runs[i].run_slot_count;
    runs.emplace_back(start, count);
  }
  return runs;
}

class slot_search : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kaslr_world::available()) << "the fixed host addresses are taken";
    world().reset();
    kaslr_state.address_ceiling = ceiling_4_level;
  }
  void avoid(const std::vector<avoided_range>& ranges) {
    for (size_t i = 0; i < ranges.size(); i++) kaslr_state.avoided_ranges[i] = ranges[i];
  }
};

struct scan_case {
  const char* name;
  uint64_t start, size, minimum;
  uint64_t ceiling;  // 0: 2^46
  std::vector<avoided_range> avoided;
  run_list runs;
};
PRINTED_AS_ITS_NAME(scan_case)

class region_scan : public slot_search, public testing::WithParamInterface<scan_case> {};

TEST_P(region_scan, records_runs) {
  const scan_case& c = GetParam();
  if (c.ceiling) kaslr_state.address_ceiling = c.ceiling;
  avoid(c.avoided);
  scan_region_for_slots(c.start, c.size, c.minimum, needed_56m);
  EXPECT_EQ(recorded_runs(), c.runs);
  uint64_t total = 0;
  for (auto& r : c.runs) total += r.second;
  EXPECT_EQ(kaslr_state.slot_total, total);
}

const scan_case scan_cases[] = {
    {"whole_region", 16 * MiB, 64 * MiB, 0, 0, {}, {{16 * MiB, 5}}},
    {"too_small_after_alignment", 16 * MiB + 1, 56 * MiB, 0, 0, {}, {}},
    {"exactly_needed", 18 * MiB, 56 * MiB, 0, 0, {}, {{18 * MiB, 1}}},
    {"clipped_by_minimum", 0, 80 * MiB, 16 * MiB, 0, {}, {{16 * MiB, 5}}},
    {"clipped_by_ceiling", 16 * MiB, 256 * MiB, 0, 80 * MiB, {}, {{16 * MiB, 5}}},
    {"ceiling_below_region", 256 * MiB, 256 * MiB, 0, 128 * MiB, {}, {}},
    {"split_in_the_middle", 16 * MiB, 240 * MiB, 0, 0, {{100 * MiB, 10 * MiB}}, {{16 * MiB, 15}, {110 * MiB, 46}}},
    {"head_too_short", 16 * MiB, 240 * MiB, 0, 0, {{40 * MiB, MiB}}, {{42 * MiB, 80}}},
    {"unaligned_blocker_end", 16 * MiB, 240 * MiB, 0, 0, {{100 * MiB, 1}}, {{16 * MiB, 15}, {102 * MiB, 50}}},
    {"equal_starts_short_first", 16 * MiB, 240 * MiB, 0, 0, {{100 * MiB, 2 * MiB}, {100 * MiB, 20 * MiB}},
     {{16 * MiB, 15}, {120 * MiB, 41}}},
    {"equal_starts_long_first", 16 * MiB, 240 * MiB, 0, 0, {{100 * MiB, 20 * MiB}, {100 * MiB, 2 * MiB}},
     {{16 * MiB, 15}, {120 * MiB, 41}}},
    {"overlapping_blockers", 16 * MiB, 240 * MiB, 0, 0, {{110 * MiB, 20 * MiB}, {100 * MiB, 20 * MiB}},
     {{16 * MiB, 15}, {130 * MiB, 36}}},
    {"empty_slot_avoids_nothing", 16 * MiB, 240 * MiB, 0, 0, {{0, 0}, {100 * MiB, 0}}, {{16 * MiB, 93}}},
    {"blocker_over_the_start", 16 * MiB, 240 * MiB, 0, 0, {{0, 20 * MiB}}, {{20 * MiB, 91}}},
    {"blocker_touching_the_end", 16 * MiB, 240 * MiB, 0, 0, {{256 * MiB, 20 * MiB}}, {{16 * MiB, 93}}},
    {"blocker_over_everything", 16 * MiB, 240 * MiB, 0, 0, {{0, GiB}}, {}},
    {"blocker_past_2_pow_64", 16 * MiB, 240 * MiB, 0, 0, {{100 * MiB, top - 50 * MiB}}, {{16 * MiB, 15}}},
    {"region_past_2_pow_64", GiB, top - 100 * MiB, 0, 4 * GiB, {}, {{GiB, 1509}}},
    {"region_at_the_top", top - 4 * MiB + 1, 4 * MiB, 0, top, {}, {}},
};
INSTANTIATE_TEST_SUITE_P(cases, region_scan, testing::ValuesIn(scan_cases),
                         case_name<scan_case>);

// Nodes in the fixed host memory, one indirect node naming data 100 MiB into
// it.
struct node_case {
  const char* name;
  uint32_t inner_type;
  uint64_t data_length;
  run_list runs;
};
PRINTED_AS_ITS_NAME(node_case)

class node_scan : public slot_search, public testing::WithParamInterface<node_case> {};

TEST_P(node_scan, cuts_nodes_and_named_data) {
  const node_case& c = GetParam();
  world().add_node(world_arena_base + 60 * MiB, node_pci_option_rom, 0x3000);
  world().add_indirect_node(world_arena_base + 2 * MiB, c.inner_type, world_arena_base + 100 * MiB, c.data_length);
  scan_region_for_slots(world_arena_base, 256 * MiB, 0, needed_56m);
  EXPECT_EQ(recorded_runs(), c.runs);
}

const node_case node_cases[] = {
    {"named_data_cut_out", 1, 10 * MiB, {{world_arena_base + 4 * MiB, 1}, {world_arena_base + 110 * MiB, 46}}},
    {"inner_type_names_nothing", node_indirect, 10 * MiB,
     {{world_arena_base + 4 * MiB, 1}, {world_arena_base + 62 * MiB, 70}}},
    {"empty_named_data", 1, 0, {{world_arena_base + 4 * MiB, 1}, {world_arena_base + 62 * MiB, 70}}},
};
INSTANTIATE_TEST_SUITE_P(cases, node_scan, testing::ValuesIn(node_cases),
                         case_name<node_case>);

// An indirect node whose payload is too short to name data is avoided for
// its own bytes only; the payload's bytes end at an unreadable page, so no
// field past them is read.
struct short_indirect_case {
  const char* name;
  uint32_t payload_bytes;
  run_list runs;
};
PRINTED_AS_ITS_NAME(short_indirect_case)

class short_indirect : public slot_search, public testing::WithParamInterface<short_indirect_case> {};

TEST_P(short_indirect, names_nothing_and_is_read_no_further) {
  const short_indirect_case& c = GetParam();
  guarded_bytes bytes(sizeof(boot_data_node) + c.payload_bytes);
  auto* node = bytes.as<boot_data_node>();
  node->next_node = 0;
  node->node_type = node_indirect;
  node->node_payload_bytes = c.payload_bytes;
  // What a full payload would hold: data at 5 GiB + 100 MiB.
  indirect_payload named{1, 0, 10 * MiB, world_arena_base + 100 * MiB};
  std::memcpy(node->node_payload, &named, std::min<size_t>(c.payload_bytes, sizeof named));
  world().block().header_copy.boot_data_list = bytes.address();
  scan_region_for_slots(world_arena_base, 256 * MiB, 0, needed_56m);
  EXPECT_EQ(recorded_runs(), c.runs);
}

const short_indirect_case short_indirect_cases[] = {
    {"no_payload", 0, {{world_arena_base, 101}}},
    {"without_the_address", 0x10, {{world_arena_base, 101}}},
    {"one_byte_short", 0x17, {{world_arena_base, 101}}},
    {"whole_payload", 0x18, {{world_arena_base, 23}, {world_arena_base + 110 * MiB, 46}}},
};
INSTANTIATE_TEST_SUITE_P(cases, short_indirect, testing::ValuesIn(short_indirect_cases),
                         case_name<short_indirect_case>);

// A list that loops back or runs on is taken to end after
// boot_data_walk_limit nodes, with one warning for the whole search.
class bounded_list : public slot_search {
 protected:
  // count - 1 nodes of 16 bytes in a row at the arena's 1 MiB, then one
  // node with a 3 MiB payload at 5 GiB + 60 MiB.
  void link_nodes(uint32_t count) {
    const uint64_t far = world_arena_base + 60 * MiB;
    world().add_node(far, node_pci_option_rom, 3 * MiB);
    uint64_t at = world_arena_base + MiB;
    for (uint32_t i = 0; i + 1 < count; i++, at += sizeof(boot_data_node)) {
      uint64_t next = i + 2 < count ? at + sizeof(boot_data_node) : far;
      *reinterpret_cast<boot_data_node*>(at) = {next, node_pci_option_rom, 0};
    }
    world().block().header_copy.boot_data_list = world_arena_base + MiB;
  }
};

const std::vector<std::string> bound_warning = {
    "boot_data_list longer than 1024 nodes (or looping): the rest is ignored"};

TEST_F(bounded_list, node_looping_to_itself_ends_the_list) {
  boot_data_node* node = world().add_node(world_arena_base + 60 * MiB, node_pci_option_rom, 0x3000);
  node->next_node = world_arena_base + 60 * MiB;
  scan_region_for_slots(world_arena_base, 256 * MiB, 0, needed_56m);
  EXPECT_EQ(recorded_runs(), (run_list{{world_arena_base, 3}, {world_arena_base + 62 * MiB, 70}}));
  EXPECT_EQ(captured_warnings(), bound_warning);
}

TEST_F(bounded_list, last_node_within_the_limit_is_avoided) {
  link_nodes(boot_data_walk_limit);
  scan_region_for_slots(world_arena_base, 256 * MiB, 0, needed_56m);
  EXPECT_EQ(recorded_runs(), (run_list{{world_arena_base + 2 * MiB, 2}, {world_arena_base + 64 * MiB, 69}}));
  EXPECT_TRUE(captured_warnings().empty());
}

TEST_F(bounded_list, node_past_the_limit_is_not_reached) {
  link_nodes(boot_data_walk_limit + 1);
  scan_region_for_slots(world_arena_base, 256 * MiB, 0, needed_56m);
  EXPECT_EQ(recorded_runs(), (run_list{{world_arena_base + 2 * MiB, 100}}));
  EXPECT_EQ(captured_warnings(), bound_warning);
}

struct keep_case {
  const char* name;
  uint64_t keep;
  std::vector<memory_region> regions;  // recorded one after the other
  run_list runs;
  uint64_t keep_left;
};
PRINTED_AS_ITS_NAME(keep_case)

class gib_pages : public slot_search, public testing::WithParamInterface<keep_case> {};

TEST_P(gib_pages, first_whole_pages_met_stay_free) {
  const keep_case& c = GetParam();
  kaslr_state.gib_pages_to_keep = c.keep;
  for (const memory_region& r : c.regions) record_slot_run(r, needed_56m);
  EXPECT_EQ(recorded_runs(), c.runs);
  EXPECT_EQ(kaslr_state.gib_pages_to_keep, c.keep_left);
}

const keep_case keep_cases[] = {
    {"nothing_to_keep", 0, {{512 * MiB, 2560 * MiB}}, {{512 * MiB, 1253}}, 0},
    {"one_page", 1, {{512 * MiB, 2560 * MiB}}, {{512 * MiB, 229}, {2 * GiB, 485}}, 0},
    {"more_than_the_region_has", 5, {{512 * MiB, 2560 * MiB}}, {{512 * MiB, 229}}, 3},
    {"page_at_the_start", 1, {{GiB, 2 * GiB}}, {{2 * GiB, 485}}, 0},
    {"no_whole_page_inside", 1, {{512 * MiB, GiB}}, {{512 * MiB, 485}}, 1},
    {"tail_too_short", 1, {{GiB, GiB + 32 * MiB}}, {}, 0},
    {"carried_to_the_next_region", 2, {{GiB, GiB}, {4 * GiB, 2 * GiB}}, {{5 * GiB, 485}}, 0},
    {"region_past_2_pow_64", 1, {{0 - 2 * GiB, 4 * GiB}}, {{0 - GiB, 484}}, 0},
};
INSTANTIATE_TEST_SUITE_P(cases, gib_pages, testing::ValuesIn(keep_cases),
                         case_name<keep_case>);

TEST_F(slot_search, region_smaller_than_needed_records_nothing) {
  record_slot_run({16 * MiB, 8 * MiB}, needed_56m);
  EXPECT_EQ(kaslr_state.slot_run_count, 0u);
}

struct immovable_case {
  const char* name;
  std::vector<immovable_range> ranges;
  memory_region region;
  run_list runs;
};
PRINTED_AS_ITS_NAME(immovable_case)

class immovable_scan : public slot_search, public testing::WithParamInterface<immovable_case> {};

TEST_P(immovable_scan, scans_only_intersections) {
  const immovable_case& c = GetParam();
  for (size_t i = 0; i < c.ranges.size(); i++) immovable_ranges[i] = c.ranges[i];
  immovable_count = static_cast<int32_t>(c.ranges.size());
  EXPECT_FALSE(scan_region_within_immovable(&c.region, 0, needed_56m));
  EXPECT_EQ(recorded_runs(), c.runs);
}

const immovable_case immovable_cases[] = {
    {"no_restriction", {}, {256 * MiB, 1280 * MiB}, {{256 * MiB, 613}}},
    {"two_intersections",
     {{0, 512 * MiB}, {GiB, GiB}},
     {256 * MiB, 1280 * MiB},
     {{256 * MiB, 101}, {GiB, 229}}},
    {"no_overlap", {{2 * GiB, GiB}}, {256 * MiB, 1280 * MiB}, {}},
    {"touching_is_no_overlap", {{0, 256 * MiB}, {1536 * MiB, GiB}}, {256 * MiB, 1280 * MiB}, {}},
    {"range_past_2_pow_64", {{GiB, top}}, {256 * MiB, 1280 * MiB}, {{GiB, 229}}},
};
INSTANTIATE_TEST_SUITE_P(cases, immovable_scan, testing::ValuesIn(immovable_cases),
                         case_name<immovable_case>);

// 101 separate pieces of 64 MiB each would make 101 runs.
struct full_case {
  const char* name;
  bool through_immovable;
};
PRINTED_AS_ITS_NAME(full_case)

class full_table : public slot_search, public testing::WithParamInterface<full_case> {};

TEST_P(full_table, drops_the_101st_run_and_says_so) {
  memory_region everything{0, 101 * 128 * MiB};
  if (GetParam().through_immovable) {
    for (int i = 0; i < 101; i++) immovable_ranges[i] = {uint64_t(i) * 128 * MiB, 64 * MiB};
    immovable_count = 101;
  } else {
    for (int i = 0; i < 8; i++) kaslr_state.avoided_ranges[i] = {uint64_t(i) * 128 * MiB + 64 * MiB, 64 * MiB};
    everything.size = 8 * 128 * MiB;
    // Eight runs fit below; fill the table up to 99 beforehand.
    kaslr_state.slot_run_count = 92;
  }
  EXPECT_TRUE(scan_region_within_immovable(&everything, 0, needed_56m));
  EXPECT_EQ(kaslr_state.slot_run_count, slot_run_capacity);
  EXPECT_EQ(kaslr_state.slot_runs[99].run_start, GetParam().through_immovable ? 99 * 128 * MiB : 7 * 128 * MiB);
  // Nothing more is taken once the table is full.
  uint64_t total = kaslr_state.slot_total;
  memory_region more{0, GiB};
  EXPECT_TRUE(scan_region_within_immovable(&more, 0, needed_56m));
  EXPECT_EQ(kaslr_state.slot_total, total);
}

INSTANTIATE_TEST_SUITE_P(cases, full_table, testing::Values(full_case{"plain", false}, full_case{"immovable", true}),
                         case_name<full_case>);

// The reference: every 2 MiB candidate inside one region (and one immovable
// range, when there are any), within [minimum, ceiling), whose reservation
// touches no avoided range, node or named data; with 1 GiB pages to keep,
// the first whole ones of each stretch between those ranges, in the order
// the walk meets them, are left out.
struct span {
  uint64_t start, end;
};

uint64_t saturated(uint64_t a, uint64_t b) { return a + b < a ? top : a + b; }

class random_layout {
 public:
  explicit random_layout(uint32_t seed) : random_(seed) {}

  void build() {
    world().reset();
    // Dense layouts: ranges meet candidates and each other edge to edge.
    dense_ = pick(2) == 0;
    bool wrapping_region = pick(5) == 0;
    uint64_t ceilings[] = {ceiling_4_level, address(), address() & ~(slot_alignment - 1), layout_base + 12 * GiB};
    ceiling_ = ceilings[pick(4)];
    if (wrapping_region) ceiling_ = std::min(ceiling_, layout_top);
    kaslr_state.address_ceiling = ceiling_;
    minimum_ = layout_base + pick(257) * slot_alignment;
    needed_ = (1 + pick(dense_ ? 8 : 64)) * slot_alignment;
    gib_keep_ = pick(3) == 0 ? 1 + pick(3) : 0;
    kaslr_state.gib_pages_to_keep = gib_keep_;

    regions_ = disjoint(1 + pick(6));
    if (wrapping_region) regions_.back().end = top;
    // Often a region over the nodes' memory at 5 GiB, where their payloads
    // decide which candidates remain.
    if (pick(3) != 0) {
      span around{world_arena_base - pick(64) * slot_alignment - pick(2) * pick(0x100000),
                  world_arena_base + world_arena_bytes + pick(64) * slot_alignment};
      bool overlaps = false;
      for (const span& r : regions_) overlaps = overlaps || (r.start < around.end && around.start < r.end);
      if (!overlaps) {
        regions_.push_back(around);
        std::sort(regions_.begin(), regions_.end(), [](const span& a, const span& b) { return a.start < b.start; });
      }
    }

    for (uint32_t i = 0; i < avoided_range_slots; i++) {
      if (pick(3) == 0) continue;
      uint64_t start = address();
      uint64_t size = pick(8) == 0 ? top - pick(1000) : pick(dense_ ? 16 : 1024) * 0x100000 + pick(2) * pick(0x1000);
      kaslr_state.avoided_ranges[i] = {start, size};
      if (size) blockers_.push_back({start, saturated(start, size)});
    }

    // Nodes one after the other in the arena, some with payloads of several
    // MiB that cross 2 MiB boundaries, linked in a shuffled order.
    std::vector<std::pair<uint64_t, uint32_t>> nodes;  // address, payload bytes
    uint64_t cursor = world_arena_base + 2 * MiB;
    for (uint32_t n = 0, count = pick(6); n < count; n++) {
      uint64_t at = cursor + pick(4) * MiB + pick(256) * 0x1000 + pick(16) * 0x10;
      uint32_t payload = pick(3) == 0 ? static_cast<uint32_t>((1 + pick(6)) * MiB + pick(0x100000)) : pick(5000);
      if (at + 16 + std::max<uint64_t>(payload, sizeof(indirect_payload)) > world_arena_base + world_arena_bytes) break;
      nodes.emplace_back(at, payload);
      cursor = at + 16 + std::max<uint64_t>(payload, sizeof(indirect_payload));
    }
    std::shuffle(nodes.begin(), nodes.end(), random_);
    for (auto [at, payload] : nodes) {
      if (pick(3) != 0) {
        link_node(at, 1 + pick(9), payload);
        node_blockers_.push_back({at, at + 16 + payload});
      } else {
        bool names = pick(3) != 0;
        uint64_t data = address(), length = pick(dense_ ? 16 : 512) * 0x100000 + pick(0x1000);
        world().add_indirect_node(at, names ? pick(10) : node_indirect, data, length);
        node_blockers_.push_back({at, at + 16 + sizeof(indirect_payload)});
        if (names && length) blockers_.push_back({data, data + length});
      }
    }

    if (pick(3) == 0) {
      immovable_ = disjoint(1 + pick(4));
      for (size_t i = 0; i < immovable_.size(); i++)
        immovable_ranges[i] = {immovable_[i].start, immovable_[i].end - immovable_[i].start};
      immovable_count = static_cast<int32_t>(immovable_.size());
    }
  }

  void scan() const {
    for (const span& r : regions_) {
      memory_region region{r.start, r.end - r.start};
      if (scan_region_within_immovable(&region, minimum_, needed_)) break;
    }
  }

  // What a search leaves when it knows only the nodes' 16-byte headers, or
  // keeps no 1 GiB page: the faults the reference must tell apart.
  enum class blind { none, node_payloads, gib_pages };

  std::vector<uint64_t> reference(blind b = blind::none) const {
    std::vector<span> all = blockers_;
    for (const span& n : node_blockers_)
      all.push_back(b == blind::node_payloads ? span{n.start, n.start + 16} : n);
    uint64_t keep = b == blind::gib_pages ? 0 : gib_keep_;
    std::vector<uint64_t> candidates;
    std::vector<span> pieces = immovable_.empty() ? std::vector<span>{{0, top}} : immovable_;
    for (const span& r : regions_)
      for (const span& p : pieces) {
        uint64_t lo = std::max({r.start, p.start, minimum_});
        uint64_t hi = std::min({r.end, p.end, ceiling_, layout_top});
        for (const span& gap : free_gaps(all, lo, hi)) {
          uint64_t first = (gap.start + slot_alignment - 1) & ~(slot_alignment - 1);
          if (first >= gap.end || gap.end - first < needed_) continue;
          span kept{0, 0};
          uint64_t gib_first = (first + GiB - 1) & ~(GiB - 1), gib_end = gap.end & ~(GiB - 1);
          if (keep && gib_first > first - 1 && gib_first < gib_end) {
            uint64_t pages = std::min(keep, (gib_end - gib_first) / GiB);
            keep -= pages;
            kept = {gib_first, gib_first + pages * GiB};
          }
          for (uint64_t c = first; c < gap.end && gap.end - c >= needed_; c += slot_alignment)
            if (touches_nothing(all, c) && !(kept.start < c + needed_ && c < kept.end)) candidates.push_back(c);
        }
      }
    return candidates;
  }

 private:
  // The layouts lie in [layout_base, layout_top), the fixed host memory (where
  // the nodes are) 5 GiB into it.
  static constexpr uint64_t layout_base = world_arena_base - 5 * GiB;
  static constexpr uint64_t layout_top = layout_base + 32 * GiB;

  uint64_t pick(uint64_t n) { return random_() % n; }
  // Often 2 MiB-aligned, so ranges meet candidates edge to edge.
  uint64_t address() {
    uint64_t a = layout_base + pick(dense_ ? 1024 : 8192) * slot_alignment;
    return pick(3) == 0 ? a + pick(512) * 0x1000 : a;
  }
  std::vector<span> disjoint(uint64_t n) {
    std::vector<uint64_t> cuts;
    for (uint64_t i = 0; i < 2 * n; i++) cuts.push_back(address());
    std::sort(cuts.begin(), cuts.end());
    std::vector<span> spans;
    for (uint64_t i = 0; i < n; i++)
      if (cuts[2 * i] < cuts[2 * i + 1]) spans.push_back({cuts[2 * i], cuts[2 * i + 1]});
    if (spans.empty()) spans.push_back({layout_base, layout_base + 16 * GiB});
    return spans;
  }
  // A node header linked last; its payload bytes are not written (the
  // search reads only the header of such a node).
  static void link_node(uint64_t at, uint32_t type, uint32_t payload) {
    *reinterpret_cast<boot_data_node*>(at) = {0, type, payload};
    // Nodes lie at any byte address: their links are reached as members of
    // the packed records, never through a plain uint64_t pointer.
    auto& header = world().block().header_copy;
    if (header.boot_data_list == 0) {
      header.boot_data_list = at;
      return;
    }
    auto* last = reinterpret_cast<boot_data_node*>(header.boot_data_list);
    while (last->next_node) last = reinterpret_cast<boot_data_node*>(last->next_node);
    last->next_node = at;
  }
  // [lo, hi) with every blocker taken out, as ascending stretches.
  static std::vector<span> free_gaps(std::vector<span> blockers, uint64_t lo, uint64_t hi) {
    std::sort(blockers.begin(), blockers.end(), [](const span& a, const span& b) { return a.start < b.start; });
    std::vector<span> gaps;
    uint64_t at = lo;
    for (const span& b : blockers) {
      if (at >= hi) break;
      if (b.end <= at || b.start >= hi) continue;
      if (b.start > at) gaps.push_back({at, b.start});
      at = std::max(at, b.end);
    }
    if (at < hi) gaps.push_back({at, hi});
    return gaps;
  }
  bool touches_nothing(const std::vector<span>& all, uint64_t c) const {
    for (const span& b : all)
      if (b.start < c + needed_ && c < b.end) return false;
    return true;
  }

  std::mt19937_64 random_;
  bool dense_ = false;
  uint64_t ceiling_ = 0, minimum_ = 0, needed_ = 0, gib_keep_ = 0;
  std::vector<span> regions_, immovable_, blockers_, node_blockers_;
};

TEST_F(slot_search, runs_match_brute_force_on_random_layouts) {
  int full_tables = 0, empty = 0, payloads_decide = 0, kept_pages_decide = 0;
  for (uint32_t seed = 1; seed <= 600; seed++) {
    random_layout layout(seed);
    layout.build();
    layout.scan();
    std::vector<uint64_t> recorded = kaslr_world::recorded_candidates();
    std::vector<uint64_t> expected = layout.reference();
    std::sort(recorded.begin(), recorded.end());
    std::vector<uint64_t> sorted_expected = expected;
    std::sort(sorted_expected.begin(), sorted_expected.end());
    ASSERT_EQ(std::adjacent_find(recorded.begin(), recorded.end()), recorded.end()) << "seed " << seed;
    if (kaslr_state.slot_run_count == slot_run_capacity) {
      full_tables++;
      ASSERT_TRUE(std::includes(sorted_expected.begin(), sorted_expected.end(), recorded.begin(), recorded.end()))
          << "seed " << seed;
    } else {
      ASSERT_EQ(recorded, sorted_expected) << "seed " << seed;
    }
    empty += expected.empty();
    payloads_decide += layout.reference(random_layout::blind::node_payloads) != expected;
    kept_pages_decide += layout.reference(random_layout::blind::gib_pages) != expected;
  }
  // The layouts must exercise both outcomes, not only trivial ones, and
  // enough of them must hang on the nodes' payloads and on the kept pages
  // that a search blind to either fails.
  EXPECT_LT(empty, 300);
  EXPECT_LT(full_tables, 60);
  EXPECT_GT(payloads_decide, 20) << "of 600";
  EXPECT_GT(kept_pages_decide, 20) << "of 600";
}

}  // namespace
