/* Exception entry stubs of the early interrupt table. Each builds a
 * trap_frame (boot_idt.h) on the interrupted stack, calls its handler with
 * the frame and the error code, reloads the registers from the frame and
 * returns from the interrupt. */

#define FRAME_ERROR_CODE (15 * 8)

.macro exception_stub name, handler, push_zero_error_code
	.section .text.\name, "ax"
	.globl \name
	.hidden \name
	.type \name, @function
\name:
	.if \push_zero_error_code
	pushq	$0
	.endif
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	/* Compiled code assumes a clear direction flag and a 16-byte aligned
	 * stack at calls; the interrupted code promised neither. RBX survives
	 * the call and holds the frame; its own value is back in the frame. */
	cld
	movq	%rsp, %rbx
	andq	$-16, %rsp
	movq	%rbx, %rdi
	movq	FRAME_ERROR_CODE(%rbx), %rsi
	call	\handler
	movq	%rbx, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	addq	$8, %rsp
	iretq
	.size \name, . - \name
.endm

	exception_stub page_fault_entry_stub, page_fault_map_on_demand, 0
	exception_stub nmi_entry_stub, early_nmi_handler, 1
	exception_stub vc_entry_stub_early, vc_cpuid_msr_protocol, 0
	exception_stub vc_entry_stub_ghcb, vc_emulate_with_ghcb, 0

	.section .note.GNU-stack, "", @progbits
