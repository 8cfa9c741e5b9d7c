/* The boot-protocol entries at fixed distances from _head. They halt until
 * the protected-mode road exists; the distances are already final. */
	.section .head.entries, "ax"
	.code32
	.globl boot_entry_32
boot_entry_32:
	cli
1:	hlt
	jmp 1b

	.org boot_entry_32 + 0x200
	.code64
	.globl boot_entry_64
boot_entry_64:
	cli
1:	hlt
	jmp 1b
