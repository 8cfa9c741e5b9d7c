/* Gathers the compiled setup program into the sections the image places
 * in the setup segment (image/image.ld). */
SECTIONS
{
	.setup.text : { *(.text .text.*) }
	.setup.rodata : { *(.rodata .rodata.*) }
	.setup.data : { *(.data .data.*) }
	.setup.bss : { *(.bss .bss.* COMMON) }
	/DISCARD/ : { *(.note .note.* .comment .eh_frame) }
}
