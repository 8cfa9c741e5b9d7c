// The setup program's main sequence, its heap and the gateway idiom.
#include "setup16/setup.h"

// Runs the setup program from start to finish and owns the state its steps share: the port hooks,
// the parameter block and a heap that only grows. rm_setup_main first copies the loader header
// into setup_block, then settles the command line and the heap end, checks the processor, and lets
// the memory, disk and display steps add their findings before it leaves real mode. An unsuitable
// processor halts it before the BIOS queries.
setup_port_operations setup_port_hooks;
boot_parameter_block setup_block;
// Initialised data: both start at the end of the working data (no heap).
uint8_t* setup_heap_end = setup_working_end;
uint8_t* setup_heap_next = setup_working_end;

namespace {

constexpr uint16_t old_command_line_magic = 0xa33f;
constexpr uint16_t old_command_line_segment = 0x9000;
constexpr uint32_t stack_reserve = 0x400;

}  // namespace

void rm_register_image_reset(interrupt_register_image* image) {
  *image = interrupt_register_image{};
  // Carry goes in set, so a BIOS that ignores the function and returns the flags untouched is seen
  // as a failure.
  image->eflags = eflags_carry;
  image->ds = image->es = rm_setup_segment();
  image->fs = rm_extra_segment_fs();
  image->gs = rm_extra_segment_gs();
}

void rm_port_delay() { port_write8(0, 0x80); }

// Makes no check of its own: callers compare with rm_heap_free_bytes first.
void* rm_heap_alloc(uint32_t n) {
  uint8_t* p = rm_heap_aligned_next();
  setup_heap_next = p + n;
  return p;
}

uint32_t rm_heap_free_bytes() { return static_cast<uint32_t>(setup_heap_end - setup_heap_next); }

namespace {

void take_old_command_line() {
  boot_parameter_block& b = setup_block;
  uint32_t segment_base = static_cast<uint32_t>(rm_setup_segment()) * 16;
  if (b.header_copy.command_line_low != 0 || rm_linear_read16(segment_base + 0x20) != old_command_line_magic)
    return;
  uint32_t offset = rm_linear_read16(segment_base + 0x22);
  // An offset at or past the boundary lies in the old fixed segment: 0x9800 there becomes 0x90000
  // + 0x9800 = 0x99800.
  uint32_t segment = offset >= b.header_copy.old_protocol_boundary ? old_command_line_segment
                                                                    : rm_setup_segment();
  b.header_copy.command_line_low = segment * 16 + offset;
}

void set_heap_end() {
  const image_boot_header& h = setup_block.header_copy;
  if (!(h.loader_flag_bits & loader_flag_workspace_top_valid)) {
    rm_emit_text("WARNING: Ancient bootloader, some functionality may be limited!\n");
    return;
  }
  uint32_t workspace_end = static_cast<uint32_t>(h.setup_workspace_top) + 0x200;
  uint32_t below_stack = rm_stack_pointer() - stack_reserve;
  // The lower limit wins, which keeps 0x400 bytes for the stack. With a workspace top of 0xfe00
  // and a stack pointer of 0xfff0, 0x10000 loses to 0xfbf0.
  setup_heap_end = static_cast<uint8_t*>(rm_near_pointer(workspace_end < below_stack ? workspace_end : below_stack));
}

void bios_call_ax_bx(uint8_t number, uint32_t eax, uint32_t ebx) {
  interrupt_register_image r;
  rm_register_image_reset(&r);
  r.eax = eax;
  r.ebx = ebx;
  rm_bios_call(number, &r, nullptr);
}

void keyboard_state() {
  interrupt_register_image r;
  rm_register_image_reset(&r);
  r.eax = 0x0200;
  rm_bios_call(0x16, &r, &r);
  setup_block.keyboard_shift_state = low_byte(r.eax);
  bios_call_ax_bx(0x16, 0x0305, 0);
}

void e980_registers() {
  interrupt_register_image r;
  rm_register_image_reset(&r);
  r.eax = 0xe980;
  r.edx = 0x47534943;
  rm_bios_call(0x15, &r, &r);
  const uint32_t registers[4] = {r.eax, r.ebx, r.ecx, r.edx};
  __builtin_memcpy(setup_block.bios_e980_registers, registers, sizeof registers);
}

}  // namespace

extern "C" void rm_setup_main() {
  setup_port_hooks = {rm_in8, rm_out8, rm_out16};
  setup_block.header_copy = loader_header;
  take_old_command_line();
  rm_serial_console_from_options();
  if (rm_flag_present("debug")) rm_emit_text("early console in setup code\n");
  // Until this runs the heap is empty, and the display probes would find no room for their mode
  // lists.
  set_heap_end();
  if (rm_cpu_acceptance() != 0) {
    rm_emit_text("Unable to boot - please use a kernel appropriate for your CPU.\n");
    rm_halt();
  }
  // Tells the BIOS that the target is long mode (BL = 2), which holds only once the processor has
  // been accepted.
  bios_call_ax_bx(0x15, 0xec00, 2);
  rm_memory_map_query();
  keyboard_state();
  if (setup_cpu_level > 5) e980_registers();
  rm_disk_info_query();
  rm_display_mode_step();
  rm_leave_real_mode();
}
