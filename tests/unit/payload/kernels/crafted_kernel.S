/* A small kernel whose fields cover every class of relocation the payload
 * builder sorts. A field that must appear in a list is marked by a symbol
 * expect_list<N>_<name> at its address (N: 1 = 32-bit, 2 = inverse 32-bit,
 * 3 = 64-bit); every other relocated field must need nothing.
 * absolute_marker and small_absolute come from the linker script (SHN_ABS).
 */
#define LOAD_OFFSET 0xffffffff80000000

	.section .text, "ax"
	.globl kernel_entry
kernel_entry:
	movabs $data_word, %rax
expect_list3_movabs = . - 8
	movq $data_word, %rax
expect_list1_movq = . - 4
	lea data_word(%rip), %rax
	lea absolute_marker(%rip), %rax
expect_list2_lea = . - 4
	movabs $absolute_marker, %rax
	movl $absolute_marker, %eax
	call helper
	.reloc ., R_X86_64_NONE, data_word
1:	hlt
	jmp 1b

	.section .text.helper, "ax"
	.globl helper
helper:
	ret

	.section .data, "aw"
	.balign 8
	.globl data_word
	.type data_word, @object
	.size data_word, 8
data_word:
	.quad 0x1122334455667788
expect_list3_quad:
	.quad kernel_entry
expect_list3_quad_addend:
	.quad data_word + 0x10
expect_list1_physical:
	.long data_word - LOAD_OFFSET
expect_list1_signed:
	.reloc ., R_X86_64_32S, data_word + 4
	.long 0
expect_list2_absolute_symbol:
	.long absolute_marker - .
expect_list2_no_symbol:
	.long 0x3000 - .
none_pc32:
	.long kernel_entry - .
none_abs64:
	.quad absolute_marker
none_pc64:
	.quad kernel_entry - .
none_abs32:
	.long absolute_marker
none_size32:
	.long data_word@SIZE
none_abs16:
	.word absolute_marker
none_abs8:
	.byte small_absolute
	.byte 0x5a
#ifdef WITH_RELOC16
	.word kernel_entry - 0xffffffff81000000 + 0x10
#endif
	.ascii "crafted kernel data pattern"

	.section .bss, "aw", @nobits
	.skip 0x3000

	/* The last bytes of the placed kernel hold a relocated field. */
	.section .tail, "a"
#ifdef TAIL_FIELD_32
	.long data_word - LOAD_OFFSET
#else
expect_list3_tail:
	.quad data_word
#endif

	.section .note.GNU-stack, "", @progbits
