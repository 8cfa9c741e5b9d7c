/*
 * Replaces the entry GDT and points 32 interrupt gates at equally spaced assembly stubs, so that
 * an exception ends as a failed check and a finished report. The flag `stopping` is what a second
 * exception meets: if one arrives while the first is still being printed, it skips the printing
 * and exits with the failure code.
 */
#include "exceptions.h"

#include "machine_access.h"
#include "report.h"

extern "C" char exception_stubs[];

namespace {

constexpr uint16_t kernel_code_selector = 0x10;
constexpr unsigned exception_vectors = 32;
constexpr uint64_t stub_stride = 16;

// Null, 32-bit code (unused), 64-bit code, data.
const uint64_t kernel_gdt[] = {
    0,
    0x00cf9a000000ffff,
    0x00af9a000000ffff,
    0x00cf92000000ffff,
};

struct __attribute__((packed)) interrupt_gate {
  uint16_t offset_low;
  uint16_t selector;
  uint8_t stack_table;
  uint8_t type;  // 0x8e: present, ring 0, 64-bit interrupt gate
  uint16_t offset_middle;
  uint32_t offset_high;
  uint32_t reserved;
};
static_assert(sizeof(interrupt_gate) == 16);

interrupt_gate interrupt_table[exception_vectors];
bool stopping;

}  // namespace

void install_exception_handling() {
  load_gdt({sizeof(kernel_gdt) - 1, reinterpret_cast<uint64_t>(kernel_gdt)}, kernel_code_selector);
  for (unsigned v = 0; v < exception_vectors; ++v) {
    // Stubs are found by arithmetic, so they must sit exactly 16 bytes apart in vector order:
    // vector 14 enters at exception_stubs + 224.
    uint64_t handler = reinterpret_cast<uint64_t>(exception_stubs) + v * stub_stride;
    interrupt_table[v] = {static_cast<uint16_t>(handler), kernel_code_selector, 0, 0x8e,
                          static_cast<uint16_t>(handler >> 16), static_cast<uint32_t>(handler >> 32),
                          0};
  }
  load_idt({sizeof(interrupt_table) - 1, reinterpret_cast<uint64_t>(interrupt_table)});
}

void exception_stop(const exception_frame* frame) {
  // A fault while reporting one: give up at once, still as a failure.
  if (stopping) {
    port_out32(debug_exit_port, exit_code_fail);
    halt_forever();
  }
  // Set before the first output, so that a fault in the printing below takes the early exit
  // instead of recursing.
  stopping = true;
  check_fail_begin("exception");
  emit_text("vector ");
  emit_hex(frame->vector);
  emit_text(" error ");
  emit_hex(frame->error_code);
  emit_text(" rip ");
  emit_hex(frame->rip);
  emit_text(" cr2 ");
  emit_hex(read_cr2());
  end_line();
  finish_report();
}
