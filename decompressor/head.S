/* The boot-protocol entries of the protected-mode part and the relocated
 * entry. boot_entry_32 sits at _head and boot_entry_64 at _head + 0x200
 * (the section .head.entries comes first in .text).
 *
 * Nothing here knows where it runs: the 32-bit code finds _head with a call
 * and a pop and addresses everything as "symbol - boot_entry_32" from it
 * (the assembler turns those into PC-relative fixups, so they are plain
 * distances from _head); the 64-bit code is RIP-relative or, for the copy,
 * adds the same distances to the copy's _head. Only the absolute symbols
 * image_memory_span and relocation_copy_length appear as immediates. */

#include "decompressor/output_address_32.inc"
#include "decompressor/output_address_64.inc"

#define BLOCK_AFTER_ENTRY_SCRATCH	0x1e8	/* entry_scratch is the u32 at 0x1e4 */
#define EARLY_TABLE_PAGES		6
#define EARLY_TABLE_FLAGS		0x7	/* present, writable, user */
#define EARLY_LEAF_FLAGS		0x183	/* present, writable, 2 MiB, global */
#define CR0_LONG_MODE_PAGING		0x80050033
#define CR4_PAE				0x20
#define CR4_KEPT_BITS			0x1060	/* PAE, MCE, LA57 */
#define MSR_EFER			0xc0000080
#define EFER_LME_BIT			8
#define SELECTOR_CODE32			0x08
#define SELECTOR_CODE64			0x10
#define SELECTOR_DATA			0x18
#define SELECTOR_TSS			0x20

#define HEAD_OFFSET(symbol)		(symbol - boot_entry_32)

/* count entries from %edi on: low half %eax, advancing by step, high half
 * %edx. Clobbers %eax, %ecx, %edi. */
.macro fill_entries_32 count, step
	movl	$\count, %ecx
.Lfill\@:
	movl	%eax, (%edi)
	movl	%edx, 4(%edi)
	addl	$\step, %eax
	addl	$8, %edi
	loop	.Lfill\@
.endm

	.section .head.entries, "ax"
	.code32
	.globl boot_entry_32
	.type boot_entry_32, @function
