// Everything the setup program does to the processor, the BIOS and memory
// outside its own objects. The image implements it in rm_machine.S; host
// tests supply a simulated machine and BIOS behind the same declarations.
// Near addresses are offsets in the setup segment (CS = DS = ES = SS);
// linear addresses lie below 1 MiB unless stated.
#pragma once

#include <stdint.h>

#include "setup16/interrupt_register_image.h"

// The image builds the program with -mregparm=3: arguments in EAX, EDX,
// ECX, which rm_machine.S follows.
#define RM_CALL extern "C"

// Runs software interrupt `number` with every register loaded from `in`;
// stores the registers and flags right after it into `out` when not null.
RM_CALL void rm_bios_call(uint8_t number, const interrupt_register_image* in,
                          interrupt_register_image* out);
RM_CALL __attribute__((noreturn)) void rm_halt();

// The plain port instructions; the program reaches them only through
// setup_port_hooks.
RM_CALL uint8_t rm_in8(uint16_t port);
RM_CALL void rm_out8(uint8_t value, uint16_t port);
RM_CALL void rm_out16(uint16_t value, uint16_t port);

// Segment registers and the stack.
RM_CALL uint16_t rm_setup_segment();  // DS
RM_CALL uint16_t rm_extra_segment_fs();
RM_CALL uint16_t rm_extra_segment_gs();
RM_CALL uint32_t rm_stack_pointer();

// Memory addressed linearly, through FS (segment = linear >> 4).
RM_CALL uint8_t rm_linear_read8(uint32_t linear);
RM_CALL uint16_t rm_linear_read16(uint32_t linear);
RM_CALL uint32_t rm_linear_read32(uint32_t linear);
RM_CALL void rm_linear_write16(uint32_t linear, uint16_t value);
RM_CALL void rm_linear_write32(uint32_t linear, uint32_t value);
// rm_copy with FS as the source or the target segment.
RM_CALL void rm_copy_fs_source(void* dst, uint32_t linear, uint32_t n);
RM_CALL void rm_copy_fs_target(uint32_t linear, const void* src, uint32_t n);
// The dword at 0xffff:offset (above 1 MiB when address line 20 is open).
RM_CALL uint32_t rm_high_read32(uint16_t offset);

// Near addresses of the program's objects and the pointers they name.
RM_CALL uint32_t rm_near_offset(const void* object);
RM_CALL void* rm_near_pointer(uint32_t offset);

// Processor.
RM_CALL uint32_t rm_eflags_bit_toggles(uint32_t mask);
struct cpuid_registers {
  uint32_t eax, ebx, ecx, edx;
};
RM_CALL void rm_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_registers* out);
RM_CALL uint32_t rm_read_cr0();
RM_CALL void rm_write_cr0(uint32_t value);
// FNINIT, then the status and control words (both preset to 0xffff).
RM_CALL uint32_t rm_fpu_status_and_control();
RM_CALL uint64_t rm_read_msr(uint32_t msr);
RM_CALL void rm_write_msr(uint32_t msr, uint32_t low, uint32_t high);
RM_CALL void rm_spin_hint();

// Leaving real mode.
RM_CALL void rm_interrupts_off();
RM_CALL void rm_far_call(uint32_t offset_and_segment);
struct __attribute__((packed)) descriptor_pseudo {
  uint16_t limit;
  uint32_t base;
};
RM_CALL void rm_load_idt(const descriptor_pseudo* pseudo);
RM_CALL void rm_load_gdt(const descriptor_pseudo* pseudo);
// Sets CR0.PE and jumps through the 32-bit trampoline to `entry` with the
// block's linear address in ESI.
RM_CALL __attribute__((noreturn)) void rm_pe_bit_and_far_jump(uint32_t entry, uint32_t block);
