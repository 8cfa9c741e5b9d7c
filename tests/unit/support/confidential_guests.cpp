#include "confidential_guests.h"

#include "simulated_machine.h"

namespace {

constexpr uint32_t tsc_bit = 1u << 4;

// What the firmware left unaccepted; everything else it accepted itself.
std::vector<std::pair<uint64_t, uint64_t>> left_unaccepted;

bool left_unaccepted_at(uint64_t address) {
  for (const auto& [start, end] : left_unaccepted)
    if (address >= start && address < end) return true;
  return false;
}

void become_tdx() {
  left_unaccepted.clear();
  simulate_tdx_guest();
  // What a TDX guest's CPUID shows the image besides the vendor leaf: the
  // time-stamp counter (the entropy then needs no timer ports).
  machine().cpuid_table[{0x1, 0}].edx |= tsc_bit;
  if (machine().cpuid_table[{0x0, 0}].eax < 0x21) machine().cpuid_table[{0x0, 0}].eax = 0x21;
}

void tdx_leave_unaccepted(uint64_t start, uint64_t end) { left_unaccepted.emplace_back(start, end); }

bool tdx_accepted(uint64_t address) {
  return !left_unaccepted_at(address) || machine().tdx.accepted_pages.count(address >> 12) != 0;
}

std::vector<std::pair<uint64_t, uint64_t>> tdx_runs() {
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (const memory_event& e : machine().tdx.accepts) {
    const uint64_t end = e.address + (uint64_t{0x1000} << (9 * e.level));
    if (!runs.empty() && runs.back().second == e.address)
      runs.back().second = end;
    else
      runs.emplace_back(e.address, end);
  }
  return runs;
}

void tdx_refuse(uint64_t address) {
  for (int level = 0; level <= 2; level++)
    machine().tdx.refused_accepts.insert({address & ~((uint64_t{0x1000} << (9 * level)) - 1), level});
}

}  // namespace

const std::vector<confidential_guest>& confidential_guests() {
  static const std::vector<confidential_guest> rows = {
      {"tdx", become_tdx, tdx_leave_unaccepted, tdx_accepted, tdx_runs, tdx_refuse, "TDX: Failed to accept memory"},
  };
  return rows;
}
