/* The SEV pieces boot_entry_32 runs before long mode: its #VC table, the
 * C-bit position and the C-bit round trip. 32-bit code that finds its data
 * from its own run-time address; each routine keeps every register but
 * %eax (and EFLAGS, for the routines that return).
 *
 * On an SEV-ES guest the CPUIDs of the entry's checks raise #VC before any
 * GHCB page exists: the handler asks the hypervisor through the GHCB MSR
 * protocol, one register at a time. */

#define MSR_SEV_STATUS		0xc0010131
#define MSR_GHCB		0xc0010130
#define GHCB_TERMINATE_REQUEST	0x100	/* reason set 0, reason 0 */
#define GHCB_MSR_CPUID_REQUEST	0x004
#define GHCB_MSR_CPUID_REPLY	0x005
#define GHCB_REPLY_CHECKED_BITS	0x3fffffff	/* 29:12 zero, 11:0 the code */
#define SVM_EXIT_CPUID		0x72
#define CPUID_LENGTH		2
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

/* Entered through gate 29 with the exit code on the stack; changes only
 * EAX, EBX, ECX, EDX and EIP of the interrupted code. The subleaf is not
 * passed on: the MSR protocol has no room for it. */
	.globl vc_cpuid_msr_protocol_32
	.type vc_cpuid_msr_protocol_32, @function
vc_cpuid_msr_protocol_32:
	pushl	%eax
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	pushl	%esi
	pushl	%edi
	/* 0 edi, 4 esi, 8 edx, 12 ecx, 16 ebx, 20 eax, 24 exit code, 28 eip */
	cmpl	$SVM_EXIT_CPUID, 24(%esp)
	jne	.Lvc_terminate
	movl	20(%esp), %edi			/* the function */
	xorl	%esi, %esi			/* register selector: EAX, EBX, ECX, EDX */
.Lvc_next_register:
	movl	%esi, %eax
	movl	%edi, %edx
	call	ghcb_msr_cpuid_32
	testl	%eax, %eax
	jnz	.Lvc_terminate
	/* the saved register of selector s lies at 20 - 4s */
	movl	$20, %eax
	leal	(,%esi,4), %ecx
	subl	%ecx, %eax
	movl	%edx, (%esp,%eax)
	incl	%esi
	cmpl	$4, %esi
	jb	.Lvc_next_register

	/* The answers the entry relies on must be ones SEV can exist with. */
	cmpl	$0x80000000, %edi
	jne	1f
	cmpl	$0x8000001f, 20(%esp)
	jb	.Lvc_terminate
1:	cmpl	$0x8000001f, %edi
	jne	2f
	btl	$1, 20(%esp)			/* SEV supported */
	jnc	.Lvc_terminate
2:	popl	%edi
	popl	%esi
	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	addl	$4, %esp			/* the exit code */
	addl	$CPUID_LENGTH, (%esp)
	iret

.Lvc_terminate:
	movl	$MSR_GHCB, %ecx
	movl	$GHCB_TERMINATE_REQUEST, %eax
	xorl	%edx, %edx
	wrmsr
	vmgexit
	hlt
	jmp	.Lvc_terminate
	.size vc_cpuid_msr_protocol_32, . - vc_cpuid_msr_protocol_32

/* %eax = register selector (0-3), %edx = CPUID function; returns %eax = 0
 * with the value in %edx, or %eax = -1. Clobbers %ecx. */
	.globl ghcb_msr_cpuid_32
	.type ghcb_msr_cpuid_32, @function
ghcb_msr_cpuid_32:
	shll	$30, %eax
	orl	$GHCB_MSR_CPUID_REQUEST, %eax
	movl	$MSR_GHCB, %ecx
	wrmsr
	vmgexit
	rdmsr
	andl	$GHCB_REPLY_CHECKED_BITS, %eax
	cmpl	$GHCB_MSR_CPUID_REPLY, %eax
	jne	1f
	xorl	%eax, %eax
	ret
1:	movl	$-1, %eax
	ret
	.size ghcb_msr_cpuid_32, . - ghcb_msr_cpuid_32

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
