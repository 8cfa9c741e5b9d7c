/* The firmware entries at their final places. The EFI stub proper arrives
 * later; until then 64-bit and 32-bit firmware are told the image is not
 * supported, and the handover entries halt. */
	.section .text.efi_entries, "ax"
	.code64
	.globl firmware_image_entry
firmware_image_entry:
	movabs $0x8000000000000003, %rax	/* EFI_UNSUPPORTED */
	ret

	.code32
	.globl firmware_image_entry_32
firmware_image_entry_32:
	movl $0x80000003, %eax			/* EFI_UNSUPPORTED, 32-bit form */
	ret

	.balign 16
	.globl efi_handover_entry_32
efi_handover_entry_32:
	cli
1:	hlt
	jmp 1b

	.org efi_handover_entry_32 + 0x200
	.code64
	.globl efi_handover_entry_64
efi_handover_entry_64:
	cli
1:	hlt
	jmp 1b

/* Where boot_entry_32 continues for the 32-bit firmware entries; only they
 * clear native_firmware_calls, so until they exist nothing comes here. */
	.globl mixed_mode_long_entry
mixed_mode_long_entry:
	cli
1:	hlt
	jmp 1b
