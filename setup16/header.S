/* The first part of bootimage: room for the MZ/PE headers (the image
 * builder writes them), the image_boot_header at 0x1f1 with the image's
 * values, and the real-mode entry behind it. Fields that depend on
 * positions are 0 here; the image builder fills them. */
	.code16
	.section .setup.header, "a"
	.globl image_boot_header
	.space 0x1f1
image_boot_header:
setup_sector_count:		.byte 0
root_mount_flags:		.word 1
protected_part_paragraphs:	.long 0
legacy_ram_word:		.word 0
video_mode_request:		.word 0xffff
root_device_number:		.word 0
boot_sector_signature:		.word 0xaa55
setup_entry_jump:		.byte 0xeb, rm_setup_entry - 1f
1:
header_magic:			.ascii "HdrS"
protocol_version:		.word 0x020f
pre_switch_hook:		.long 0
legacy_load_segment:		.word 0x1000
version_text_offset:		.word 0
loader_id:			.byte 0
loader_flag_bits:		.byte 0x01
old_protocol_boundary:		.word 0x8000
protected_mode_entry:		.long 0x100000
initrd_address_low:		.long 0
initrd_size_low:		.long 0
obsolete_sector_hook:		.long 0
setup_workspace_top:		.word 0x5c00
loader_version_high:		.byte 0
loader_kind_high:		.byte 0
command_line_low:		.long 0
initrd_highest_address:		.long 0x7fffffff
load_alignment:			.long 0x200000
relocatable_flag:		.byte 1
alignment_floor_log2:		.byte 0x15
image_capability_flags:		.word 0x007f
command_line_limit:		.long 0x7ff
platform_kind:			.long 0
platform_detail:		.quad 0
payload_start_offset:		.long 0
payload_byte_length:		.long 0
boot_data_list:			.quad 0
preferred_load_address:		.quad 0x1000000
inplace_unpack_span:		.long 0
efi_handover_entry_offset:	.long 0
image_info_offset:		.long 0
	.org 0x26c - 0x1f1 + image_boot_header	/* the header ends at 0x26c */


/* Real-mode entry, reached from the jump at 0x200 with DS = the setup
 * segment and CS = DS or CS:IP = DS + 0x20:0. Until the far return below it
 * runs at whatever CS the loader chose, so it uses no CS-relative address.
 * It stays in the first sectors with its message and print loop, which a
 * loader that loaded too few sectors did load. */
	.globl rm_setup_entry
rm_setup_entry:
	movw %ds, %ax
	movw %ax, %es
	cld
	movw %ss, %dx
	movw %sp, %bx
	cmpw %ax, %dx
	je 3f
	/* Another stack segment: a 1 KiB stack above the working data, or
	 * above the workspace the loader announced. */
	movw $setup_working_end, %bx
	testb $0x80, loader_flag_bits
	jz 1f
	movw setup_workspace_top, %bx
1:	addw $0x400, %bx
	jnc 3f
	xorw %bx, %bx
3:	andw $0xfffc, %bx
	jnz 4f
	movw $0xfffc, %bx
4:	movw %ax, %ss
	movzwl %bx, %esp
	sti
	pushw %ax
	pushw $5f
	lret
5:	cmpl $0x5a5aaa55, setup_end_marker
	jne 7f
	movw $setup_image_end, %di
	movw $setup_working_end, %cx
	subw %di, %cx
	shrw $2, %cx
	xorl %eax, %eax
	rep stosl
	calll rm_setup_main
7:	movw $no_setup_signature, %si
8:	lodsb
	testb %al, %al
	jz 9f
	movb $0x0e, %ah
	movw $7, %bx
	movw $1, %cx
	int $0x10
	jmp 8b
9:	hlt
	jmp 9b
no_setup_signature:
	.asciz "\007No setup signature found...\r\n"	/* 007: the bell; gas has no \a */

	.section .setup.compat, "a"
/* Read by 32-bit UEFI firmware: one i386 entry, then the end mark. */
	.globl compat_entry_table
compat_entry_table:
	.byte 1			/* entry_type */
	.byte 8			/* entry_length */
	.word 0x014c		/* machine: i386 */
	.long 0			/* entry: the 32-bit PE entry, filled by the image builder */
	.byte 0			/* end of table */

	.section .setup.rodata, "a"
	.globl build_banner
build_banner:
	.asciz BOOTIMAGE_BANNER

	.section .setup.end_marker, "a"
	.balign 4
	.globl setup_end_marker
setup_end_marker:
	.long 0x5a5aaa55
