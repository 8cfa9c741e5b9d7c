// The early interrupt table: gate encoding, the three stages, NMI counting
// and the report that retiring prints first.
#include <gtest/gtest.h>

#include <cstring>

#include "decompressor/boot_idt.h"
#include "lib/boot_globals.h"
#include "paging_test_support.h"
#include "simulated_machine.h"

// The stubs are image-only assembly; here they only need addresses.
extern "C" {
// C linkage gives these the plain symbol names of the assembly stubs. They are never called here;
// their addresses only serve to identify gates.
void page_fault_entry_stub() {}
void nmi_entry_stub() {}
void vc_entry_stub_early() {}
void vc_entry_stub_ghcb() {}
}

namespace {

uint64_t address_of(void (*f)()) { return reinterpret_cast<uint64_t>(f); }

std::array<uint8_t, 16> gate_bytes(uint32_t vector) {
  std::array<uint8_t, 16> bytes;
  std::memcpy(bytes.data(), &decompressor_idt.gates[vector], 16);
  return bytes;
}

// The handler address a gate names, read back from its bytes.
uint64_t gate_handler(uint32_t vector) {
  // The address is stored in three pieces: bits 0-15 in bytes 0-1, bits 16-31 in bytes 6-7 and
  // bits 32-63 in bytes 8-11.
  auto b = gate_bytes(vector);
  uint64_t low = b[0] | b[1] << 8, middle = b[6] | b[7] << 8;
  // Each byte is widened before the shift. As an int, a top byte of 0x80 or more would reach the
  // sign bit and spill ones into the upper half.
  uint64_t high = uint64_t{b[8]} | uint64_t{b[9]} << 8 | uint64_t{b[10]} << 16 | uint64_t{b[11]} << 24;
  return low | middle << 16 | high << 32;
}

bool gate_empty(uint32_t vector) {
  auto b = gate_bytes(vector);
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// Goes through the 32 vectors, so a gate left over from an earlier stage fails the test just as a
// missing one does.
void expect_only_gates(std::initializer_list<std::pair<uint32_t, void (*)()>> gates) {
  for (uint32_t v = 0; v < 32; v++) {
    const std::pair<uint32_t, void (*)()>* want = nullptr;
    for (const auto& g : gates)
      if (g.first == v) want = &g;
    if (want) {
      EXPECT_EQ(gate_handler(v), address_of(want->second)) << "vector " << v;
      // 0x8f marks a present 64-bit trap gate with privilege level 0.
      EXPECT_EQ(gate_bytes(v)[5], 0x8f) << "vector " << v;
    } else {
      EXPECT_TRUE(gate_empty(v)) << "vector " << v;
    }
  }
}

class boot_idt : public ::testing::Test {
 protected:
  void SetUp() override { reset_boot_state(four_level_paging); }
  void expect_loaded_table() {
    // The limit is the offset of the last byte: 32 gates of 16 bytes make 512, less one is 0x1ff.
    EXPECT_EQ(machine().idt.limit, 0x1ff);
    EXPECT_EQ(machine().idt.base, reinterpret_cast<uint64_t>(decompressor_idt.gates));
  }
};

TEST(trap_gate, encoding) {
  struct row {
    uint64_t handler;
    uint8_t bytes[16];
  };
  // Handler 0x123456789abcdef0 splits into 0xdef0, 0x9abc and 0x12345678, each stored low byte
  // first. The last row has its high bits set, to catch a lost or sign-damaged upper half.
  const row rows[] = {
      {0x0000000000000000, {0x00, 0x00, 0x10, 0x00, 0x00, 0x8f, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x123456789abcdef0, {0xf0, 0xde, 0x10, 0x00, 0x00, 0x8f, 0xbc, 0x9a, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}},
      {0x0000000001234567, {0x67, 0x45, 0x10, 0x00, 0x00, 0x8f, 0x23, 0x01, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0}},
      {0xffffffff8000ffff, {0xff, 0xff, 0x10, 0x00, 0x00, 0x8f, 0x00, 0x80, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
  };
  for (const row& r : rows) {
    idt_gate gate = trap_gate_for(r.handler);
    EXPECT_EQ(std::memcmp(&gate, r.bytes, 16), 0) << std::hex << r.handler;
  }
}

TEST_F(boot_idt, stage1_holds_the_early_vc_gate_only) {
  install_vc_idt();
  expect_loaded_table();
  EXPECT_EQ(machine().idt_loads, 1);
  expect_only_gates({{29, vc_entry_stub_early}});
}

// Vector 29 was filled by the first stage, so finding it empty shows that the second stage clears
// it.
TEST_F(boot_idt, stage2_without_sev_es_empties_the_vc_gate) {
  install_vc_idt();
  install_boot_idt();
  expect_loaded_table();
  EXPECT_EQ(machine().idt_loads, 2);
  expect_only_gates({{14, page_fault_entry_stub}, {2, nmi_entry_stub}});
}

TEST_F(boot_idt, stage2_on_sev_es_takes_the_ghcb_vc_gate) {
  // Bit 0 says SEV and bit 1 SEV-ES, so 0x3 has both, while the 0x1 of the next test has SEV
  // alone.
  guest_encryption_status = 0x3;
  install_vc_idt();
  install_boot_idt();
  expect_only_gates({{14, page_fault_entry_stub}, {2, nmi_entry_stub}, {29, vc_entry_stub_ghcb}});
}

TEST_F(boot_idt, sev_without_es_gets_no_vc_gate) {
  guest_encryption_status = 0x1;
  install_vc_idt();
  install_boot_idt();
  EXPECT_TRUE(gate_empty(29));
}

// The two loads are the install and the null table. With no NMI counted, retiring prints nothing.
TEST_F(boot_idt, retiring_loads_the_null_table_without_a_ghcb) {
  install_boot_idt();
  retire_boot_idt();
  EXPECT_EQ(machine().idt.limit, 0);
  EXPECT_EQ(machine().idt.base, 0u);
  EXPECT_EQ(machine().idt_loads, 2);
  EXPECT_EQ(console_transcript(), "");
}

TEST_F(boot_idt, spurious_nmis_are_counted_and_reported_while_the_table_is_in_force) {
  install_boot_idt();
  trap_frame frame{};
  early_nmi_handler(&frame, 0);
  early_nmi_handler(nullptr, 0x1234);  // both arguments are ignored
  EXPECT_EQ(early_nmi_count, 2u);

  bool printed_after_retiring = false;
  // Runs on console output and notes whether the null table was already loaded by then. The |=
  // keeps an early hit from being overwritten by later output.
  on_console_output() = [&] { printed_after_retiring |= machine().idt.limit == 0; };
  retire_boot_idt();
  EXPECT_EQ(console_transcript(), "Spurious early NMIs ignored: 2\n");
  EXPECT_FALSE(printed_after_retiring);
  EXPECT_EQ(machine().idt.limit, 0);
}

TEST_F(boot_idt, nmi_count_is_printed_in_decimal) {
  install_boot_idt();
  // Twelve has two decimal digits but is a single "c" in hexadecimal, so a wrong base or digit
  // order would show.
  for (int i = 0; i < 12; i++) early_nmi_handler(nullptr, 0);
  retire_boot_idt();
  EXPECT_EQ(console_transcript(), "Spurious early NMIs ignored: 12\n");
}

}  // namespace
