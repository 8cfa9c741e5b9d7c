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
setup_entry_jump:		.byte 0xeb, setup_entry - 1f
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

	.section .setup.text, "ax"
	.globl setup_entry
/* Real-mode entry. The setup program proper arrives later; until then a
 * BIOS loader that jumps here stops with interrupts off. */
setup_entry:
	cli
2:	hlt
	jmp 2b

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
