/* The firmware entries of bootimage and the thunk through which the 64-bit
 * stub calls 32-bit firmware.
 *
 * Everything here runs wherever the firmware or a loader put the image, so
 * the 64-bit code is RIP-relative and the 32-bit code finds its own address
 * with a call and a pop and reaches its data as "symbol - label" from it
 * (PC-relative fixups, plain distances once linked). */

#include "efistub/mixed_mode_state.h"

#define BLOCK_LOAD_ALIGNMENT		0x230
#define BLOCK_INPLACE_UNPACK_SPAN	0x260
#define SCRATCH_BLOCK_BYTES		4096
#define EFI_UNSUPPORTED_32		0x80000003
#define CR0_PG_BIT			31
#define CR4_PAE				0x20
#define MSR_EFER			0xc0000080
#define EFER_LME_BIT			8
#define SELECTOR_CODE64			0x10

/* firmware_call_32's frame, 16-byte aligned below the saved registers:
 * the eight argument words first, so that they are the 32-bit function's
 * stack arguments. */
#define FRAME_WORDS		0
#define FRAME_FUNCTION		32
#define FRAME_CR3		40
#define FRAME_GDTR		48	/* 10 bytes */
#define FRAME_IDTR		64	/* 10 bytes */
#define FRAME_SAVED_RSP		80
#define FRAME_BYTES		96

	.section .text.efi_entries, "ax"

/* 64-bit PE entry, UEFI x64 convention: image handle in RCX, system table
 * in RDX. Returns only when the system table is refused on 64-bit firmware;
 * RDI and RSI are the firmware's to keep. */
	.code64
	.globl firmware_image_entry
	.type firmware_image_entry, @function
firmware_image_entry:
#ifdef BOOTIMAGE_ENTRY_COUNTER
	/* The benchmark build: the counter read at once, reported by System V
	 * code that must keep the arguments and the firmware's RDI and RSI. */
	movq	%rdx, %r11
	rdtsc
	pushq	%rdi
	pushq	%rsi
	pushq	%rcx
	pushq	%r11
	subq	$8, %rsp
	shlq	$32, %rdx
	orq	%rdx, %rax
	movq	%rax, %rdi
	call	entry_counter_report
	addq	$8, %rsp
	popq	%rdx
	popq	%rcx
	popq	%rsi
	popq	%rdi
#endif
	pushq	%rdi
	pushq	%rsi
	subq	$8, %rsp
	movq	%rcx, %rdi
	movq	%rdx, %rsi
	call	firmware_image_entry_body
	addq	$8, %rsp
	popq	%rsi
	popq	%rdi
	ret
	.size firmware_image_entry, . - firmware_image_entry

/* 32-bit PE entry, 32-bit UEFI convention: handle at ESP+4, system table at
 * ESP+8. Returns EFI_UNSUPPORTED to a processor without long mode, having
 * changed nothing. */
	.code32
	.globl firmware_image_entry_32
	.type firmware_image_entry_32, @function
firmware_image_entry_32:
	pushl	%ebp
	movl	%esp, %ebp
	pushl	%ebx
	pushl	%edi
	call	long_mode_prerequisite_test
	testl	%eax, %eax
	jnz	1f
	movl	8(%ebp), %ecx
	movl	12(%ebp), %edx
	jmp	mixed_mode_common_entry
1:	popl	%edi
	popl	%ebx
	popl	%ebp
	movl	$EFI_UNSUPPORTED_32, %eax
	ret
	.size firmware_image_entry_32, . - firmware_image_entry_32

/* 32-bit handover entry: after the return address, handle, system table and
 * block (u32 each). A loader copied the file, so zero_filled_data holds
 * whatever memory held. */
	.balign 16
	.globl handover_entry_32
	.type handover_entry_32, @function
handover_entry_32:
	cld
	call	1f
1:	popl	%esi
	leal	(zero_filled_data - 1b)(%esi), %edi
	leal	(zero_filled_data_end - 1b)(%esi), %ecx
	subl	%edi, %ecx
	addl	$3, %ecx		/* the page-table area is page-aligned behind it */
	shrl	$2, %ecx
	xorl	%eax, %eax
	rep stosl
	popl	%eax			/* the return address: never used */
	popl	%ecx
	popl	%edx
	popl	%eax
	movl	%eax, (mixed_mode_saved_state + MIXED_BOOT_BLOCK - 1b)(%esi)
	jmp	mixed_mode_common_entry
	.size handover_entry_32, . - handover_entry_32

