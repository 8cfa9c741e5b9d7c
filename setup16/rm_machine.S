/* The setup program's machine operations (rm_machine.h). Arguments come
 * in EAX, EDX, ECX (regparm 3), results go back in EAX (EDX:EAX for 64
 * bits); every routine returns with RETL, as the compiled code calls with
 * 32-bit return addresses. CS = DS = ES = SS throughout. */
	.code16
	.section .text.rm_machine, "ax"

/* The BIOS gateway. Its interrupt number is the operand byte of its own
 * INT instruction, rewritten when another number is asked for. */
	.globl rm_bios_call
rm_bios_call:
	cmpb %al, bios_interrupt_number
	je 1f
	movb %al, bios_interrupt_number
	jmp 1f			/* refetch the changed instruction */
1:	pushfl
	pushw %fs
	pushw %gs
	pushal
	subw $0x2c, %sp
	movw %sp, %di
	movw %dx, %si
	movl $0x2c / 4, %ecx
	rep movsl
	popal
	popw %gs
	popw %fs
	popw %es
	popw %ds
	popfl
	.byte 0xcd		/* INT imm8 */
bios_interrupt_number:
	.byte 0
	pushfl
	pushw %ds
	pushw %es
	pushw %fs
	pushw %gs
	pushal
	cld
	movw %cs, %ax
	movw %ax, %ds
	movw %ax, %es
	/* The output pointer: the caller's ECX in the PUSHAL area above. */
	movl 0x2c + 0x18(%esp), %edi
	testl %edi, %edi
	jz 2f
	movw %sp, %si
	movl $0x2c / 4, %ecx
	rep movsl
2:	addw $0x2c, %sp
	popal
	popw %gs
	popw %fs
	popfl
	retl

	.globl rm_halt
rm_halt:
	hlt
	jmp rm_halt

	.globl rm_in8, rm_out8, rm_out16
rm_in8:
	movw %ax, %dx
	inb %dx, %al
	movzbl %al, %eax
	retl
rm_out8:
	outb %al, %dx
	retl
rm_out16:
	outw %ax, %dx
	retl

	.globl rm_setup_segment, rm_extra_segment_fs, rm_extra_segment_gs, rm_stack_pointer
rm_setup_segment:
	xorl %eax, %eax
	movw %ds, %ax
	retl
rm_extra_segment_fs:
	xorl %eax, %eax
	movw %fs, %ax
	retl
rm_extra_segment_gs:
	xorl %eax, %eax
	movw %gs, %ax
	retl
rm_stack_pointer:
	leal 4(%esp), %eax	/* as the caller sees it */
	retl

/* FS = linear >> 4 for the access; the caller's FS is kept. */
	.macro linear_to_fs
	pushw %fs
	movl %eax, %ecx
	shrl $4, %ecx
	movw %cx, %fs
	andl $0xf, %eax
	.endm

	.globl rm_linear_read8, rm_linear_read16, rm_linear_read32
	.globl rm_linear_write16, rm_linear_write32
rm_linear_read8:
	linear_to_fs
	movzbl %fs:(%eax), %eax
	popw %fs
	retl
rm_linear_read16:
	linear_to_fs
	movzwl %fs:(%eax), %eax
	popw %fs
	retl
rm_linear_read32:
	linear_to_fs
	movl %fs:(%eax), %eax
	popw %fs
	retl
rm_linear_write16:
	linear_to_fs
	movw %dx, %fs:(%eax)
	popw %fs
	retl
rm_linear_write32:
	linear_to_fs
	movl %edx, %fs:(%eax)
	popw %fs
	retl

/* rm_copy_fs_source (dst, linear, n): n / 4 dwords, then n % 4 bytes. */
	.globl rm_copy_fs_source
rm_copy_fs_source:
	pushl %esi
	pushl %edi
	pushw %ds
	movl %eax, %edi
	movl %edx, %esi
	shrl $4, %edx
	andl $0xf, %esi
	movw %dx, %ds
	jmp copy_dwords_then_bytes

/* rm_copy_fs_target (linear, src, n). */
	.globl rm_copy_fs_target
rm_copy_fs_target:
	pushl %esi
	pushl %edi
	pushw %es
	movl %edx, %esi
	movl %eax, %edi
	shrl $4, %eax
	andl $0xf, %edi
	movw %ax, %es
	movl %ecx, %edx
	shrl $2, %ecx
	rep movsl
	movl %edx, %ecx
	andl $3, %ecx
	rep movsb
	popw %es
	popl %edi
	popl %esi
	retl

copy_dwords_then_bytes:
	movl %ecx, %edx
	shrl $2, %ecx
	rep movsl
	movl %edx, %ecx
	andl $3, %ecx
	rep movsb
	popw %ds
	popl %edi
	popl %esi
	retl

	.globl rm_high_read32
