/* The SEV pieces boot_entry_32 runs before long mode: its #VC table, the
 * C-bit position and the C-bit round trip. 32-bit code that finds its data
 * from its own run-time address; each routine keeps every register but
 * %eax (and EFLAGS, for the routines that return).
 *
 * The #VC handler only ends the guest for now: CPUID through the GHCB MSR
 * protocol arrives with SEV-ES support. Without SEV-ES no #VC is raised. */

#define MSR_SEV_STATUS		0xc0010131
#define MSR_GHCB		0xc0010130
#define GHCB_TERMINATE_REQUEST	0x100	/* reason set 0, reason 0 */
#define VC_VECTOR		29
#define IDT32_GATES		32
#define GATE_SELECTOR		0x08
#define GATE_ATTRIBUTES		0x8e00	/* present, DPL 0, 32-bit interrupt gate */
#define CR0_PG_PE		0x80000001

	.section .data.decompressor_idt32, "aw"
	.balign 8
	.globl decompressor_idt32
	.type decompressor_idt32, @object
decompressor_idt32:
	.fill	IDT32_GATES, 8, 0
decompressor_idt32_descriptor:
	.word	IDT32_GATES * 8 - 1
	.long	0
	.size decompressor_idt32, . - decompressor_idt32

	.section .text.sev_entry_32, "ax"
	.code32

	.globl install_vc_idt_32
	.type install_vc_idt_32, @function
install_vc_idt_32:
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	call	1f
1:	popl	%edx
	leal	(decompressor_idt32 - 1b)(%edx), %ebx
	leal	(vc_cpuid_msr_protocol_32 - 1b)(%edx), %eax
	movl	%eax, %ecx
	andl	$0xffff, %ecx
	orl	$(GATE_SELECTOR << 16), %ecx
	movl	%ecx, (VC_VECTOR * 8)(%ebx)
	andl	$0xffff0000, %eax
	orl	$GATE_ATTRIBUTES, %eax
	movl	%eax, (VC_VECTOR * 8 + 4)(%ebx)
	movl	%ebx, (IDT32_GATES * 8 + 2)(%ebx)
	lidt	(IDT32_GATES * 8)(%ebx)
	popl	%edx
	popl	%ecx
	popl	%ebx
	ret
	.size install_vc_idt_32, . - install_vc_idt_32

	.globl vc_cpuid_msr_protocol_32
	.type vc_cpuid_msr_protocol_32, @function
vc_cpuid_msr_protocol_32:
	movl	$MSR_GHCB, %ecx
	movl	$GHCB_TERMINATE_REQUEST, %eax
	xorl	%edx, %edx
	wrmsr
	vmgexit
	hlt
	jmp	vc_cpuid_msr_protocol_32
	.size vc_cpuid_msr_protocol_32, . - vc_cpuid_msr_protocol_32

/* %eax = C-bit position, 0 when the guest is not an active SEV guest. */
	.globl sev_cbit_position_32
	.type sev_cbit_position_32, @function
sev_cbit_position_32:
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x8000001f, %eax
	jb	.Lno_cbit
	movl	$0x8000001f, %eax
	cpuid
	btl	$1, %eax			/* SEV supported */
	jnc	.Lno_cbit
	pushl	%ebx
	movl	$MSR_SEV_STATUS, %ecx
	rdmsr
	popl	%ebx
	btl	$0, %eax			/* SEV active */
	jnc	.Lno_cbit
	movl	%ebx, %eax
	andl	$0x3f, %eax
	jmp	.Lcbit_done
.Lno_cbit:
	xorl	%eax, %eax
.Lcbit_done:
	popl	%edx
	popl	%ecx
	popl	%ebx
	ret
	.size sev_cbit_position_32, . - sev_cbit_position_32

/* Runs with the new tables in CR3, PAE and EFER.LME set, paging still off.
 * With paging off every access of an SEV guest is encrypted; reading the
 * value back through the new tables checks the C-bit they carry. The probe
 * word is cbit_probe_word, shared with the 64-bit check. */
	.globl cbit_roundtrip_check_32
	.type cbit_roundtrip_check_32, @function
cbit_roundtrip_check_32:
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	pushl	%esi
	call	1f
1:	popl	%esi
	leal	(guest_encryption_status - 1b)(%esi), %eax
	cmpl	$0, (%eax)
	je	.Lcheck_done
	leal	(cbit_probe_word - 1b)(%esi), %esi
2:	rdrand	%ebx
	jnc	2b
3:	rdrand	%edx
	jnc	3b
	movl	%ebx, (%esi)
	movl	%edx, 4(%esi)
	movl	%cr0, %ecx
	movl	$CR0_PG_PE, %eax
	movl	%eax, %cr0
	cmpl	%ebx, (%esi)
	jne	.Lcheck_failed
	cmpl	%edx, 4(%esi)
	jne	.Lcheck_failed
	movl	%ecx, %cr0
.Lcheck_done:
	popl	%esi
	popl	%edx
	popl	%ecx
	popl	%ebx
	ret
.Lcheck_failed:
	hlt
	jmp	.Lcheck_failed
	.size cbit_roundtrip_check_32, . - cbit_roundtrip_check_32

	.section .note.GNU-stack, "", @progbits
