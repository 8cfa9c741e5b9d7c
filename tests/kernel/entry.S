// Entry of the test kernel, reached in 64-bit mode at its physical address
// with RSI = the boot parameter block. The state is recorded first, by plain
// stores that change neither registers nor flags.
#include "entry_state.h"

#define SAVE(reg, offset) movq %reg, entry_state_record + offset(%rip)

  .section .text.entry, "ax"
  .code64
  .globl kernel_entry
kernel_entry:
  SAVE(rax, ENTRY_STATE_RAX)
  SAVE(rbx, ENTRY_STATE_RBX)
  SAVE(rcx, ENTRY_STATE_RCX)
  SAVE(rdx, ENTRY_STATE_RDX)
  SAVE(rsi, ENTRY_STATE_RSI)
  SAVE(rdi, ENTRY_STATE_RDI)
  SAVE(rbp, ENTRY_STATE_RBP)
  SAVE(rsp, ENTRY_STATE_RSP)
  SAVE(r8, ENTRY_STATE_R8)
  SAVE(r9, ENTRY_STATE_R9)
  SAVE(r10, ENTRY_STATE_R10)
  SAVE(r11, ENTRY_STATE_R11)
  SAVE(r12, ENTRY_STATE_R12)
  SAVE(r13, ENTRY_STATE_R13)
  SAVE(r14, ENTRY_STATE_R14)
  SAVE(r15, ENTRY_STATE_R15)
  // Boot-cost measurements (QEMU -icount) read the counter here.
  rdtsc
  shlq $32, %rdx
  orq %rdx, %rax
  SAVE(rax, ENTRY_STATE_TSC)
  leaq kernel_entry(%rip), %rax
  SAVE(rax, ENTRY_STATE_RIP)
  // From here on our own stack: nothing below the loader's RSP is touched.
  leaq boot_stack_top(%rip), %rsp
  pushfq
  popq %rax
  SAVE(rax, ENTRY_STATE_RFLAGS)
  cli
  cld
  movq %cr0, %rax
  SAVE(rax, ENTRY_STATE_CR0)
  movq %cr3, %rax
  SAVE(rax, ENTRY_STATE_CR3)
  movq %cr4, %rax
  SAVE(rax, ENTRY_STATE_CR4)
  movl $0xc0000080, %ecx
  rdmsr
  shlq $32, %rdx
  orq %rdx, %rax
  SAVE(rax, ENTRY_STATE_EFER)
  sgdt entry_state_record + ENTRY_STATE_GDTR(%rip)
  sidt entry_state_record + ENTRY_STATE_IDTR(%rip)
  movw %cs, entry_state_record + ENTRY_STATE_CS(%rip)
  movw %ds, entry_state_record + ENTRY_STATE_DS(%rip)
  movw %es, entry_state_record + ENTRY_STATE_ES(%rip)
  movw %ss, entry_state_record + ENTRY_STATE_SS(%rip)
  movw %fs, entry_state_record + ENTRY_STATE_FS(%rip)
  movw %gs, entry_state_record + ENTRY_STATE_GS(%rip)
  str entry_state_record + ENTRY_STATE_TR(%rip)
  sldt entry_state_record + ENTRY_STATE_LDTR(%rip)
  // Builds our tables, loads them and returns where to go on, virtually.
  call early_setup
  jmp *%rax

  .globl kernel_virtual_entry
kernel_virtual_entry:
  leaq boot_stack_top(%rip), %rsp
  call kernel_main
1:
  cli
  hlt
  jmp 1b

// One 16-byte stub per exception vector, so that the gates can be computed
// from the first stub's address alone. Each leaves vector and error code
// (0 where the processor pushes none) on the stack.
#define HAS_ERROR_CODE(v) ((v) == 8 || ((v) >= 10 && (v) <= 14) || (v) == 17 || (v) == 21 || (v) == 29 || (v) == 30)

  .text
  .balign 16
  .globl exception_stubs
exception_stubs:
  .set .Lvector, 0
  .rept 32
  .balign 16
  .if !HAS_ERROR_CODE(.Lvector)
  pushq $0
  .endif
  pushq $.Lvector
  jmp exception_common
  .set .Lvector, .Lvector + 1
  .endr

exception_common:
  movq %rsp, %rdi
  cld
  andq $-16, %rsp
  call exception_stop
  ud2

  .section .data.boot_stack, "aw"
  .balign 4096
boot_stack:
  .skip 16384
boot_stack_top:

  .section .data.entry_state, "aw"
  .balign 16
  .globl entry_state_record
entry_state_record:
  .skip ENTRY_STATE_SIZE

  .section .note.GNU-stack, "", @progbits
