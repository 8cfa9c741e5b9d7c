/* boot_entry_64's output computation, callable from C++:
 *   entry_output_address(head, block, native_flag*, image_span)
 * returns {output, copy_head} in %rax:%rdx. */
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

	.section .note.GNU-stack, "", @progbits
