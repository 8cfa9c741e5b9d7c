// A simulated PC behind rm_machine.h for the setup program's host tests.
// One instance is current; each test makes a fresh one, which also clears
// the program's working data.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "setup16/setup.h"

struct simulated_pc {
  static constexpr uint16_t setup_segment = 0x1000;
  static constexpr uint32_t working_end_offset = 0x5a00;

  simulated_pc();
  ~simulated_pc();

  // BIOS services: called with the interrupt number and the loaded
  // registers, which the service changes into its answer.
  std::function<void(uint8_t, interrupt_register_image&)> bios;
  // Ports: reads answer from `port_read`, else 0xff; writes are logged.
  std::function<uint8_t(uint16_t)> port_read;
  std::function<void(uint16_t, uint16_t, bool)> port_written;
  std::vector<std::pair<uint16_t, uint16_t>> port_writes;  // (port, value), I/O delays aside
  uint64_t port_delays = 0;

  // Linear memory: 1 MiB and 64 KiB above it, wrapped at 1 MiB while the
  // A20 line is closed.
  std::vector<uint8_t> memory;
  bool a20_open = true;

  // CPU.
  bool has_cpuid = true;
  bool has_ac_flag = true;
  std::map<uint32_t, cpuid_registers> cpuid_leaves;
  std::map<uint32_t, uint64_t> msrs;
  std::function<void(uint32_t, uint64_t)> msr_written;
  uint32_t cr0 = 0x10;
  uint32_t fpu_status_and_control = 0x037f0000;
  uint32_t stack_pointer = 0xfff0;

  std::string screen;  // teletype output
  std::vector<uint8_t> keys;  // INT 16h keystrokes waiting

  // The program's near objects are host objects; a BIOS service that fills
  // ES:DI reaches them through this.
  void* near(uint16_t segment, uint32_t offset);
  void write_command_line(uint32_t linear, const std::string& text);

  static simulated_pc* current;
};

// Thrown by rm_halt and rm_pe_bit_and_far_jump, which do not return.
struct setup_halted {};
struct entered_protected_mode {
  uint32_t entry, block;
};

// Runs the setup program's console hooks as the main sequence installs them.
void install_plain_port_hooks();
