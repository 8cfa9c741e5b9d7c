// The paths the placement choice, the RSDP lookup and the confidential-guest
// start-up take on a machine without SEV or TDX (and with "nokaslr"), which
// their full forms keep.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "coco/sev_startup.h"
#include "coco/tdx_ports.h"
#include "console_capture.h"
#include "decompressor/acpi.h"
#include "decompressor/console.h"
#include "decompressor/kaslr.h"
#include "lib/boot_globals.h"
#include "simulated_machine.h"

// The console stand-in has no hook table of its own.
extern "C" {
// hook_ports_if_tdx works on this table, and the TDX test fills it and reads it back.
port_io_hook_table port_io_hooks;
}

namespace {

constexpr uint32_t sev_status_msr = 0xc0010131;

class interim_paths : public testing::Test {
 protected:
  // These tests call the helpers directly, with no driver to record the block, so the pointer is
  // set here. The two encryption globals are cleared because detection leaves its results in them
  // for the next test.
  void SetUp() override {
    reset_simulated_machine();
    captured_warnings().clear();
    std::memset(&block, 0, sizeof(block));
    active_boot_block = &block;
    guest_encryption_status = 0;
    memory_encryption_mask = 0;
  }

  void set_command_line(const char* text) {
    command_line = text;
    uint64_t address = reinterpret_cast<uint64_t>(command_line.c_str());
    block.header_copy.command_line_low = static_cast<uint32_t>(address);
    block.command_line_high = static_cast<uint32_t>(address >> 32);
  }

  // Fills leaf 0x8000001f even when the highest leaf is below it, so a test can show that the
  // range is checked before the leaf is believed.
  void offer_sev(uint32_t highest_extended_leaf, uint32_t encryption_leaf_eax, uint64_t status) {
    machine().cpuid_table[{0x80000000, 0}] = {highest_extended_leaf, 0, 0, 0};
    machine().cpuid_table[{0x8000001f, 0}] = {encryption_leaf_eax, 0x33, 0, 0};
    machine().msrs[sev_status_msr] = status;
  }

  // Takes a plain function pointer, so a lambda passed here cannot capture the fixture; callers
  // reach the block through active_boot_block.
  bool halts(void (*operation)()) {
    try {
      operation();
      return false;
    } catch (const machine_halted&) {
      return true;
    }
  }

