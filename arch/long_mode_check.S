/* long_mode_prerequisite_test: 32-bit code, no arguments; %eax = 0 when the
 * processor can run the image in long mode, 1 when it cannot. Keeps every
 * other register and EFLAGS. Used by boot_entry_32 and the EFI stub's 32-bit
 * firmware entry. */

#define MSR_MISC_ENABLE		0x1a0
#define MISC_ENABLE_XD_DISABLE_HIGH_BIT	2	/* bit 34 of the MSR */
/* FPU, MSR, PAE, CX8, CMOV, FXSR, SSE, SSE2 */
#define REQUIRED_LEAF1_EDX	0x07008161
#define LONG_MODE_BIT		29

	.section .text.long_mode_prerequisite_test, "ax"
	.code32
	.globl long_mode_prerequisite_test
	.type long_mode_prerequisite_test, @function
long_mode_prerequisite_test:
	pushfl
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	pushl	$0
	popfl

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lfail

	/* Some Intel firmware switches execute-disable off; long mode with
	 * NX-using tables needs it back on. */
	cmpl	$0x756e6547, %ebx		/* "Genu" */
	jne	.Lfeatures
	cmpl	$0x49656e69, %edx		/* "ineI" */
	jne	.Lfeatures
	cmpl	$0x6c65746e, %ecx		/* "ntel" */
	jne	.Lfeatures
	movl	$1, %eax
	cpuid
	/* family: extended family in bits 19:12, family in 3:0 */
	movl	%eax, %ecx
	shrl	$20, %ecx
	andl	$0xff, %ecx
	shll	$12, %ecx
	movl	%eax, %edx
	shrl	$8, %edx
	andl	$0xf, %edx
	orl	%edx, %ecx
	cmpl	$6, %ecx
	ja	.Lmisc_enable
	jb	.Lfeatures
	/* model: extended model in bits 15:12, model in 3:0 */
	movl	%eax, %ecx
	shrl	$16, %ecx
	andl	$0xf, %ecx
	shll	$12, %ecx
	movl	%eax, %edx
	shrl	$4, %edx
	andl	$0xf, %edx
	orl	%edx, %ecx
	cmpl	$0xd, %ecx
	jb	.Lfeatures
.Lmisc_enable:
	movl	$MSR_MISC_ENABLE, %ecx
	rdmsr
	btrl	$MISC_ENABLE_XD_DISABLE_HIGH_BIT, %edx
	jnc	.Lfeatures
	wrmsr

.Lfeatures:
	movl	$1, %eax
	cpuid
	andl	$REQUIRED_LEAF1_EDX, %edx
	cmpl	$REQUIRED_LEAF1_EDX, %edx
	jne	.Lfail

	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lfail
	movl	$0x80000001, %eax
	cpuid
	btl	$LONG_MODE_BIT, %edx
	jnc	.Lfail

	xorl	%eax, %eax
	jmp	.Ldone
.Lfail:
	movl	$1, %eax
.Ldone:
	popl	%edx
	popl	%ecx
	popl	%ebx
	popfl
	ret
	.size long_mode_prerequisite_test, . - long_mode_prerequisite_test

	.section .note.GNU-stack, "", @progbits
