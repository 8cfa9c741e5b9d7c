// Shared set-up of the console tests: a zeroed console state, the default
// port hooks, a fresh simulated machine and an active block whose command
// line the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "decompressor/console.h"
#include "lib/boot_globals.h"
#include "simulated_machine.h"

class console_test : public testing::Test {
 protected:
  void SetUp() override {
    reset_simulated_machine();
    early_console_state = {};
    port_io_hooks = {port_in_byte, port_out_byte, port_out_word};
    block_ = {};
    active_boot_block = &block_;
  }
  void TearDown() override {
    active_boot_block = nullptr;
    early_console_state = {};
    port_io_hooks = {};
  }

  void set_command_line(const std::string& text) {
    command_line_ = text;
    auto address = reinterpret_cast<uint64_t>(command_line_.c_str());
    block_.header_copy.command_line_low = static_cast<uint32_t>(address);
    block_.command_line_high = static_cast<uint32_t>(address >> 32);
  }

  boot_parameter_block block_;
  std::string command_line_;
};
