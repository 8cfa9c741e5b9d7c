/* The 16-bit stub of the loader's real-mode road (real_mode_plan.h). It
 * is assembled here and copied to REAL_MODE_STUB_BASE, where it runs at
 * offsets from its own start: OFF() is an address inside it. Its lines go
 * to COM2, like the rest of the loader's. */
#include "tests/loader/real_mode_plan.h"

#define OFF(label) ((label) - real_mode_stub)
#define COM2 0x2f8
#define DEBUG_EXIT_PORT 0xf4
#define LOADER_FAILED 0x7f
#define KBC_DATA 0x60
#define KBC_STATUS 0x64
#define FAST_A20_PORT 0x92
#define WRAP_PROBE 0x200	/* the dword at 0:0x200 and its alias at 0xffff:0x210 */

	.section .rodata.real_mode_stub, "a"
	.code16
	.globl real_mode_stub, real_mode_stub_end, real_mode_stub_pre_switch_hook
real_mode_stub:
	.space REAL_MODE_PLAN_SIZE

/* Entered from loader_real_mode_jump in 16-bit protected mode, CS based at
 * the stub, interrupts off. */
real_mode_stub_switch:
	movw $SELECTOR_DATA16, %ax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %fs
	movw %ax, %gs
	movw %ax, %ss
	movl %cr0, %eax
	andl $~1, %eax
	movl %eax, %cr0
	ljmpw $REAL_MODE_STUB_SEGMENT, $OFF(1f)
1:	movw %cs, %ax
	movw %ax, %ds
	movw %ax, %ss
	movw $REAL_MODE_STUB_STACK_TOP, %sp
	xorw %ax, %ax
	movw %ax, %es
	lidtw OFF(real_mode_ivt)

	/* Every AX=2401h call reaches COM2; the BIOS keeps the others. */
	movl %es:0x15 * 4, %eax
	movl %eax, OFF(real_mode_stub) + REAL_MODE_PLAN_OLD_INT15
	movw $OFF(int15_hook), %es:0x15 * 4
	movw $REAL_MODE_STUB_SEGMENT, %es:0x15 * 4 + 2

	movb OFF(real_mode_stub) + REAL_MODE_PLAN_A20, %al
	cmpb $1, %al
	jne 2f
	inb $FAST_A20_PORT, %al
	andb $~2, %al
	outb %al, $FAST_A20_PORT
	jmp 3f
2:	cmpb $2, %al
	jne 3f
	call kbc_wait_input
	movb $0xd1, %al		/* write the output port */
	outb %al, $KBC_STATUS
	call kbc_wait_input
	movb $0xdd, %al		/* A20 bit clear */
	outb %al, $KBC_DATA
	call kbc_wait_input
	/* The trace's mark that the setup program's part begins: a command
	 * neither the BIOS nor the setup program gives (read the output port). */
3:	call kbc_wait_input
	movb $0xd0, %al
	outb %al, $KBC_STATUS
	call kbc_wait_output
	inb $KBC_DATA, %al

	/* Is the gate as asked? The wrap test of 0:0x200 against 0xffff:0x210. */
	movw $0xffff, %ax
	movw %ax, %gs
	movl %es:WRAP_PROBE, %ebx
	movl %ebx, %ecx
	notl %ecx
	movl %ecx, %es:WRAP_PROBE
	cmpl %ecx, %gs:WRAP_PROBE + 0x10
	sete %dl		/* 1: wrapped, the gate is closed */
	movl %ebx, %es:WRAP_PROBE
	cmpb $0, OFF(real_mode_stub) + REAL_MODE_PLAN_A20
	setne %dh
	cmpb %dl, %dh
	je 4f
	movw $OFF(text_a20_wrong), %si
	call print
	movb $LOADER_FAILED, %al
	outb %al, $DEBUG_EXIT_PORT
5:	hlt
	jmp 5b
4:	movw $OFF(text_a20_open), %si
	testb %dl, %dl
	jz 6f
	movw $OFF(text_a20_closed), %si
6:	call print
	movw $OFF(text_entering), %si
	call print

	movw OFF(real_mode_stub) + REAL_MODE_PLAN_SETUP_SEGMENT, %ax
	movw OFF(real_mode_stub) + REAL_MODE_PLAN_STACK_SEGMENT, %bx
	movw OFF(real_mode_stub) + REAL_MODE_PLAN_STACK_POINTER, %cx
	movw %ax, %es
	movw %ax, %fs
	movw %ax, %gs
	movw %bx, %ss
	movw %cx, %sp
	movw %ax, %ds
	ljmpw *%cs:OFF(real_mode_stub) + REAL_MODE_PLAN_ENTRY

/* INT 15h: AX=2401h (gate on) is reported, then passed to the BIOS or
 * refused with the carry set and AH=86h (not supported). */
int15_hook:
	cmpw $0x2401, %ax
	jne 2f
	pushw %si
	cmpb $0, %cs:OFF(real_mode_stub) + REAL_MODE_PLAN_BIOS_REFUSES_A20
	jne 1f
	movw $OFF(text_int15_passed), %si
	call print
	popw %si
2:	ljmpw *%cs:OFF(real_mode_stub) + REAL_MODE_PLAN_OLD_INT15
1:	movw $OFF(text_int15_refused), %si
	call print
	popw %si
	pushw %bp
	movw %sp, %bp
	orw $1, 6(%bp)		/* the carry in the FLAGS that IRET restores */
	popw %bp
	movb $0x86, %ah
	iret

/* pre_switch_hook: far-called by the setup program before its switch; it
 * owns the interrupt disable then. */
real_mode_stub_pre_switch_hook:
	cli
	pushw %si
	movw $OFF(text_hook), %si
	call print
	popw %si
	lretw

/* The text at CS:SI to COM2. */
print:
	pushw %ax
	pushw %dx
	pushw %si
1:	movb %cs:(%si), %ah
	testb %ah, %ah
	jz 3f
	movw $COM2 + 5, %dx
2:	inb %dx, %al
	testb $0x20, %al
	jz 2b
	movw $COM2, %dx
	movb %ah, %al
	outb %al, %dx
	incw %si
	jmp 1b
3:	popw %si
	popw %dx
	popw %ax
	ret

/* Bounded: without a controller the status reads 0xff. */
kbc_wait_input:
	movw $0xffff, %cx
1:	inb $KBC_STATUS, %al
	testb $2, %al
	jz 2f
	loop 1b
2:	ret
kbc_wait_output:
	movw $0xffff, %cx
1:	inb $KBC_STATUS, %al
	testb $1, %al
	jnz 2f
	loop 1b
2:	ret

real_mode_ivt:
	.word 0x3ff
	.long 0
text_a20_open:		.asciz "loader: a20 open\n"
text_a20_closed:	.asciz "loader: a20 closed\n"
text_a20_wrong:		.asciz "loader: error: the A20 gate is not as asked\n"
text_entering:		.asciz "loader: entering the setup program\n"
text_int15_passed:	.asciz "loader: int 15h ax=2401 passed to the BIOS\n"
text_int15_refused:	.asciz "loader: int 15h ax=2401 refused\n"
text_hook:		.asciz "loader: pre_switch_hook ran\n"
real_mode_stub_end:

	.section .note.GNU-stack, "", @progbits
