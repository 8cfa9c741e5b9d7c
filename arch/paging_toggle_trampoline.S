/* Template of the code that switches between 4- and 5-level paging. CR4.LA57
 * changes only with paging off, which means leaving long mode, so this runs
 * from a copy below 4 GiB: whoever copies it adds the copy's address to the
 * u32 whose offset the u16 at 0x66 holds (the far jump's target).
 *
 * Register contract of a copy: called from 64-bit code as
 * void (uint64_t top_table) with %rdi = the new top-level table (below 4 GiB);
 * the copy itself lies below 4 GiB, executable and identity-mapped, the GDT
 * has 32-bit code at selector 0x08 and 64-bit code at 0x10, interrupts are
 * off. It returns with paging on, CR3 = %rdi, CR4.LA57 flipped and EFER.LME
 * set; %rax, %rcx, %rdx are clobbered, %rbx, %rbp, %r12-%r15 and %rsp are
 * kept (the trip through legacy mode may lose upper register halves, so they
 * go through the stack and the stack pointer's upper half through %ebx). The
 * 32-bit part uses no stack. */
	.section .rodata.paging_toggle_trampoline, "a"
	.balign 16
	.globl paging_toggle_trampoline
	.hidden paging_toggle_trampoline
	.type paging_toggle_trampoline, @object
paging_toggle_trampoline:
	.code64
	pushq	%r15
	pushq	%r14
	pushq	%r13
	pushq	%r12
	pushq	%rbp
	pushq	%rbx
	movq	%rsp, %rbx
	shrq	$32, %rbx
	pushq	$0x08
	leaq	.Lpart32(%rip), %rax
	pushq	%rax
	lretq

.Lreturn64:					/* 0x1d */
	shlq	$32, %rbx
	orq	%rbx, %rsp
	popq	%rbx
	popq	%rbp
	popq	%r12
	popq	%r13
	popq	%r14
	popq	%r15
	retq

	.code32
.Lpart32:					/* 0x2f */
	movl	%cr0, %eax
	btrl	$31, %eax
	movl	%eax, %cr0			/* paging off: long mode left */
	movl	%edi, %cr3
	movl	$0xc0000080, %ecx		/* EFER */
	rdmsr
	btsl	$8, %eax			/* long mode enable */
	jc	1f
	wrmsr
1:	movl	%cr4, %eax
	btcl	$12, %eax			/* LA57 */
	movl	%eax, %cr4
	movl	%cr0, %eax
	btsl	$31, %eax
	movl	%eax, %cr0			/* paging on: long mode at the new depth */
	.byte	0xea				/* ljmpl $0x10, $return point; 0x5f */
.Ljump_target:
	.long	.Lreturn64 - paging_toggle_trampoline
	.word	0x10
	.code64

	.word	.Ljump_target - paging_toggle_trampoline	/* 0x66 */
	.fill	0x38, 1, 0
	.size paging_toggle_trampoline, . - paging_toggle_trampoline
	.section .note.GNU-stack, "", @progbits
