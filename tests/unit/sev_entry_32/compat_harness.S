/* Runs the image's 32-bit code on the host in a 32-bit code segment (the
 * process's compatibility-mode selector 0x23), on a stack below 4 GiB:
 * the #VC handler as the processor enters it, with the interrupt-gate frame
 * (EFLAGS, CS, EIP of a CPUID, the exit code) pushed, its IRET landing
 * behind the CPUID; or a routine called with the registers of vc32_state.
 * Either way the registers are stored back into vc32_state and the thunk
 * goes back to 64-bit mode. The test binary is not position-independent,
 * so all of this lies below 4 GiB. */

#define USER32_CS	0x23
#define USER64_CS	0x33
#define USER_DS		0x2b

	.data
	.balign 8
	.globl vc32_state
vc32_state:				/* eax ebx ecx edx esi edi esp exit_code */
	.fill	8, 4, 0
saved_rsp:
	.quad	0
call_target:
	.long	0

	.text
	.code64
/* rdi = top of a stack below 4 GiB. */
	.globl compat_run_vc_handler
compat_run_vc_handler:
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, saved_rsp(%rip)
	movq	%rdi, %rsp
	pushq	$USER32_CS
	leaq	vc_thunk_32(%rip), %rax
	pushq	%rax
	lretq

/* rdi = top of a stack below 4 GiB, rsi = the 32-bit routine to call. */
	.globl compat_call_32
compat_call_32:
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, saved_rsp(%rip)
	movl	%esi, call_target(%rip)
	movq	%rdi, %rsp
	pushq	$USER32_CS
	leaq	call_thunk_32(%rip), %rax
	pushq	%rax
	lretq

	.globl compat_return_64
compat_return_64:
	movq	saved_rsp(%rip), %rsp
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	ret

	.code32
vc_thunk_32:
	/* A 64-bit process runs with null data selectors, which 32-bit code
	 * cannot address memory through. */
	movl	$USER_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	pushfl
	pushl	$USER32_CS
	pushl	$cpuid_site
	pushl	vc32_state + 28
	movl	vc32_state + 0, %eax
	movl	vc32_state + 4, %ebx
	movl	vc32_state + 8, %ecx
	movl	vc32_state + 12, %edx
	movl	vc32_state + 16, %esi
	movl	vc32_state + 20, %edi
	jmp	vc_cpuid_msr_protocol_32
	.globl cpuid_site
cpuid_site:
	.byte	0x0f, 0xa2		/* the CPUID that raised #VC; never run */
.Lstore_and_return:
	movl	%eax, vc32_state + 0
	movl	%ebx, vc32_state + 4
	movl	%ecx, vc32_state + 8
	movl	%edx, vc32_state + 12
	movl	%esi, vc32_state + 16
	movl	%edi, vc32_state + 20
	movl	%esp, vc32_state + 24
	ljmp	$USER64_CS, $compat_return_64

call_thunk_32:
	movl	$USER_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	vc32_state + 0, %eax
	movl	vc32_state + 4, %ebx
	movl	vc32_state + 8, %ecx
	movl	vc32_state + 12, %edx
	movl	vc32_state + 16, %esi
	movl	vc32_state + 20, %edi
	call	*call_target
	jmp	.Lstore_and_return

	.section .note.GNU-stack, "", @progbits
