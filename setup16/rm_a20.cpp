// Address line 20 and the switch to protected mode.
#include "setup16/rm_a20.h"

#include "setup16/setup.h"

namespace {

constexpr unsigned a20_rounds = 255;
constexpr uint32_t quick_test_loops = 32;
// The long test also gives a slow gate time to switch.
constexpr uint32_t slow_test_loops = 0x200000;
constexpr uint32_t kbc_drain_rounds = 100000;
constexpr unsigned kbc_absent_reads = 32;
constexpr uint32_t wrap_test_linear = 0x200;

// Five descriptors, then the null IDT's six bytes.
const uint64_t boot_gdt[5] = {0, 0, 0x00cf9b000000ffff, 0x00cf93000000ffff, 0x0000890010000067};
const descriptor_pseudo null_idt = {0, 0};
descriptor_pseudo gdt_pseudo;

}  // namespace

// Returns nonzero when the line is open. Each round stores a new value low and reads 1 MiB higher;
// with the line closed both are one cell and match every time. A chance match in high memory ends
// when the next round's value differs.
uint32_t rm_a20_is_open(uint32_t loops) {
  uint32_t kept = rm_linear_read32(wrap_test_linear);
  uint32_t result = 0;
  for (uint32_t round = 0; round < loops; ++round) {
    uint32_t written = kept + round;
    rm_linear_write32(wrap_test_linear, written);
    rm_port_delay();
    // 0xffff0 + 0x210 is 0x100200, which wraps to 0x200 while the line is closed.
    uint32_t read = rm_high_read32(wrap_test_linear + 0x10);
    if (read != written) {
      result = read ^ written;
      break;
    }
  }
  rm_linear_write32(wrap_test_linear, kept);
  return result;
}

// Returns 0 once both controller buffers are empty, or -1 when the 32nd read of 0xff suggests no
// controller or the rounds run out.
int rm_kbc_drain() {
  unsigned absent_budget = kbc_absent_reads;
  for (uint32_t round = 0; round < kbc_drain_rounds; ++round) {
    rm_port_delay();
    uint8_t status = port_read8(0x64);
    if (status == 0xff) {
      if (--absent_budget == 0) return -1;
      rm_port_delay();
      port_read8(0x60);
      continue;
    }
    if (status & 1) {
      rm_port_delay();
      port_read8(0x60);
    } else if (!(status & 2)) {
      return 0;
    }
  }
  return -1;
}

// Retests after each method and stops at the first that worked, so the ports are touched only if
// the BIOS call did not help.
int rm_a20_gate_on() {
  for (unsigned round = 0; round < a20_rounds; ++round) {
    if (rm_a20_is_open(quick_test_loops)) return 0;
    interrupt_register_image r;
    rm_register_image_reset(&r);
    r.eax = 0x2401;
    rm_bios_call(0x15, &r, nullptr);
    if (rm_a20_is_open(quick_test_loops)) return 0;
    int controller = rm_kbc_drain();
    if (rm_a20_is_open(quick_test_loops)) return 0;
    if (controller == 0) {
      rm_kbc_drain();
      port_write8(0xd1, 0x64);
      rm_kbc_drain();
      port_write8(0xdf, 0x60);
      rm_kbc_drain();
      port_write8(0xff, 0x64);
      rm_kbc_drain();
      if (rm_a20_is_open(slow_test_loops)) return 0;
    }
    // Bit 1 opens the line; bit 0 would reset the machine, so it is written as 0.
    port_write8((port_read8(0x92) & ~1) | 2, 0x92);
    if (rm_a20_is_open(slow_test_loops)) return 0;
  }
  return -1;
}

void rm_leave_real_mode() {
  const image_boot_header& h = setup_block.header_copy;
  // With a hook, the interrupt-flag and NMI steps of the other branch are left to it.
  if (h.pre_switch_hook) {
    rm_far_call(h.pre_switch_hook);
  } else {
    rm_interrupts_off();
    port_write8(0x80, 0x70);
    rm_port_delay();
  }
  if (rm_a20_gate_on() != 0) {
    rm_emit_text("A20 gate not responding, unable to boot...\n");
    rm_halt();
  }
  port_write8(0, 0xf0);
  rm_port_delay();
  port_write8(0, 0xf1);
  rm_port_delay();
  port_write8(0xff, 0xa1);
  rm_port_delay();
  // 0xfb leaves only IRQ 2, the cascade, unmasked.
  port_write8(0xfb, 0x21);
  rm_port_delay();
  rm_load_idt(&null_idt);
  // The base must be a linear address, hence the run-time fill; the limit is 40 - 1 = 39.
  gdt_pseudo = {sizeof boot_gdt - 1, rm_linear_of(boot_gdt)};
  rm_load_gdt(&gdt_pseudo);
  rm_pe_bit_and_far_jump(h.protected_mode_entry, rm_linear_of(&setup_block));
}
