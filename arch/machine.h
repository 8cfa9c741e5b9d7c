// The one door to privileged instructions (port I/O, CPUID, MSRs, control
// registers, descriptor tables, time-stamp counter, RDRAND, HLT). The image
// implements it with the instructions themselves (machine_native.cpp); host
// tests link a simulated machine instead (tests/unit/support).
#pragma once

#include <stdint.h>

#include "image/record_layout.h"

struct cpuid_result {
  uint32_t eax, ebx, ecx, edx;
};

// Pseudo-descriptor for LGDT/LIDT.
struct __attribute__((packed)) descriptor_table_pointer {
  uint16_t limit;
  uint64_t base;
};

// What PVALIDATE leaves: EAX (0 success) and the carry flag (set when the
// page's validation state did not change).
struct pvalidate_outcome {
  uint32_t eax;
  bool unchanged;
};

// The registers a TDCALL passes in and out, in this order.
struct __attribute__((packed)) tdx_call_args {
  uint64_t rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
RECORD_FIELD_AT(tdx_call_args, r10, 0x20);
RECORD_FIELD_AT(tdx_call_args, rsi, 0x60);
RECORD_SIZE_IS(tdx_call_args, 13 * 8);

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

// VMGEXIT with RAX, RCX, RDX, R8 and R9 loaded, as an SVSM call needs them;
// returns the RAX the SVSM left.
uint64_t machine_svsm_call(uint64_t rax, uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t r9);
// PVALIDATE of the page at address (4 KiB, or 2 MiB when large).
pvalidate_outcome machine_pvalidate(uint64_t address, bool large, bool validate);
// RMPADJUST of the page at address with the attributes in RDX; returns EAX.
uint32_t machine_rmpadjust(uint64_t address, bool large, uint64_t attributes);
// XGETBV of the extended control register index.
uint64_t machine_xgetbv(uint32_t index);
// TDCALL with RAX = leaf and every register of args going in; every register
// comes back into args, and none of the call's values stays in a register.
// Returns RAX.
uint64_t machine_tdcall(uint64_t leaf, tdx_call_args* args);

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