/* 64-bit handover entry, System V convention: handle in RDI, system table
 * in RSI, block in RDX. */
	.org handover_entry_32 + 0x200
	.code64
	.globl handover_entry_64
	.type handover_entry_64, @function
handover_entry_64:
	jmp	handover_entry_64_body
	.size handover_entry_64, . - handover_entry_64

/* The two 32-bit entries, image handle in ECX and system table in EDX: keep
 * the firmware's state, mark every firmware call as mixed, and borrow
 * boot_entry_32 to reach long mode; it comes back at mixed_mode_long_entry.
 * The scratch block it reads lies on the firmware's stack; its two fields
 * make boot_entry_32 build its tables in this image's own table area. */
	.code32
	.type mixed_mode_common_entry, @function
mixed_mode_common_entry:
	call	1f
1:	popl	%ebp
	leal	(mixed_mode_saved_state - 1b)(%ebp), %ebx
	sgdtl	MIXED_SAVED_GDTR(%ebx)
	movw	%cs, MIXED_CODE_SELECTOR(%ebx)
	movw	%ds, MIXED_DATA_SELECTOR(%ebx)
	sidtl	MIXED_SAVED_IDTR(%ebx)
	movl	%esp, MIXED_STACK_POINTER(%ebx)
	movl	%ecx, MIXED_IMAGE_HANDLE(%ebx)
	movl	%edx, MIXED_SYSTEM_TABLE(%ebx)
	movb	$0, (native_firmware_calls - 1b)(%ebp)

	subl	$SCRATCH_BLOCK_BYTES, %esp
	movl	$0x1000, BLOCK_LOAD_ALIGNMENT(%esp)
	movl	$image_memory_span, BLOCK_INPLACE_UNPACK_SPAN(%esp)
	movl	%esp, %esi

	movl	%cr0, %eax
	btrl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
	jmp	boot_entry_32
	.size mixed_mode_common_entry, . - mixed_mode_common_entry

/* boot_entry_32 far-returns here in 64-bit mode (CS 0x10) on its early
 * tables. From here on the stub runs on the firmware's stack. */
	.code64
	.globl mixed_mode_long_entry
	.type mixed_mode_long_entry, @function
mixed_mode_long_entry:
	movl	mixed_mode_saved_state + MIXED_IMAGE_HANDLE(%rip), %edi
	movl	mixed_mode_saved_state + MIXED_SYSTEM_TABLE(%rip), %esi
	movl	mixed_mode_saved_state + MIXED_STACK_POINTER(%rip), %esp	/* upper half 0 */
	andq	$-8, %rsp
	movl	mixed_mode_saved_state + MIXED_BOOT_BLOCK(%rip), %edx
	testl	%edx, %edx
	jz	1f
	jmp	efi_stub_entry
1:	/* As at the start of a called function: shadow space and the slot of a
	 * return address, which holds none; firmware_image_entry never returns
	 * on this road. */
	subq	$0x28, %rsp
	movq	%rdi, %rcx
	movq	%rsi, %rdx
	jmp	firmware_image_entry
	.size mixed_mode_long_entry, . - mixed_mode_long_entry

	.type handover_entry_64_body, @function
handover_entry_64_body:
	cld
	movq	%rdi, %r12
	movq	%rsi, %r13
	movq	%rdx, %r14
	leaq	zero_filled_data(%rip), %rdi
	leaq	zero_filled_data_end(%rip), %rcx
	subq	%rdi, %rcx
	addq	$7, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq
	movq	%r12, %rdi
	movq	%r13, %rsi
	movq	%r14, %rdx
	andq	$-16, %rsp
	call	efi_stub_entry
1:	hlt
	jmp	1b
	.size handover_entry_64_body, . - handover_entry_64_body

/* uint64_t firmware_call_32(function, w0, ..., w7), System V convention:
 * calls the 32-bit firmware function with w0..w7 as its stack words and
 * returns its EAX (upper half undefined).
 *
 * The firmware runs in its own code segment with its own GDT and IDT and
 * with paging off; the way back restores this side's descriptor tables,
 * its own CR3 (not whatever the firmware left) and long mode. Leaving long
 * mode loses R8-R15 and every upper half, so the registers the 64-bit
 * convention keeps are saved on the stack, and the ones that carry values
 * across (RBX: the frame, RBP: the way back, RSI: the status) are used only
 * in their low halves there. Interrupts are off on return. */
	.globl firmware_call_32
	.type firmware_call_32, @function
