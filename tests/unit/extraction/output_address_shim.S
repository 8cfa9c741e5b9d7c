/* The boot entries' output computations, callable from C++:
 *   entry_output_address(head, block, native_flag*, image_span)
 * returns boot_entry_64's {output, copy_head} in %rax:%rdx;
 *   entry_copy_head_32(head, block, native_flag*, image_span)
 * returns boot_entry_32's copy_head, computed with 32-bit operands and
 * addresses as that entry does (block and flag below 4 GiB). */
#include "decompressor/output_address_32.inc"
#include "decompressor/output_address_64.inc"

	.text
	.globl entry_output_address
	.type entry_output_address, @function
entry_output_address:
	movq	%rcx, %r10
	output_address_64 %rdi, %rsi, (%rdx), %r10, %r8, %r9
	movq	%r8, %rax
	movq	%r9, %rdx
	ret
	.size entry_output_address, . - entry_output_address

	.globl entry_copy_head_32
	.type entry_copy_head_32, @function
entry_copy_head_32:
	movl	%ecx, %r8d
	output_address_32 %edi, %esi, (%edx), %r8d, %eax
	ret
	.size entry_copy_head_32, . - entry_copy_head_32

	.section .note.GNU-stack, "", @progbits
