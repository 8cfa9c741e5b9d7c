/* Enters an exception entry stub the way the processor does (stack aligned
 * down to 16, then ss, rsp, rflags with DF set, cs, rip and, for vectors
 * that have one, the error code) with every general register set from a
 * register file, and records the registers its IRET resumes with. IRET to
 * the same privilege level works in user mode, so the stubs run unchanged.
 *
 *   void deliver_exception(void (*stub)(), uint64_t error_code,
 *                          int push_error_code, uint64_t* registers,
 *                          uint64_t rip)
 *
 * registers: 17 u64, the 15 general registers in trap_frame order, then the
 * stack pointer and rflags at the resume point (written back). rip: where the
 * frame says to resume: exception_resume_point, or
 * exception_two_byte_instruction (a UD2 right before it) for a handler that
 * steps over the instruction.
 *
 * The stubs' handlers are stand-ins that note the stack pointer, rflags and
 * which of them ran, then go on in observe_trap (the test's C++ code). */

#define RESUME_RSP	(15 * 8)
#define RESUME_RFLAGS	(16 * 8)

	.text
	.globl deliver_exception
	.type deliver_exception, @function
deliver_exception:
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, caller_rsp(%rip)
	movq	%rcx, register_file(%rip)
	movq	%rdi, stub_target(%rip)

	movq	%rsp, %rax
	andq	$-16, %rsp
	xorl	%r9d, %r9d
	movw	%ss, %r9w
	pushq	%r9
	pushq	%rax
	std
	pushfq
	movw	%cs, %r9w
	pushq	%r9
	pushq	%r8
	testl	%edx, %edx
	jz	1f
	pushq	%rsi
1:
	movq	register_file(%rip), %rax
	movq	0(%rax), %r15
	movq	8(%rax), %r14
	movq	16(%rax), %r13
	movq	24(%rax), %r12
	movq	32(%rax), %rbp
	movq	40(%rax), %rbx
	movq	48(%rax), %r11
	movq	56(%rax), %r10
	movq	64(%rax), %r9
	movq	72(%rax), %r8
	movq	88(%rax), %rcx
	movq	96(%rax), %rdx
	movq	104(%rax), %rsi
	movq	112(%rax), %rdi
	movq	80(%rax), %rax
	jmp	*stub_target(%rip)

	.globl exception_two_byte_instruction
exception_two_byte_instruction:
	ud2
	.globl exception_resume_point
exception_resume_point:
	pushq	%rax
	movq	register_file(%rip), %rax
	movq	%r15, 0(%rax)
	movq	%r14, 8(%rax)
	movq	%r13, 16(%rax)
	movq	%r12, 24(%rax)
	movq	%rbp, 32(%rax)
	movq	%rbx, 40(%rax)
	movq	%r11, 48(%rax)
	movq	%r10, 56(%rax)
	movq	%r9, 64(%rax)
	movq	%r8, 72(%rax)
	movq	%rcx, 88(%rax)
	movq	%rdx, 96(%rax)
	movq	%rsi, 104(%rax)
	movq	%rdi, 112(%rax)
	popq	80(%rax)
	movq	%rsp, RESUME_RSP(%rax)
	pushfq
	popq	RESUME_RFLAGS(%rax)
	cld
	movq	caller_rsp(%rip), %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
	.size deliver_exception, . - deliver_exception

.macro observed_handler name, id
	.globl \name
	.type \name, @function
\name:
	movq	%rsp, handler_entry_rsp(%rip)
	pushfq
	popq	handler_entry_rflags(%rip)
	movl	$\id, handler_called(%rip)
	jmp	observe_trap
	.size \name, . - \name
.endm

	observed_handler page_fault_map_on_demand, 1
	observed_handler early_nmi_handler, 2
	observed_handler vc_cpuid_msr_protocol, 3
	observed_handler vc_emulate_with_ghcb, 4

	.bss
	.balign 8
caller_rsp:	.skip 8
register_file:	.skip 8
stub_target:	.skip 8
	.globl handler_entry_rsp, handler_entry_rflags, handler_called
handler_entry_rsp:	.skip 8
handler_entry_rflags:	.skip 8
handler_called:	.skip 4

	.section .note.GNU-stack, "", @progbits
