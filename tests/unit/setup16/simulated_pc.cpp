/*
 * Lets the 16-bit setup code run as an ordinary host program by supplying the low-level functions
 * and linker symbols it calls. Each access to the BIOS, ports, memory or processor state goes to
 * the one current simulated_pc, whose hooks and fields a test fills in. Constructing that object
 * also resets the program's globals, so it must come before any other preparation. Host pointers
 * and 16-bit offsets are translated through a table of objects and a separate heap array. Halting
 * and entering protected mode throw, because neither may return to the caller.
 */
#include "simulated_pc.h"

#include <string.h>

#include <stdexcept>

#include "setup16/rm_cpu.h"
#include "setup16/rm_video.h"

// The program's symbols the image's link provides.
image_boot_header loader_header;
// Sized to reach the end of the 64 KiB segment, so an offset from working_end_offset up to 0xffff
// has a byte here.
uint8_t setup_working_end[0x10000 - simulated_pc::working_end_offset];

simulated_pc* simulated_pc::current;

namespace {

// An object's position in this list determines its offset, so entries are only appended until the
// next constructor clears the list. The pointers are not owned.
std::vector<const void*> near_objects;
// The program's objects other than the heap get offsets of their own,
// 1 KiB apart, below the heap's 0x5a00.
constexpr uint32_t near_object_base = 0x1000, near_object_stride = 0x400;

simulated_pc& pc() {
  if (!simulated_pc::current) throw std::logic_error("no simulated PC");
  return *simulated_pc::current;
}

uint32_t wrap(uint32_t linear) { return pc().a20_open ? linear : linear & 0xfffff; }

// A linear address inside the setup segment's objects or heap reaches the
// host object; anything else the simulated memory.
uint8_t* linear_bytes(uint32_t linear, uint32_t n) {
  uint32_t segment_base = simulated_pc::setup_segment * 16u;
  // The first 4 KiB of the segment stay in simulated memory, which is where the old command line
  // magic at offset 0x20 is placed. From 0x1000 on, an offset without a registered object throws.
  if (linear >= segment_base + near_object_base && linear < segment_base + 0x10000)
    return static_cast<uint8_t*>(rm_near_pointer(linear - segment_base));
  // Checks the last byte with at() and then steps back to the first, so a range that runs past the
  // memory throws instead of being partly read.
  return &pc().memory.at(linear + (n ? n - 1 : 0)) - (n ? n - 1 : 0);
}

void default_bios(uint8_t number, interrupt_register_image& r) {
  simulated_pc& p = pc();
  if (number == 0x10 && high_byte(r.eax) == 0x0e) p.screen += static_cast<char>(low_byte(r.eax));
  // Function 1 only looks and reports an empty queue through the zero flag; function 0 removes the
  // key. With no key, function 0 returns the registers unchanged instead of waiting. Other calls
  // come back unchanged as well.
  if (number == 0x16 && high_byte(r.eax) == 0x01) {
    if (p.keys.empty()) r.eflags |= eflags_zero; else r.eflags &= ~eflags_zero;
  }
  if (number == 0x16 && high_byte(r.eax) == 0x00 && !p.keys.empty()) {
    r.eax = p.keys.front();
    p.keys.erase(p.keys.begin());
  }
}

}  // namespace

// 1 MiB plus 64 KiB, enough for reads through segment 0xffff, which reach just below 0x110000.
simulated_pc::simulated_pc() : memory(0x110000) {
  current = this;
  near_objects.clear();
  bios = default_bios;
  // The working data is zero at entry.
  setup_block = boot_parameter_block{};
  setup_serial_base = 0;
  setup_cpu = setup_cpu_identity{};
  memset(setup_cpu_missing, 0, sizeof setup_cpu_missing);
  setup_cpu_level = 0;
  adapter_class = graphics_mode_set = screen_restore_wanted = forced_text_columns = forced_text_rows = 0;
  memset(setup_working_end, 0, sizeof setup_working_end);
  // Start and end coincide, so the heap is empty until the program or a test moves the end.
  setup_heap_next = setup_heap_end = setup_working_end;
  loader_header = image_boot_header{};
  loader_header.header_magic = header_magic_hdrs;
  // Undoes port hooks that an earlier test may have left in place.
  install_plain_port_hooks();
}

simulated_pc::~simulated_pc() { current = nullptr; }

void* simulated_pc::near(uint16_t segment, uint32_t offset) {
  if (segment != setup_segment) return &memory[segment * 16u + offset];
  return rm_near_pointer(offset);
}

// Copies the terminator too. It sets only the header copy, which the main sequence overwrites from
// loader_header, so tests of the whole sequence set the address there instead.
void simulated_pc::write_command_line(uint32_t linear, const std::string& text) {
  memcpy(&memory[linear], text.c_str(), text.size() + 1);
  setup_block.header_copy.command_line_low = linear;
}

void install_plain_port_hooks() { setup_port_hooks = {rm_in8, rm_out8, rm_out16}; }

