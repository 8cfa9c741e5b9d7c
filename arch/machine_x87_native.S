/* The x87 part of the machine interface, kept out of compiled code so the
 * image's compiled objects stay free of x87 instructions.
 *
 * void machine_x87_init_and_store(uint16_t *status_word, uint16_t *control_word) */
	.section .text.machine_x87_init_and_store, "ax"
	.code64
	.globl machine_x87_init_and_store
	.hidden machine_x87_init_and_store
	.type machine_x87_init_and_store, @function
machine_x87_init_and_store:
	fninit
	fnstsw	(%rdi)
	fnstcw	(%rsi)
	ret
	.size machine_x87_init_and_store, . - machine_x87_init_and_store
	.section .note.GNU-stack, "", @progbits