boot_entry_32:
	cld
	cli
	/* The self-locating call leaves its return address in entry_scratch. */
	leal	BLOCK_AFTER_ENTRY_SCRATCH(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - boot_entry_32), %ebp		/* %ebp = _head */

	/* The null descriptor doubles as the GDT pointer: limit in bytes 0-1,
	 * the table's run-time address in bytes 2-5. */
	leal	HEAD_OFFSET(decompressor_gdt_table)(%ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	$SELECTOR_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	HEAD_OFFSET(decompressor_stack_end)(%ebp), %esp
	pushl	$SELECTOR_CODE32
	leal	HEAD_OFFSET(2f)(%ebp), %eax
	pushl	%eax
	lret
2:
	call	install_vc_idt_32
	call	long_mode_prerequisite_test
	testl	%eax, %eax
	jnz	.Lno_long_mode

	/* copy_head in 32 bits; only the copy's table area is needed here
	 * (%ebx). */
	output_address_32 %ebp, %esi, HEAD_OFFSET(native_firmware_calls)(%ebp), $image_memory_span, %ebx
	addl	$HEAD_OFFSET(table_pool_area), %ebx

	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4

	/* %edx: the encryption bit as it sits in an entry's upper half. */
	call	sev_cbit_position_32
	xorl	%edx, %edx
	testl	%eax, %eax
	jz	4f
	leal	-32(%eax), %ecx
	movl	$1, %edx
	shll	%cl, %edx
	movl	$1, HEAD_OFFSET(guest_encryption_status)(%ebp)
4:
	/* early_page_tables: level 4, level 3, four level-2 pages mapping
	 * 0-4 GiB in 2 MiB pages. */
	movl	%ebx, %edi
	xorl	%eax, %eax
	movl	$(EARLY_TABLE_PAGES * 4096 / 4), %ecx
	rep stosl

	leal	(0x1000 + EARLY_TABLE_FLAGS)(%ebx), %eax
	movl	%eax, (%ebx)
	movl	%edx, 4(%ebx)

	leal	0x1000(%ebx), %edi
	leal	(0x2000 + EARLY_TABLE_FLAGS)(%ebx), %eax
	fill_entries_32 4, 0x1000

	leal	0x2000(%ebx), %edi
	movl	$EARLY_LEAF_FLAGS, %eax
	fill_entries_32 2048, 0x200000

	movl	%ebx, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr
	xorl	%eax, %eax
	lldt	%ax
	movl	$SELECTOR_TSS, %eax
	ltr	%ax

	call	cbit_roundtrip_check_32

	pushl	$SELECTOR_CODE64
	cmpb	$1, HEAD_OFFSET(native_firmware_calls)(%ebp)
	jne	7f
	leal	HEAD_OFFSET(.Lenter_boot_entry_64)(%ebp), %eax
	jmp	8f
7:	leal	HEAD_OFFSET(mixed_mode_long_entry)(%ebp), %eax
8:	pushl	%eax
	movl	$CR0_LONG_MODE_PAGING, %eax
	movl	%eax, %cr0
	lret

.Lno_long_mode:
	hlt
	jmp	.Lno_long_mode

	/* The upper halves of the general registers are undefined after the
	 * switch from 32-bit code: only %esi of the block pointer is valid. */
	.code64
.Lenter_boot_entry_64:
	movl	%esi, %esi
	jmp	boot_entry_64
	.size boot_entry_32, . - boot_entry_32

	.org boot_entry_32 + 0x200
	.globl boot_entry_64
	.type boot_entry_64, @function
boot_entry_64:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	/* %rbx = _head, %rbp = output, %r12 = copy_head for the rest. */
	leaq	boot_entry_32(%rip), %rbx
	output_address_64 %rbx, %rsi, native_firmware_calls(%rip), $image_memory_span, %rbp, %r12

	/* The copy's stack lies above everything the copy writes. */
	leaq	HEAD_OFFSET(decompressor_stack_end)(%r12), %rsp

	leaq	decompressor_gdt(%rip), %rax
	addq	%rax, 2(%rax)
	lgdt	(%rax)
	pushq	$SELECTOR_CODE64
	leaq	1f(%rip), %rax
	pushq	%rax
	lretq
1:
	movq	%rsi, %r15
	call	install_vc_idt
	movq	%r15, %rdi
	call	sev_guest_startup

	movq	%cr4, %rax
	andl	$CR4_KEPT_BITS, %eax
	movq	%rax, %cr4

	movq	%r15, %rdi
	leaq	HEAD_OFFSET(top_table_page)(%r12), %rsi
	call	set_paging_levels

	pushq	$0
	popfq

	/* Upward (or onto itself), so the highest quadword goes first. */
	leaq	(relocation_copy_length - 8)(%rbx), %rsi
	leaq	(relocation_copy_length - 8)(%r12), %rdi
	movl	$relocation_copy_length, %ecx
	shrl	$3, %ecx
	std
	rep movsq
	cld

	leaq	HEAD_OFFSET(decompressor_gdt)(%r12), %rax
	leaq	HEAD_OFFSET(decompressor_gdt_table)(%r12), %rdx
	movq	%rdx, 2(%rax)
	lgdt	(%rax)

	leaq	HEAD_OFFSET(relocated_entry)(%r12), %rax
	jmp	*%rax
	.size boot_entry_64, . - boot_entry_64

/* In the copy: %r15 = block, %rbp = output, %rsp = end of the copy's
 * (empty) stack. It lies behind the payload: the kernel unpacked in place
 * grows over the front of the copy while this code waits for
 * extraction_main to return. */
	.section .text.relocated_entry, "ax"
	.code64
	.type relocated_entry, @function
relocated_entry:
	leaq	zero_filled_data(%rip), %rdi
	leaq	zero_filled_data_end(%rip), %rcx
	subq	%rdi, %rcx
	addq	$7, %rcx		/* the page-table area is page-aligned behind it */
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq

	call	install_boot_idt
	movq	%r15, %rdi
	call	construct_boot_page_tables
	movq	%r15, %rdi
	movq	%rbp, %rsi
	call	extraction_main
	movq	%r15, %rsi
	jmp	*%rax
	.size relocated_entry, . - relocated_entry

/* Pseudo-descriptor (its base is the table's distance until an entry makes
 * it an address), then the table 16 bytes after its start. */
	.section .data.decompressor_gdt, "aw"
	.balign 16
	.globl decompressor_gdt
	.type decompressor_gdt, @object
decompressor_gdt:
	.word	0x2f
	.quad	decompressor_gdt_table - decompressor_gdt
	.balign 16
	.globl decompressor_gdt_table
decompressor_gdt_table:
	.word	0x2f			/* null descriptor: limit for boot_entry_32's LGDT */
	.word	0, 0, 0
	.quad	0x00cf9a000000ffff	/* 0x08: 32-bit code */
	.quad	0x00af9a000000ffff	/* 0x10: 64-bit code */
	.quad	0x00cf92000000ffff	/* 0x18: data */
	.quad	0x0080890000000000	/* 0x20: TSS, 16 bytes */
	.quad	0
	.size decompressor_gdt, . - decompressor_gdt

	.section .note.GNU-stack, "", @progbits
