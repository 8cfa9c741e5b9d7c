// Shared set-up of the load-address choice tests and the prediction of what
// the choice must pick from the entropy it draws.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "console_capture.h"
#include "kaslr_world.h"
#include "lib/boot_entropy.h"
#include "simulated_machine.h"

constexpr uint64_t default_output = 0x1000000;
constexpr uint64_t kernel_needed = 0x3800000;
constexpr uint64_t payload_input = 0x1200000;
constexpr uint32_t unpack_span = 0x37dd000;
constexpr uint64_t virtual_positions = 477;

inline const std::string warning_no_region = "Physical KASLR disabled: no suitable memory region!";
inline const std::string warning_invalid = "Invalid physical address chosen!\n";
inline const std::string warning_repeated_gib = "Repeatedly set hugeTLB page size of 1G!\n";
inline const std::string warning_nokaslr = "KASLR disabled: 'nokaslr' on cmdline.";

const std::deque<uint64_t> rdrand_script = {0x0123456789abcdef, 0xfedcba9876543210};

class kaslr_test : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kaslr_world::available()) << "the fixed host addresses are taken";
    world().reset();
    world().block().header_copy.inplace_unpack_span = unpack_span;
    machine().rdrand_values = rdrand_script;
  }

  void pick(uint64_t default_destination = default_output, uint64_t needed = kernel_needed) {
    output = default_destination;
    virt = 0x1000000;
    pick_load_addresses(payload_input, &output, needed, &virt);
  }

  // Draws the entropy again from the machine as it stood before the choice
  // (the block as the choice left it, which it hashed): the physical pick
  // happens only with candidates, the virtual one always.
  struct picks {
    std::optional<uint64_t> physical;
    uint64_t virt;
  };
  picks predicted(uint64_t needed = kernel_needed) {
    machine().tsc = 0;
    machine().rdrand_values = rdrand_script;
    picks p{};
    if (kaslr_state.slot_total != 0) {
      uint64_t r = boot_entropy_u64() % kaslr_state.slot_total;
      for (uint32_t i = 0; i < kaslr_state.slot_run_count && !p.physical; i++) {
        const slot_run& run = kaslr_state.slot_runs[i];
        if (r < run.run_slot_count)
          p.physical = run.run_start + r * slot_alignment;
        else
          r -= run.run_slot_count;
      }
    }
    uint64_t positions = (0x3f000000 - needed) / slot_alignment + 1;
    p.virt = 0x1000000 + (boot_entropy_u64() % positions) * slot_alignment;
    return p;
  }

  uint64_t output = 0, virt = 0;
};
