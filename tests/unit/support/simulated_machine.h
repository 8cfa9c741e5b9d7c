// A simulated processor and I/O space behind the image's machine interface,
// for host tests. Devices are plain port handlers; CPUID answers come from a
// table (loadable from a real CPU's dump); a halt becomes an exception.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "arch/machine.h"

struct machine_halted {};

struct port_device {
  uint16_t first_port;
  uint16_t port_count;
  std::function<uint8_t(uint16_t port)> read;
  std::function<void(uint16_t port, uint8_t value)> write;
};

struct port_write {
  uint16_t port;
  uint16_t value;
  int width;  // 1 or 2 bytes
};

struct simulated_machine {
  std::vector<port_device> devices;
  std::vector<port_write> port_writes;  // every write, in order
  uint8_t unclaimed_port_value = 0xff;  // what an empty port reads as

  std::map<std::pair<uint32_t, uint32_t>, cpuid_result> cpuid_table;  // (leaf, subleaf)
  bool cpuid_ignores_subleaf_for_leaf(uint32_t leaf) const;
  std::map<uint32_t, uint64_t> msrs;
  std::vector<std::pair<uint32_t, uint64_t>> msr_writes;

  uint64_t cr0 = 0x80050033, cr2 = 0, cr3 = 0, cr4 = 0x20;
  std::vector<uint64_t> invalidated_pages;
  descriptor_table_pointer idt{}, gdt{};
  int idt_loads = 0, gdt_loads = 0;

  uint64_t tsc = 0, tsc_step = 1000;
  std::deque<uint64_t> rdrand_values;  // empty: RDRAND reports no value ready
  int rdrand_failures = 0;  // attempts that report no value before the queue is used
  int rdrand_attempts = 0;
  int halts = 0;

  int memory_fences = 0;
  std::vector<uint64_t> flushed_cache_lines;
  // GHCB MSR value at each VMGEXIT, in order.
  std::vector<uint64_t> vmgexits;

  uint64_t rflags = 0x2;
  uint64_t rflags_fixed_bits = 0;  // bits a write cannot change (0x200000: no CPUID)

  bool x87_present = true;  // FNINIT then leaves the two words below
  uint16_t x87_status_word = 0, x87_control_word = 0x037f;
  int x87_inits = 0;
  uint64_t cr0_at_x87_init = 0;

  // Each run of the paging-toggle code: (code address, new top table). The
  // hook, when set, runs first (the copied code and tables are in place).
  std::vector<std::pair<uint64_t, uint64_t>> paging_toggles;
  std::function<void(uint64_t code_address, uint64_t top_table)> on_paging_toggle;
};

// The machine the interface talks to; reset_simulated_machine() restores it.
simulated_machine& machine();
void reset_simulated_machine();

// Loads CPUID answers from a dump with lines "LEAF SUBLEAF: EAX EBX ECX EDX"
// (hex, as `cpuid -r` style tools print them); '#' starts a comment.
void load_cpuid_dump(const std::string& text);

void attach_port_device(port_device device);
