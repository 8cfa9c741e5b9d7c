/* enter_kernel_proper(entry, block): the jump into the kernel proper, with
 * the block in RSI and the entry in RAX; no return address is pushed. */
	.section .text.enter_kernel_proper, "ax"
	.code64
	.globl enter_kernel_proper
	.type enter_kernel_proper, @function
enter_kernel_proper:
	movq	%rdi, %rax
	jmp	*%rax
	.size enter_kernel_proper, . - enter_kernel_proper

	.section .note.GNU-stack, "", @progbits