rm_high_read32:
	pushw %gs
	movw $0xffff, %cx
	movw %cx, %gs
	movzwl %ax, %eax
	movl %gs:(%eax), %eax
	popw %gs
	retl

	.globl rm_near_offset, rm_near_pointer
rm_near_offset:
rm_near_pointer:
	retl

	.globl rm_eflags_bit_toggles
rm_eflags_bit_toggles:
	pushfl
	pushfl
	popl %edx
	movl %edx, %ecx
	xorl %eax, %edx
	pushl %edx
	popfl
	pushfl
	popl %edx
	popfl
	xorl %ecx, %edx
	andl %edx, %eax
	setnz %al
	movzbl %al, %eax
	retl

/* rm_cpuid (leaf, subleaf, out). */
	.globl rm_cpuid
rm_cpuid:
	pushl %ebx
	pushl %edi
	movl %ecx, %edi
	movl %edx, %ecx
	cpuid
	movl %eax, (%edi)
	movl %ebx, 4(%edi)
	movl %ecx, 8(%edi)
	movl %edx, 12(%edi)
	popl %edi
	popl %ebx
	retl

	.globl rm_read_cr0, rm_write_cr0
rm_read_cr0:
	movl %cr0, %eax
	retl
rm_write_cr0:
	movl %eax, %cr0
	retl

/* Status word in bits 15:0, control word in bits 31:16. */
	.globl rm_fpu_status_and_control
rm_fpu_status_and_control:
	pushl $-1
	fninit
	fnstsw (%esp)
	fnstcw 2(%esp)
	popl %eax
	retl

	.globl rm_read_msr, rm_write_msr
rm_read_msr:
	movl %eax, %ecx
	rdmsr
	retl
rm_write_msr:
	xchgl %eax, %ecx	/* ECX = msr, EAX = high */
	xchgl %eax, %edx	/* EDX = high, EAX = low */
	wrmsr
	retl

	.globl rm_spin_hint, rm_interrupts_off
rm_spin_hint:
	pause
	retl
rm_interrupts_off:
	cli
	retl

/* A far call to offset:segment as one u32 (offset in the low half). */
	.globl rm_far_call
rm_far_call:
	pushal
	pushw %ds
	pushw %es
	pushl %eax
	lcallw *(%esp)
	addw $4, %sp
	popw %es
	popw %ds
	popal
	retl

	.globl rm_load_idt, rm_load_gdt
rm_load_idt:
	lidtl (%eax)
	retl
rm_load_gdt:
	lgdtl (%eax)
	retl

/* The switch: the far jump's offset is made linear at run time. */
	.globl rm_pe_bit_and_far_jump
rm_pe_bit_and_far_jump:
	movl %edx, %esi
	xorl %ebx, %ebx
	movw %cs, %bx
	shll $4, %ebx
	addl %ebx, pm32_jump_offset
	jmp 1f			/* fetch the patched instruction */
1:	movw $0x18, %cx
	movw $0x20, %di
	movl %cr0, %edx
	orb $1, %dl
	movl %edx, %cr0
	.byte 0x66, 0xea	/* far jump, 32-bit offset */
pm32_jump_offset:
	.long rm_pm32_trampoline
	.word 0x10

	.code32
rm_pm32_trampoline:
	movl %ecx, %ds
	movl %ecx, %es
	movl %ecx, %fs
	movl %ecx, %gs
	movl %ecx, %ss
	addl %ebx, %esp
	ltr %di
	xorl %ecx, %ecx
	xorl %edx, %edx
	xorl %ebx, %ebx
	xorl %ebp, %ebp
	xorl %edi, %edi
	lldt %cx
	jmpl *%eax

	.code16
	.section .text.rm_copy, "ax"
/* rm_copy (dst, src, n): n / 4 dwords, then n % 4 bytes, ascending. Also
 * the program's memcpy and memset, which the compiler may call. */
	.globl rm_copy, memcpy, memset
rm_copy:
memcpy:
	pushl %esi
	pushl %edi
	pushw %ds
	pushl %eax
	movl %eax, %edi
	movl %edx, %esi
	call copy_dwords_then_bytes_keep
	popl %eax
	popw %ds
	popl %edi
	popl %esi
	retl
copy_dwords_then_bytes_keep:
	movl %ecx, %edx
	shrl $2, %ecx
	rep movsl
	movl %edx, %ecx
	andl $3, %ecx
	rep movsb
	ret
memset:
	pushl %edi
	pushl %eax
	movl %eax, %edi
	movb %dl, %al
	rep stosb
	popl %eax
	popl %edi
	retl
	.section .note.GNU-stack, "", @progbits
