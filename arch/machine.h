// The one door to privileged instructions (port I/O, CPUID, MSRs, control
// registers, descriptor tables, time-stamp counter, RDRAND, HLT). The image
// implements it with the instructions themselves (machine_native.cpp); host
// tests link a simulated machine instead (tests/unit/support).
#pragma once

#include <stdint.h>

struct cpuid_result {
  uint32_t eax, ebx, ecx, edx;
};

// Pseudo-descriptor for LGDT/LIDT.
struct __attribute__((packed)) descriptor_table_pointer {
  uint16_t limit;
  uint64_t base;
};

extern "C" {
uint8_t machine_inb(uint16_t port);
void machine_outb(uint16_t port, uint8_t value);
void machine_outw(uint16_t port, uint16_t value);

cpuid_result machine_cpuid(uint32_t leaf, uint32_t subleaf);
uint64_t machine_read_msr(uint32_t msr);
void machine_write_msr(uint32_t msr, uint64_t value);

uint64_t machine_read_cr0();
void machine_write_cr0(uint64_t value);
uint64_t machine_read_cr2();
uint64_t machine_read_cr3();
void machine_write_cr3(uint64_t value);
uint64_t machine_read_cr4();
void machine_write_cr4(uint64_t value);
void machine_invalidate_page(uint64_t address);

void machine_load_idt(const descriptor_table_pointer* pointer);
void machine_load_gdt(const descriptor_table_pointer* pointer);

uint64_t machine_read_tsc();
// One RDRAND attempt; false when the processor had no value ready.
bool machine_rdrand64(uint64_t* value);

// Stops the processor for good, interrupts off.
[[noreturn]] void machine_halt_forever();

// Orders every earlier memory access before every later one (MFENCE).
void machine_memory_fence();
// Writes back and drops the cache line holding address (CLFLUSH).
void machine_flush_cache_line(uint64_t address);
// Hands control to the hypervisor of an SEV-ES guest (VMGEXIT).
void machine_vmgexit();

// One HLT with the interrupt flag left as it is; returns when an interrupt
// or NMI wakes the processor.
void machine_halt();

// RFLAGS as PUSHFQ reads it and POPFQ writes it.
uint64_t machine_read_rflags();
void machine_write_rflags(uint64_t value);
// FNINIT, then FNSTSW and FNSTCW into the two words; without an x87 unit
// they keep what they held.
void machine_x87_init_and_store(uint16_t* status_word, uint16_t* control_word);
// Calls the paging-toggle code copied to code_address (below 4 GiB,
// identity-mapped) with the new top-level table; returns with paging back on.
void machine_run_paging_toggle(uint64_t code_address, uint64_t top_table);
}
