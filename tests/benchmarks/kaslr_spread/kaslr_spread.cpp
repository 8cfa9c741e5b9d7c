// How evenly the load-address choice spreads the kernel: many simulated
// choices on one fixed memory map (a 5 GiB machine with an initrd), with the
// entropy drawn from RDRAND, from the time-stamp counter alone, or from the
// 8254 timer alone. Reported per source: the chi-square of the physical slot
// and virtual position counts against a uniform spread, with the smallest
// and largest bucket.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include "decompressor/console.h"
#include "decompressor/kaslr.h"
#include "kaslr_world.h"
#include "simulated_machine.h"

namespace {

// Rebuilds the simulated machine and reseeds its entropy before each call to pick_load_addresses,
// outside the timed region. One unmeasured call comes first, and the candidates it records fix the
// physical buckets; the virtual buckets follow from arithmetic. Each measured choice is then
// counted in both tables, or as missed when its physical address is no candidate, and spread_of
// reduces the tables to the reported figures.
constexpr uint64_t default_output = 0x1000000;
constexpr uint64_t needed = 0x3800000;
// 476 steps of 2 MiB fit in 0x3b800000, and the + 1 counts the starting position too, giving 477
// buckets.
constexpr uint64_t virtual_positions = (0x3f000000 - needed) / 0x200000 + 1;
constexpr int64_t choices = 400000;

enum source { rdrand_source, tsc_source, timer_source };

// The seed is constant but the generator is shared by the sources, so the values one source draws
// depend on which benchmarks ran before it.
std::mt19937_64 random_values(20261218);
uint16_t timer_count = 0;

void build_machine(source s) {
  world().reset();
  kaslr_world& w = world();
  w.block().header_copy.inplace_unpack_span = 0x37dd000;
  w.add_map_entry(0, 0x9fc00);
  w.add_map_entry(0x9fc00, 0x400, map_kind_reserved);
  w.add_map_entry(0xf0000, 0x10000, map_kind_reserved);
  w.add_map_entry(0x100000, 0xbfee0000);
  w.add_map_entry(0xbffe0000, 0x20000, map_kind_reserved);
  w.add_map_entry(0xfffc0000, 0x40000, map_kind_reserved);
  w.add_map_entry(0x100000000, 0x40000000);
  w.set_command_line("console=ttyS0 root=/dev/vda");
  w.set_initrd(0x7f000000, 0x1000000);
  // The first flag is on for RDRAND alone, the second for RDRAND and the time-stamp counter; the
  // timer source runs with both off.
  w.offer_cpu(s == rdrand_source, s != timer_source);
  if (s == timer_source) {
    // Counter 0 read back at a random moment: status, low, high.
    attach_port_device({0x40, 4,
                        [](uint16_t port) -> uint8_t {
                          // Static, so the phase carries over from one rebuilt machine to the
                          // next, and port 0x40 has to be read in threes to stay aligned. A count
                          // of 0x1234 reads as 0x36, 0x34, 0x12.
                          static int byte = 0;
                          if (port != 0x40) return 0xff;
                          uint8_t b = byte == 0 ? 0x36 : byte == 1 ? timer_count & 0xff : timer_count >> 8;
                          byte = (byte + 1) % 3;
                          return b;
                        },
                        nullptr});
  }
}

void seed_entropy(source s) {
  switch (s) {
    case rdrand_source:
      machine().rdrand_values = {random_values(), random_values()};
      break;
    case tsc_source:
      // Some seconds into the boot at a few GHz, as the firmware left it.
      machine().tsc = 1000000000 + random_values() % 20000000000;
      break;
    // There are just 65536 possible counts, so 400000 choices use each about six times on average.
    case timer_source:
      timer_count = static_cast<uint16_t>(random_values());
      break;
  }
}

struct spread {
  double chi_square;
  uint64_t smallest, largest;
  double expected;
};

// Buckets of 8 and 12 expect 10 and give 0.4 + 0.4 = 0.8; a uniform random spread lands near the
// bucket count minus one. The buckets must not be empty, since the minimum and maximum are
// dereferenced.
spread spread_of(const std::vector<uint64_t>& buckets, uint64_t draws) {
  double expected = static_cast<double>(draws) / static_cast<double>(buckets.size());
  double chi = 0;
  for (uint64_t b : buckets) chi += (b - expected) * (b - expected) / expected;
  auto [lo, hi] = std::minmax_element(buckets.begin(), buckets.end());
  return {chi, *lo, *hi, expected};
}

void choice_spread(benchmark::State& state) {
  source s = static_cast<source>(state.range(0));
  if (!kaslr_world::available()) {
    state.SkipWithError("the fixed host addresses are taken");
    return;
  }
  port_io_hooks = {};

  build_machine(s);
  seed_entropy(s);
  uint64_t output = default_output, virt = 0x1000000;
  pick_load_addresses(0x1200000, &output, needed, &virt);
  std::map<uint64_t, size_t> slot_index;
  // A repeated candidate is not inserted and leaves the size as it was, so indices run from 0
  // without gaps.
  for (uint64_t c : kaslr_world::recorded_candidates()) slot_index.emplace(c, slot_index.size());

  std::vector<uint64_t> physical(slot_index.size()), positions(virtual_positions);
  uint64_t missed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    build_machine(s);
    seed_entropy(s);
    state.ResumeTiming();
    output = default_output;
    virt = 0x1000000;
    pick_load_addresses(0x1200000, &output, needed, &virt);
    auto slot = slot_index.find(output);
    if (slot == slot_index.end())
      missed++;
    else
      physical[slot->second]++;
    // Relies on virt lying within the 477 positions that start at 0x1000000; 0x1400000 lands in
    // bucket 2.
    positions[(virt - 0x1000000) / 0x200000]++;
  }

