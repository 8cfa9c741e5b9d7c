// The 64-bit early interrupt table of the boot-protocol road, its gates,
// the register frame that the exception entry stubs hand to the handlers,
// and the NMI counter.
#pragma once

#include <stdint.h>

#include "arch/machine.h"
#include "image/record_layout.h"

// Registers at a handler call, from the lowest address. The stubs reload
// every field into the registers when the handler returns.
struct __attribute__((packed)) trap_frame {
  uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
  uint64_t error_code;  // pushed as 0 by the NMI stub
  uint64_t rip, cs, rflags, rsp, ss;
};
RECORD_FIELD_AT(trap_frame, r15, 0 * 8);
RECORD_FIELD_AT(trap_frame, r14, 1 * 8);
RECORD_FIELD_AT(trap_frame, r13, 2 * 8);
RECORD_FIELD_AT(trap_frame, r12, 3 * 8);
RECORD_FIELD_AT(trap_frame, rbp, 4 * 8);
RECORD_FIELD_AT(trap_frame, rbx, 5 * 8);
RECORD_FIELD_AT(trap_frame, r11, 6 * 8);
RECORD_FIELD_AT(trap_frame, r10, 7 * 8);
RECORD_FIELD_AT(trap_frame, r9, 8 * 8);
RECORD_FIELD_AT(trap_frame, r8, 9 * 8);
RECORD_FIELD_AT(trap_frame, rax, 10 * 8);
RECORD_FIELD_AT(trap_frame, rcx, 11 * 8);
RECORD_FIELD_AT(trap_frame, rdx, 12 * 8);
RECORD_FIELD_AT(trap_frame, rsi, 13 * 8);
RECORD_FIELD_AT(trap_frame, rdi, 14 * 8);
RECORD_FIELD_AT(trap_frame, error_code, 15 * 8);  // exception_entry.S relies on this offset
RECORD_FIELD_AT(trap_frame, rip, 16 * 8);
RECORD_FIELD_AT(trap_frame, cs, 17 * 8);
RECORD_FIELD_AT(trap_frame, rflags, 18 * 8);
RECORD_FIELD_AT(trap_frame, rsp, 19 * 8);
RECORD_FIELD_AT(trap_frame, ss, 20 * 8);
RECORD_SIZE_IS(trap_frame, 21 * 8);

// The x86-64 interrupt/trap gate.
struct __attribute__((packed)) idt_gate {
  uint16_t handler_low;
  uint16_t code_selector;
  uint8_t stack_table_index;
  uint8_t type_attributes;
  uint16_t handler_middle;
  uint32_t handler_high;
  uint32_t reserved;
};
RECORD_FIELD_AT(idt_gate, handler_low, 0);
RECORD_FIELD_AT(idt_gate, code_selector, 2);
RECORD_FIELD_AT(idt_gate, stack_table_index, 4);
RECORD_FIELD_AT(idt_gate, type_attributes, 5);
RECORD_FIELD_AT(idt_gate, handler_middle, 6);
RECORD_FIELD_AT(idt_gate, handler_high, 8);
RECORD_FIELD_AT(idt_gate, reserved, 12);
RECORD_SIZE_IS(idt_gate, 16);

constexpr uint16_t gate_code_selector = 0x10;  // 64-bit code of decompressor_gdt
constexpr uint8_t gate_present_trap_gate = 0x8f;
constexpr uint32_t idt_vector_count = 32;
constexpr uint16_t idt_limit = idt_vector_count * sizeof(idt_gate) - 1;

constexpr uint32_t vector_nmi = 2;
constexpr uint32_t vector_page_fault = 14;
constexpr uint32_t vector_vmm_communication = 29;

struct __attribute__((packed, aligned(16))) boot_idt_record {
  descriptor_table_pointer pointer;
  uint8_t unused_0a[6];
  idt_gate gates[idt_vector_count];
};
RECORD_FIELD_AT(boot_idt_record, pointer, 0);
RECORD_FIELD_AT(boot_idt_record, gates, 16);

extern "C" {
extern boot_idt_record decompressor_idt;
// NMIs taken while the early table is in force.
extern uint32_t early_nmi_count;

// Entry stubs (exception_entry.S), reached only through their gates.
void page_fault_entry_stub();
void nmi_entry_stub();
void vc_entry_stub_early();
void vc_entry_stub_ghcb();

// The present 64-bit trap gate for a handler at this run-time address.
idt_gate trap_gate_for(uint64_t handler);

// Stage 1, in boot_entry_64 before the copy: #VC (CPUID) only.
void install_vc_idt();
// Stage 2, in the relocated copy: page fault, NMI, and #VC on SEV-ES guests.
void install_boot_idt();
// Before the hand-off: prints the spurious-NMI report while the table can
// still catch a fault of the console, releases the GHCB page and loads the
// null table. Callers print no NMI report of their own.
void retire_boot_idt();

void early_nmi_handler(trap_frame* frame, uint64_t error_code);
}