firmware_call_32:
	movl	8(%rsp), %r10d		/* w5 */
	movl	16(%rsp), %r11d		/* w6 */
	movl	24(%rsp), %eax		/* w7 */
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movl	%ds, %ebx
	pushq	%rbx
	movl	%es, %ebx
	pushq	%rbx
	movl	%ss, %ebx
	pushq	%rbx

	movq	%rsp, %rbx
	subq	$FRAME_BYTES, %rsp
	andq	$-16, %rsp
	movq	%rbx, FRAME_SAVED_RSP(%rsp)
	movq	%rsp, %rbx
	movl	%esi, FRAME_WORDS + 0(%rbx)
	movl	%edx, FRAME_WORDS + 4(%rbx)
	movl	%ecx, FRAME_WORDS + 8(%rbx)
	movl	%r8d, FRAME_WORDS + 12(%rbx)
	movl	%r9d, FRAME_WORDS + 16(%rbx)
	movl	%r10d, FRAME_WORDS + 20(%rbx)
	movl	%r11d, FRAME_WORDS + 24(%rbx)
	movl	%eax, FRAME_WORDS + 28(%rbx)
	movl	%edi, FRAME_FUNCTION(%rbx)
	movq	%cr3, %rax
	movq	%rax, FRAME_CR3(%rbx)
	sgdt	FRAME_GDTR(%rbx)
	sidt	FRAME_IDTR(%rbx)

	leaq	.Lcall_32_tail(%rip), %rbp
	lidt	mixed_mode_saved_state + MIXED_SAVED_IDTR(%rip)
	lgdt	mixed_mode_saved_state + MIXED_SAVED_GDTR(%rip)
	movzwl	mixed_mode_saved_state + MIXED_DATA_SELECTOR(%rip), %edx
	movzwl	mixed_mode_saved_state + MIXED_CODE_SELECTOR(%rip), %eax
	pushq	%rax
	leaq	.Lcall_32_middle(%rip), %rax
	pushq	%rax
	lretq

	.code32
.Lcall_32_middle:
	movl	%edx, %ds
	movl	%edx, %es
	movl	%edx, %fs
	movl	%edx, %gs
	movl	%edx, %ss
	movl	%cr3, %eax		/* flush the translations */
	movl	%eax, %cr3
	movl	%cr0, %eax
	btrl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0		/* long mode off */
	movl	$MSR_EFER, %ecx
	rdmsr
	btrl	$EFER_LME_BIT, %eax
	wrmsr

	call	*FRAME_FUNCTION(%esp)

	movl	%eax, %esi
	cli
	lidt	FRAME_IDTR(%ebx)
	lgdt	FRAME_GDTR(%ebx)
	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4
	movl	FRAME_CR3(%ebx), %eax
	movl	%eax, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr
	xorl	%eax, %eax
	lldt	%ax
	movl	%cr0, %eax
	btsl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0		/* long mode on, still in the firmware's segment */
	pushl	$SELECTOR_CODE64
	pushl	%ebp
	lretl

	.code64
.Lcall_32_tail:
	movl	%ebx, %ebx
	movq	FRAME_SAVED_RSP(%rbx), %rsp
	movl	%esi, %eax
	popq	%rbx
	movl	%ebx, %ss
	popq	%rbx
	movl	%ebx, %es
	popq	%rbx
	movl	%ebx, %ds
	xorl	%ebx, %ebx
	movl	%ebx, %fs
	movl	%ebx, %gs
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
	.size firmware_call_32, . - firmware_call_32

/* All zero in the image; written only by the 32-bit entries. */
	.section .data.mixed_mode_saved_state, "aw"
	.balign 8
	.globl mixed_mode_saved_state
	.type mixed_mode_saved_state, @object
mixed_mode_saved_state:
	.fill	MIXED_STATE_SIZE, 1, 0
	.size mixed_mode_saved_state, . - mixed_mode_saved_state

	.section .note.GNU-stack, "", @progbits
