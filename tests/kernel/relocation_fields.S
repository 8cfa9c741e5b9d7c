// Fields of every kind the loader relocates when it moves the kernel's
// virtual base by delta:
//   R_X86_64_64 to image symbols    (gain delta, 64 bits)
//   R_X86_64_32S to image symbols   (gain delta, 32 bits sign-extended)
//   R_X86_64_PC32 to fixed_anchor   (lose delta: the anchor is an absolute
//                                    number that does not move with us)
// The checks compare them with instruction-relative addresses, which are
// right wherever the image runs.
#include "kernel_layout.h"

#define QUAD_FIELD(sym) .quad sym;
#define S32_FIELD(sym) .reloc ., R_X86_64_32S, sym; .long 0;
#define PC_RELATIVE(sym) leaq sym(%rip), %rax; movq %rax, .Lslot * 8(%rdi); .set .Lslot, .Lslot + 1;
#define ABSOLUTE32(sym) movq $sym, %rax; movq %rax, .Lslot * 8(%rdi); .set .Lslot, .Lslot + 1;

  .text
  .globl fill_pc_relative
fill_pc_relative:
  .set .Lslot, 0
  KERNEL_SYMBOLS(PC_RELATIVE)
  ret

  .globl fill_absolute32
fill_absolute32:
  .set .Lslot, 0
  KERNEL_SYMBOLS(ABSOLUTE32)
  movq $(kernel_image_start + RELOCATION_TEST_ADDEND), %rax
  movq %rax, .Lslot * 8(%rdi)
  movl $ABSOLUTE32_INDEXED_SLOT, %ecx
  leaq reloc64_data(, %rcx, 8), %rax
  movq %rax, (.Lslot + 1) * 8(%rdi)
  movq reloc64_rodata(, %rcx, 8), %rax
  movq %rax, (.Lslot + 2) * 8(%rdi)
  ret

  .globl fill_inverse
fill_inverse:
  leaq fixed_anchor(%rip), %rax
  movq %rax, 0(%rdi)
  leaq fixed_anchor + INVERSE_TEST_ADDEND(%rip), %rax
  movq %rax, 8(%rdi)
  ret

  .section .rodata.relocation_fields, "a"
  .balign 8
  .globl reloc64_rodata
reloc64_rodata:
  KERNEL_SYMBOLS(QUAD_FIELD)
  .quad kernel_image_start + RELOCATION_TEST_ADDEND
  .globl reloc32s_rodata
reloc32s_rodata:
  KERNEL_SYMBOLS(S32_FIELD)
  S32_FIELD(kernel_image_start + RELOCATION_TEST_ADDEND)
  .globl inverse_rodata
inverse_rodata:
  .long fixed_anchor - .
  .long fixed_anchor + INVERSE_TEST_ADDEND - .

  .section .data.relocation_fields, "aw"
  .balign 8
  .globl reloc64_data
reloc64_data:
  KERNEL_SYMBOLS(QUAD_FIELD)
  .quad kernel_image_start + RELOCATION_TEST_ADDEND
  .globl reloc32s_data
reloc32s_data:
  KERNEL_SYMBOLS(S32_FIELD)
  S32_FIELD(kernel_image_start + RELOCATION_TEST_ADDEND)
  .globl inverse_data
inverse_data:
  .long fixed_anchor - .
  .long fixed_anchor + INVERSE_TEST_ADDEND - .

  .section .note.GNU-stack, "", @progbits
