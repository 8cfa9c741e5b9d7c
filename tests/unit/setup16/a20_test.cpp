// The A20 gate against a simulated chipset: which method opens it, in
// which order, and what the wrap-around test leaves behind.
#include <gtest/gtest.h>

#include "setup16/rm_a20.h"
#include "simulated_pc.h"

namespace {

// The switches choose which methods work, and methods logs each attempt in order, whether or not
// it opened the gate. kbc_expect_data links the two writes of the keyboard controller sequence.
struct chipset {
  bool kbc_present = true;
  bool kbc_opens = true;
  bool bios_opens = false;
  bool port92_opens = true;
  bool kbc_expect_data = false;
  std::vector<std::string> methods;
};

// Closes the gate, so a test that wants it open must set that afterwards. The handlers hold
// references, so pc and c must outlive their use.
void wire(simulated_pc& pc, chipset& c) {
  pc.a20_open = false;
  pc.port_read = [&pc, &c](uint16_t port) -> uint8_t {
    // A status of 0x00 means both controller buffers are empty, so commands can go out at once;
    // 0xff is what an absent device reads as.
    if (port == 0x64) return c.kbc_present ? 0x00 : 0xff;
    if (port == 0x92) return pc.a20_open ? 0x02 : 0x01;  // reset bit set: must be cleared
    return 0;
  };
  pc.port_written = [&pc, &c](uint16_t port, uint16_t value, bool) {
    if (port == 0x64 && value == 0xd1) c.kbc_expect_data = true;
    // 0xdf counts only as the data byte after command 0xd1 on port 0x64.
    if (port == 0x60 && c.kbc_expect_data && value == 0xdf) {
      c.methods.push_back("kbc");
      if (c.kbc_opens) pc.a20_open = true;
      c.kbc_expect_data = false;
    }
    if (port == 0x92) {
      EXPECT_EQ(value & 1, 0) << "port 0x92 write would reset the machine";
      c.methods.push_back("port92");
      if (c.port92_opens && (value & 2)) pc.a20_open = true;
    }
  };
  pc.bios = [&pc, &c](uint8_t n, interrupt_register_image& r) {
    if (n == 0x10 && high_byte(r.eax) == 0x0e) pc.screen += static_cast<char>(low_byte(r.eax));
    // Success is signalled by clearing carry; on failure the handler leaves the flag as it came
    // in.
    if (n == 0x15 && r.eax == 0x2401) {
      c.methods.push_back("bios");
      if (c.bios_opens) {
        pc.a20_open = true;
        r.eflags &= ~eflags_carry;
      }
    }
  };
}

TEST(a20, open_already_touches_neither_bios_nor_ports) {
  simulated_pc pc;
  chipset c;
  wire(pc, c);
  pc.a20_open = true;
  EXPECT_EQ(rm_a20_gate_on(), 0);
  EXPECT_TRUE(c.methods.empty());
  EXPECT_TRUE(pc.port_writes.empty()) << "only I/O delays";
}

TEST(a20, methods_in_order_until_one_opens_the_gate) {
  // Each row lists the attempts expected up to the first success. Without a controller "kbc" is
  // missing from the log, because its output byte is never sent.
  const struct {
    const char* name;
    bool bios, kbc_present, kbc, port92;
    std::vector<std::string> methods;
  } cases[] = {
      {"BIOS opens it", true, true, true, true, {"bios"}},
      {"keyboard controller opens it", false, true, true, true, {"bios", "kbc"}},
      {"only port 0x92, controller present", false, true, false, true, {"bios", "kbc", "port92"}},
      {"only port 0x92, no controller", false, false, false, true, {"bios", "port92"}},
  };
  for (const auto& k : cases) {
    simulated_pc pc;
    chipset c;
    c.bios_opens = k.bios, c.kbc_present = k.kbc_present, c.kbc_opens = k.kbc, c.port92_opens = k.port92;
    wire(pc, c);
    EXPECT_EQ(rm_a20_gate_on(), 0) << k.name;
    EXPECT_EQ(c.methods, k.methods) << k.name;
  }
}

TEST(a20, wrap_test_keeps_the_dword_at_0x200) {
  for (bool open : {false, true}) {
    simulated_pc pc;
    pc.a20_open = open;
    pc.memory[0x200] = 0x5a;
    // With the gate closed, address bit 20 is dropped and 0x100200 reaches 0x200. Equal contents
    // therefore prove nothing by themselves; the code must change one place, look at the other,
    // and put the old value back.
    pc.memory[0x100200] = 0x5a;  // same value above 1 MiB at first
    uint32_t result = rm_a20_is_open(32);
    EXPECT_EQ(result != 0, open);
    EXPECT_EQ(pc.memory[0x200], 0x5a);
  }
}

TEST(a20, no_controller_is_given_up_after_32_reads_of_0xff) {
  simulated_pc pc;
  pc.port_read = [](uint16_t port) -> uint8_t { return port == 0x64 ? 0xff : 0; };
  unsigned status_reads = 0;
  // A copy of the first handler; the wrapper replaces port_read, so calling that from inside would
  // recurse.
  auto read = pc.port_read;
  pc.port_read = [&](uint16_t port) -> uint8_t {
    status_reads += port == 0x64;
    return read(port);
  };
  EXPECT_EQ(rm_kbc_drain(), -1);
  EXPECT_EQ(status_reads, 32u);
}

// 255 rounds of every method, then the message and the halt; each round
// ends with 0x200000 test loops, so this one run takes a while.
TEST(leave_real_mode, a_gate_no_method_opens_fails_after_255_rounds_with_its_message) {
  simulated_pc pc;
  chipset c;
  // bios_opens is already false, so no method works. With no controller, just "bios" and "port92"
  // are logged in each round.
  c.kbc_present = false, c.kbc_opens = false, c.port92_opens = false;
  wire(pc, c);
  EXPECT_THROW(rm_leave_real_mode(), setup_halted);
  EXPECT_EQ(std::count(c.methods.begin(), c.methods.end(), "bios"), 255);
  EXPECT_EQ(std::count(c.methods.begin(), c.methods.end(), "port92"), 255);
  EXPECT_EQ(pc.screen, "A20 gate not responding, unable to boot...\r\n");
}

TEST(leave_real_mode, masks_interrupts_and_enters_the_32_bit_entry_with_the_block) {
  for (uint32_t hook : {0u, 0x90000010u}) {
    simulated_pc pc;
    setup_block.header_copy.protected_mode_entry = 0x100000;
    setup_block.header_copy.pre_switch_hook = hook;
    try {
      rm_leave_real_mode();
      // Reached only if the call returns normally; the jump to protected mode arrives as an
      // exception.
      FAIL();
    } catch (const entered_protected_mode& e) {
      EXPECT_EQ(e.entry, 0x100000u);
      // The block is passed as a linear address, segment times 16 plus offset.
      EXPECT_EQ(e.block, simulated_pc::setup_segment * 16u + rm_near_offset(&setup_block));
    }
    auto writes = pc.port_writes;
    std::vector<std::pair<uint16_t, uint16_t>> expected = {{0xf0, 0}, {0xf1, 0}, {0xa1, 0xff}, {0x21, 0xfb}};
    // Without a hook the code itself disables NMI through port 0x70, before the other writes; with
    // one, that write must not appear.
    if (!hook) expected.insert(expected.begin(), {0x70, 0x80});
    EXPECT_EQ(writes, expected) << "hook " << hook;
  }
}

}  // namespace