  boot_parameter_block block;
  std::string command_line;
};

// Randomisation is off with "nokaslr", now and once it exists.
TEST_F(interim_paths, nokaslr_keeps_addresses_and_says_so) {
  // The second line shows that the word is found after another one too.
  for (const char* line : {"nokaslr", "quiet nokaslr"}) {
    // Both lines run in one test, so without this the second would see two warnings and fail the
    // count.
    captured_warnings().clear();
    set_command_line(line);
    uint64_t output = 0x2000000, virt = 0x1000000;
    // The addresses go in by pointer and must come back unchanged, with no loader flag raised.
    pick_load_addresses(0x2345000, &output, 0x3800000, &virt);
    EXPECT_EQ(output, 0x2000000u) << line;
    EXPECT_EQ(virt, 0x1000000u) << line;
    EXPECT_EQ(block.header_copy.loader_flag_bits, 0) << line;
    ASSERT_EQ(captured_warnings().size(), 1u) << line;
    EXPECT_EQ(captured_warnings()[0], "KASLR disabled: 'nokaslr' on cmdline.");
  }
}

TEST_F(interim_paths, rsdp_from_loader_is_passed_on) {
  block.acpi_root_pointer = 0x7fe14000;
  EXPECT_EQ(rsdp_search(), 0x7fe14000u);
}

TEST_F(interim_paths, sev_start_up_clears_blob_handoff_without_sev) {
  // A nonzero leftover makes the clearing visible.
  block.cc_blob_handoff = 0xdeadbeef;
  sev_guest_startup(&block);
  EXPECT_EQ(block.cc_blob_handoff, 0u);
  EXPECT_EQ(guest_encryption_status, 0u);
  EXPECT_EQ(memory_encryption_mask, 0u);
  // A null block must be tolerated; the test passes this point by not crashing.
  sev_guest_startup(nullptr);
}

struct sev_case {
  const char* name;
  uint32_t highest_extended_leaf;
  uint32_t encryption_leaf_eax;
  uint64_t status;
  uint64_t cached_status;
  bool halts;
  // Defaults to 0, so only the row with an active guest spells it out.
  uint64_t mask = 0;
};

class sev_detection : public interim_paths, public testing::WithParamInterface<sev_case> {};

TEST_P(sev_detection, caches_status_and_sets_the_mask) {
  const sev_case& c = GetParam();
  // Highest leaf 0x8000001e is one short, so status 0x7 is ignored; EAX 0x1 lacks the SEV bit,
  // 0x2, with the same result. Status 0x10 is cached, but its bit 0 is clear and the mask stays 0.
  // Status 0x1 gives mask 1 << 0x33, which is bit 51.
  offer_sev(c.highest_extended_leaf, c.encryption_leaf_eax, c.status);
  block.cc_blob_handoff = 0x1234;
  // A halt is caught and reported as a result, so the checks below run either way.
  bool halted = halts([] { sev_guest_startup(active_boot_block); });
  EXPECT_EQ(halted, c.halts);
  EXPECT_EQ(block.cc_blob_handoff, 0u);
  EXPECT_EQ(guest_encryption_status, c.cached_status);
  EXPECT_EQ(memory_encryption_mask, c.mask);
}

// An SEV guest without SEV-ES and without a blob needs no exchange with the
// hypervisor: the C-bit of leaf 0x8000001f (EBX 0x33) becomes the mask.
const sev_case sev_cases[] = {
    {"leaf_out_of_range", 0x8000001e, 0x2, 0x7, 0, false},
    {"sev_not_supported", 0x8000001f, 0x1, 0x7, 0, false},
    {"supported_not_active", 0x8000001f, 0x2, 0x0, 0, false},
    {"inactive_status_kept", 0x80000021, 0x2, 0x10, 0x10, false},
    {"active_guest", 0x8000001f, 0x2, 0x1, 0x1, false, 1ull << 0x33},
};
INSTANTIATE_TEST_SUITE_P(cases, sev_detection, testing::ValuesIn(sev_cases),
                         [](const testing::TestParamInfo<sev_case>& info) { return info.param.name; });

uint8_t stand_in_input(uint16_t) { return 0; }
void stand_in_output(uint8_t, uint16_t) {}
void stand_in_word(uint16_t, uint16_t) {}

struct tdx_case {
  const char* name;
  // In the order EAX, EBX, ECX, EDX, so the vendor's middle part sits in the last field.
  cpuid_result leaf_21;
  bool tdx;
};

class tdx_detection : public interim_paths, public testing::WithParamInterface<tdx_case> {};

TEST_P(tdx_detection, leaves_hooks_or_routes_them_through_the_host) {
  const tdx_case& c = GetParam();
  machine().cpuid_table[{0x21, 0}] = c.leaf_21;
  // Known hooks go in first, so an untouched table can be told from a rewritten one.
  port_io_hooks = {stand_in_input, stand_in_output, stand_in_word};
  hook_ports_if_tdx();
  // All three hooks must change together, and only if all twelve vendor bytes match: 0x20202021
  // differs from the blanks in a single bit and leaves the table alone.
  EXPECT_EQ(port_io_hooks.input_byte, c.tdx ? &tdx_port_in_byte : &stand_in_input);
  EXPECT_EQ(port_io_hooks.output_byte, c.tdx ? &tdx_port_out_byte : &stand_in_output);
  EXPECT_EQ(port_io_hooks.output_word, c.tdx ? &tdx_port_out_word : &stand_in_word);
}

// "IntelTDX    " spread over EBX, EDX, ECX.
const tdx_case tdx_cases[] = {
    {"no_leaf", {0, 0, 0, 0}, false},
    {"tdx_guest", {0, 0x65746e49, 0x20202020, 0x5844546c}, true},
    {"registers_in_other_order", {0, 0x65746e49, 0x5844546c, 0x20202020}, false},
    {"vendor_without_blanks", {0, 0x65746e49, 0x00000000, 0x5844546c}, false},
    {"vendor_with_other_trailer", {0, 0x65746e49, 0x20202021, 0x5844546c}, false},
};
INSTANTIATE_TEST_SUITE_P(cases, tdx_detection, testing::ValuesIn(tdx_cases),
                         [](const testing::TestParamInfo<tdx_case>& info) { return info.param.name; });

}  // namespace
