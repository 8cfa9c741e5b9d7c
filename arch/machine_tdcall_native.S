/* TDCALL with every register of a tdx_call_args block in and out.
 *
 * uint64_t machine_tdcall(uint64_t leaf, tdx_call_args *args)
 *
 * The callee-saved registers the call uses (RBX, R12-R15) are restored for
 * the caller; every other register the call returned a value in is cleared
 * first, so that nothing the TDX module or the host handed back lingers. */
	.section .text.machine_tdcall, "ax"
	.code64
	.globl machine_tdcall
	.hidden machine_tdcall
	.type machine_tdcall, @function
machine_tdcall:
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	pushq	%rsi
	movq	%rdi, %rax
	movq	0x00(%rsi), %rcx
	movq	0x08(%rsi), %rdx
	movq	0x10(%rsi), %r8
	movq	0x18(%rsi), %r9
	movq	0x20(%rsi), %r10
	movq	0x28(%rsi), %r11
	movq	0x30(%rsi), %r12
	movq	0x38(%rsi), %r13
	movq	0x40(%rsi), %r14
	movq	0x48(%rsi), %r15
	movq	0x50(%rsi), %rbx
	movq	0x58(%rsi), %rdi
	movq	0x60(%rsi), %rsi
	.byte	0x66, 0x0f, 0x01, 0xcc		/* TDCALL */
	xchgq	%rsi, (%rsp)
	movq	%rcx, 0x00(%rsi)
	movq	%rdx, 0x08(%rsi)
	movq	%r8, 0x10(%rsi)
	movq	%r9, 0x18(%rsi)
	movq	%r10, 0x20(%rsi)
	movq	%r11, 0x28(%rsi)
	movq	%r12, 0x30(%rsi)
	movq	%r13, 0x38(%rsi)
	movq	%r14, 0x40(%rsi)
	movq	%r15, 0x48(%rsi)
	movq	%rbx, 0x50(%rsi)
	movq	%rdi, 0x58(%rsi)
	popq	%rcx
	movq	%rcx, 0x60(%rsi)
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%r12d, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d
	xorl	%ebx, %ebx
	xorl	%edi, %edi
	xorl	%esi, %esi
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	ret
	.size machine_tdcall, . - machine_tdcall
	.section .note.GNU-stack, "", @progbits
