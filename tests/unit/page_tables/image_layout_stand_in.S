/* The image symbols that the linker script places, for host tests: a small
 * image, then the table pool and the top table page right behind it. */
	.bss
	.balign 4096
	.globl _head
_head:
	.skip 16 * 4096
	.globl table_pool_area
table_pool_area:
	.skip 32 * 4096
	.globl top_table_page
top_table_page:
	.skip 4096

	.section .note.GNU-stack, "", @progbits
