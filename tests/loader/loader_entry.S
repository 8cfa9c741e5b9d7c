/* Multiboot header and entry of the test loader, and loader_jump, which
 * hands over to bootimage (jump_plan.h describes its record). */

#include "tests/loader/real_mode_plan.h"

#define MULTIBOOT_MAGIC		0x1badb002
#define MULTIBOOT_FLAGS		0x3	/* page-aligned modules, memory information */

#define PLAN_ENTRY		0x00
#define PLAN_BLOCK		0x04
#define PLAN_TOP_TABLE		0x08
#define PLAN_CONTROL4		0x0c
#define PLAN_MODE		0x10
#define PLAN_NODE_SOURCE	0x14
#define PLAN_NODE_DESTINATION	0x18
#define PLAN_NODE_BYTES		0x20

#define SELECTOR_CODE64		0x08
#define SELECTOR_CODE32		0x10
#define SELECTOR_DATA		0x18
#define MSR_EFER		0xc0000080
#define EFER_LME		0x100
#define CR0_PE_PG		0x80000001

	.section .multiboot, "a"
	.balign 4
	.long	MULTIBOOT_MAGIC, MULTIBOOT_FLAGS, -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

	.section .text.start, "ax"
	.code32
	.globl loader_start
loader_start:
	cli
	cld
	movl	$loader_stack_end, %esp
	pushl	%ebx			/* information record */
	pushl	%eax			/* entry magic */
	call	loader_main
1:	hlt
	jmp	1b

	.text
	.globl loader_jump
loader_jump:
	movl	4(%esp), %ebx
	lgdt	loader_gdt_pointer
	ljmp	$SELECTOR_CODE32, $1f
1:	movl	$SELECTOR_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	movl	PLAN_TOP_TABLE(%ebx), %eax
	testl	%eax, %eax
	jz	.Lenter_32

	/* Long mode on the loader's tables; LA57 can be set only now, with
	 * paging off. */
	movl	PLAN_CONTROL4(%ebx), %ecx
	movl	%ecx, %cr4
	movl	%eax, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	orl	$EFER_LME, %eax
	wrmsr
	movl	%cr0, %eax
	orl	$CR0_PE_PG, %eax
	movl	%eax, %cr0
	ljmp	$SELECTOR_CODE64, $2f

	.code64
2:	movl	PLAN_NODE_BYTES(%rbx), %ecx
	movl	PLAN_NODE_SOURCE(%rbx), %esi
	movq	PLAN_NODE_DESTINATION(%rbx), %rdi
	rep movsb
	cmpl	$0, PLAN_MODE(%rbx)
	je	3f
	movl	PLAN_BLOCK(%rbx), %esi
	movl	PLAN_ENTRY(%rbx), %eax
	jmp	*%rax

	/* Back to 32-bit protected mode with paging off for the 32-bit entry. */
3:	pushq	$SELECTOR_CODE32
	leaq	4f(%rip), %rax
	pushq	%rax
	lretq
	.code32
4:	movl	%cr0, %eax
	andl	$0x7fffffff, %eax
	movl	%eax, %cr0
	movl	$MSR_EFER, %ecx
	rdmsr
	andl	$~EFER_LME, %eax
	wrmsr
	xorl	%eax, %eax
	movl	%eax, %cr4
	movl	%eax, %cr3

.Lenter_32:
	movl	PLAN_BLOCK(%ebx), %esi
	movl	PLAN_ENTRY(%ebx), %eax
	jmp	*%eax

/* Down to the real-mode stub (real_mode_plan.h), copied in place. */
	.globl loader_real_mode_jump
loader_real_mode_jump:
	cli
	lgdt	loader_gdt_pointer
	ljmp	$SELECTOR_CODE16, $REAL_MODE_PLAN_SIZE

	.section .rodata
	.balign 16
loader_gdt:
	.quad	0
	.quad	0x00af9a000000ffff	/* 0x08: 64-bit code */
	.quad	0x00cf9a000000ffff	/* 0x10: 32-bit code, flat */
	.quad	0x00cf92000000ffff	/* 0x18: data, flat */
	.quad	0x00009a000000ffff | (REAL_MODE_STUB_BASE << 16)	/* 0x20: 16-bit code at the real-mode stub */
	.quad	0x000092000000ffff	/* 0x28: 16-bit data, 64 KiB limit */
loader_gdt_end:
	.balign 4
	.word	0
loader_gdt_pointer:
	.word	loader_gdt_end - loader_gdt - 1
	.long	loader_gdt

	.section .bss
	.balign 16
	.skip	0x4000
loader_stack_end:

	.section .note.GNU-stack, "", @progbits
