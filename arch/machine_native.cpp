/*
 * Wraps single privileged or special instructions as C functions; only the paging toggle is a
 * plain call. The operand constraints carry the contract with the compiler: they pin values to the
 * registers an instruction fixes, and a memory clobber keeps memory accesses from being moved
 * across instructions that change mappings, caches or shared state. No state is kept and no
 * argument is checked, so a bad MSR number or address faults in the caller's context.
 */
#include "arch/machine.h"

extern "C" {
uint8_t machine_inb(uint16_t port) {
  uint8_t value;
  // "Nd" allows an immediate for a constant port below 256 and uses DX otherwise, the two forms
  // the instruction has.
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
void machine_outb(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }
void machine_outw(uint16_t port, uint16_t value) { asm volatile("outw %0, %1" ::"a"(value), "Nd"(port)); }

cpuid_result machine_cpuid(uint32_t leaf, uint32_t subleaf) {
  cpuid_result r;
  // ECX is always loaded, because leaves with subleaves read it and would otherwise see a leftover
  // value.
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}
uint64_t machine_read_msr(uint32_t msr) {
  uint32_t low, high;
  asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
  // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
  return (uint64_t{high} << 32) | low;
}
void machine_write_msr(uint32_t msr, uint64_t value) {
  asm volatile("wrmsr" ::"c"(msr), "a"(static_cast<uint32_t>(value)), "d"(static_cast<uint32_t>(value >> 32))
               : "memory");
}

// The digit n is pasted into both the function name and the register name, so it must be a
// literal.
#define CONTROL_REGISTER_ACCESSORS(n)                                          \
  uint64_t machine_read_cr##n() {                                              \
    uint64_t value;                                                            \
    asm volatile("mov %%cr" #n ", %0" : "=r"(value));                          \
    return value;                                                              \
  }
CONTROL_REGISTER_ACCESSORS(0)
CONTROL_REGISTER_ACCESSORS(2)
CONTROL_REGISTER_ACCESSORS(3)
CONTROL_REGISTER_ACCESSORS(4)
void machine_write_cr0(uint64_t value) { asm volatile("mov %0, %%cr0" ::"r"(value) : "memory"); }
// The clobber makes the compiler finish earlier page-table stores before the new table takes
// effect.
void machine_write_cr3(uint64_t value) { asm volatile("mov %0, %%cr3" ::"r"(value) : "memory"); }
void machine_write_cr4(uint64_t value) { asm volatile("mov %0, %%cr4" ::"r"(value) : "memory"); }
void machine_invalidate_page(uint64_t address) { asm volatile("invlpg (%0)" ::"r"(address) : "memory"); }

void machine_load_idt(const descriptor_table_pointer* pointer) { asm volatile("lidt %0" ::"m"(*pointer)); }
// Loads only the table register; segment registers keep their cached descriptors until they are
// reloaded.
void machine_load_gdt(const descriptor_table_pointer* pointer) { asm volatile("lgdt %0" ::"m"(*pointer)); }

uint64_t machine_read_tsc() {
  uint32_t low, high;
  asm volatile("rdtsc" : "=a"(low), "=d"(high));
  return (uint64_t{high} << 32) | low;
}
bool machine_rdrand64(uint64_t* value) {
  bool ok;
  // The carry flag reports success. *value is written on failure too, so callers must test the
  // result before using it.
  asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
  return ok;
}

[[noreturn]] void machine_halt_forever() {
  // CLI does not hold back an NMI, so the loop halts again after one.
  for (;;) asm volatile("cli; hlt" ::: "memory");
}

void machine_memory_fence() { asm volatile("mfence" ::: "memory"); }
void machine_flush_cache_line(uint64_t address) { asm volatile("clflush (%0)" ::"r"(address) : "memory"); }
// VMGEXIT is encoded as VMMCALL with a REP prefix.
void machine_vmgexit() { asm volatile("rep; vmmcall" ::: "memory"); }
uint64_t machine_svsm_call(uint64_t rax, uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t r9) {
  // No constraint letter names R8 or R9, so register variables pin them. All five operands are
  // in-out because the call may change them.
  register uint64_t r8_in asm("r8") = r8;
  register uint64_t r9_in asm("r9") = r9;
  asm volatile("rep; vmmcall" : "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8_in), "+r"(r9_in) : : "memory");
  return rax;
}
// RAX carries the address in and the status out; RCX and RDX take the two flags widened to 0 or 1.
pvalidate_outcome machine_pvalidate(uint64_t address, bool large, bool validate) {
  uint32_t eax;
  bool carry;
  // PVALIDATE, spelled out for assemblers that lack it.
  asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"
               : "=a"(eax), "=@ccc"(carry)
               : "a"(address), "c"(uint64_t{large}), "d"(uint64_t{validate})
               : "memory");
  return {eax, carry};
}
uint32_t machine_rmpadjust(uint64_t address, bool large, uint64_t attributes) {
  uint32_t eax;
  // RMPADJUST.
  asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"
               : "=a"(eax)
               : "a"(address), "c"(uint64_t{large}), "d"(attributes)
               : "memory", "cc");
  return eax;
}
uint64_t machine_xgetbv(uint32_t index) {
  uint32_t low, high;
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(index));
  return (uint64_t{high} << 32) | low;
}
// machine_tdcall lives in machine_tdcall_native.S: it must control every
// register around the call.
void machine_halt() { asm volatile("hlt" ::: "memory"); }

uint64_t machine_read_rflags() {
  uint64_t value;
  asm volatile("pushfq; popq %0" : "=r"(value));
  return value;
}
// POPFQ also replaces the interrupt flag, so writing back a saved value restores the interrupt
// state with it.
void machine_write_rflags(uint64_t value) { asm volatile("pushq %0; popfq" ::"r"(value) : "memory", "cc"); }
// machine_x87_init_and_store lives in machine_x87_native.S: compiled objects
// of the image carry no x87 instruction.
void machine_run_paging_toggle(uint64_t code_address, uint64_t top_table) {
  reinterpret_cast<void (*)(uint64_t)>(code_address)(top_table);
}
}