  uint64_t draws = static_cast<uint64_t>(state.iterations());
  // Missed draws sit in no physical bucket, so they are left out of that table's expected count.
  spread p = spread_of(physical, draws - missed), v = spread_of(positions, draws);
  state.counters["phys_chi2"] = p.chi_square;
  state.counters["phys_slots"] = static_cast<double>(physical.size());
  state.counters["phys_min"] = static_cast<double>(p.smallest);
  state.counters["phys_max"] = static_cast<double>(p.largest);
  state.counters["virt_chi2"] = v.chi_square;
  state.counters["virt_min"] = static_cast<double>(v.smallest);
  state.counters["virt_max"] = static_cast<double>(v.largest);
  state.counters["missed"] = static_cast<double>(missed);
  const char* names[] = {"rdrand", "tsc", "timer"};
  std::printf(
      "%s: %llu choices; physical: %zu slots, chi-square %.1f (df %zu), buckets %llu..%llu (expected %.1f)%s; "
      "virtual: %llu positions, chi-square %.1f (df %llu), buckets %llu..%llu (expected %.1f)\n",
      names[s], static_cast<unsigned long long>(draws), physical.size(), p.chi_square, physical.size() - 1,
      static_cast<unsigned long long>(p.smallest), static_cast<unsigned long long>(p.largest), p.expected,
      missed ? " OUTSIDE THE SLOTS" : "", static_cast<unsigned long long>(virtual_positions), v.chi_square,
      static_cast<unsigned long long>(virtual_positions - 1), static_cast<unsigned long long>(v.smallest),
      static_cast<unsigned long long>(v.largest), v.expected);
}

// A fixed iteration count gives each source the same number of draws, so their chi-squares can be
// compared directly.
BENCHMARK(choice_spread)
    ->ArgName("source")
    ->Arg(rdrand_source)
    ->Arg(tsc_source)
    ->Arg(timer_source)
    ->Iterations(choices)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// The capturing console records every warning; the choices here print none.
BENCHMARK_MAIN();