extern "C" {

void rm_bios_call(uint8_t number, const interrupt_register_image* in, interrupt_register_image* out) {
  // The handler works on a local copy, so in and out may be the same object, and out may be null
  // when the answer is not wanted.
  interrupt_register_image r = *in;
  pc().bios(number, r);
  if (out) *out = r;
}

void rm_halt() { throw setup_halted{}; }

uint8_t rm_in8(uint16_t port) {
  simulated_pc& p = pc();
  // A port nobody answers reads as all ones, as on a PC bus.
  return p.port_read ? p.port_read(port) : 0xff;
}
void rm_out8(uint8_t value, uint16_t port) {
  simulated_pc& p = pc();
  if (port == 0x80) {  // an I/O delay: counted, not logged
    ++p.port_delays;
    return;
  }
  // Logged before the hook runs, so the hook already finds this write in the list.
  p.port_writes.emplace_back(port, value);
  if (p.port_written) p.port_written(port, value, false);
}
void rm_out16(uint16_t value, uint16_t port) {
  simulated_pc& p = pc();
  p.port_writes.emplace_back(port, value);
  if (p.port_written) p.port_written(port, value, true);
}

uint16_t rm_setup_segment() { return simulated_pc::setup_segment; }
uint16_t rm_extra_segment_fs() { return 0; }
uint16_t rm_extra_segment_gs() { return 0; }
uint32_t rm_stack_pointer() { return pc().stack_pointer; }

uint8_t rm_linear_read8(uint32_t linear) { return *linear_bytes(linear, 1); }
uint16_t rm_linear_read16(uint32_t linear) {
  uint16_t v;
  memcpy(&v, linear_bytes(linear, 2), 2);
  return v;
}
uint32_t rm_linear_read32(uint32_t linear) {
  uint32_t v;
  memcpy(&v, linear_bytes(linear, 4), 4);
  return v;
}
void rm_linear_write16(uint32_t linear, uint16_t value) { memcpy(linear_bytes(linear, 2), &value, 2); }
void rm_linear_write32(uint32_t linear, uint32_t value) { memcpy(linear_bytes(linear, 4), &value, 4); }
void rm_copy_fs_source(void* dst, uint32_t linear, uint32_t n) {
  // A zero length skips the address lookup, which could throw for an address that is never used.
  if (n) memcpy(dst, linear_bytes(linear, n), n);
}
void rm_copy_fs_target(uint32_t linear, const void* src, uint32_t n) {
  if (n) memcpy(linear_bytes(linear, n), src, n);
}
uint32_t rm_high_read32(uint16_t offset) {
  uint32_t linear = wrap(0xffff0u + offset);
  uint32_t v;
  memcpy(&v, &pc().memory.at(linear + 3) - 3, 4);
  return v;
}

uint32_t rm_near_offset(const void* object) {
  auto* p = static_cast<const uint8_t*>(object);
  // One past the end is included so that a heap end pointer at the very top still translates, to
  // 0x10000, instead of being registered as a new object.
  if (p >= setup_working_end && p <= setup_working_end + sizeof setup_working_end)
    return simulated_pc::working_end_offset + static_cast<uint32_t>(p - setup_working_end);
  for (size_t i = 0; i < near_objects.size(); ++i) {
    if (near_objects[i] == object) return near_object_base + static_cast<uint32_t>(i) * near_object_stride;
  }
  // The first request registers the object: the first gets 0x1000, the second 0x1400. Only the
  // exact start address is recognised later, and 18 objects fit with their full 1 KiB below the
  // heap.
  near_objects.push_back(object);
  return near_object_base + static_cast<uint32_t>(near_objects.size() - 1) * near_object_stride;
}

void* rm_near_pointer(uint32_t offset) {
  if (offset >= simulated_pc::working_end_offset) return setup_working_end + (offset - simulated_pc::working_end_offset);
  // For an offset below the base this subtraction wraps, which is why the next line tests the
  // offset before the index is used. 0x1404 gives index 1 and byte 4.
  uint32_t index = (offset - near_object_base) / near_object_stride;
  if (offset < near_object_base || index >= near_objects.size()) throw std::logic_error("near offset names no object");
  return static_cast<uint8_t*>(const_cast<void*>(near_objects[index])) + (offset - near_object_base) % near_object_stride;
}

uint32_t rm_eflags_bit_toggles(uint32_t mask) {
  simulated_pc& p = pc();
  // Bit 21 can be toggled only where CPUID exists, and bit 18 only from the 486 on.
  if (mask == 0x200000) return p.has_cpuid;
  if (mask == 0x40000) return p.has_ac_flag;
  return 0;
}
void rm_cpuid(uint32_t leaf, uint32_t, cpuid_registers* out) {
  auto& leaves = pc().cpuid_leaves;
  // Leaves a test has not set read as zero, and the subleaf is ignored.
  auto it = leaves.find(leaf);
  *out = it == leaves.end() ? cpuid_registers{} : it->second;
}
uint32_t rm_read_cr0() { return pc().cr0; }
void rm_write_cr0(uint32_t value) { pc().cr0 = value; }
uint32_t rm_fpu_status_and_control() { return pc().fpu_status_and_control; }
uint64_t rm_read_msr(uint32_t msr) { return pc().msrs[msr]; }
void rm_write_msr(uint32_t msr, uint32_t low, uint32_t high) {
  simulated_pc& p = pc();
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // The result is stored before the hook sees it.
  uint64_t value = low | (static_cast<uint64_t>(high) << 32);
  p.msrs[msr] = value;
  if (p.msr_written) p.msr_written(msr, value);
}
void rm_spin_hint() {}
void rm_interrupts_off() {}
void rm_far_call(uint32_t) {}
void rm_load_idt(const descriptor_pseudo*) {}
void rm_load_gdt(const descriptor_pseudo*) {}
// Throwing ends the program at this point as the real jump would, and hands both addresses to the
// test that catches it.
void rm_pe_bit_and_far_jump(uint32_t entry, uint32_t block) { throw entered_protected_mode{entry, block}; }

}  // extern "C"
