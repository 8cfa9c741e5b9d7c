/* Layout of bootimage, linked at address 0 so that a file offset is the
 * image's virtual address. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(boot_entry_32)

PAGE = 0x1000;
DATA_FILE_ALIGN = 0x200;
DECOMPRESSOR_STACK_SIZE = 0x4000;
TABLE_POOL_PAGES = 32;

SECTIONS
{
	. = 0;
	/* Real-mode setup: headers, boot header, setup code, .compat table at
	 * 0x4000, setup data, end marker. */
	.setup : {
		KEEP(*(.setup.header))
		KEEP(*(.setup.text))
		ASSERT(. <= 0x4000, "setup code runs into the .compat table");
		. = 0x4000;
		KEEP(*(.setup.compat))
		KEEP(*(.setup.rodata))
		KEEP(*(.setup.data))
		KEEP(*(.setup.end_marker))
		setup_image_end = .;
	}
	/* The setup program's zero-cleared working data, behind the setup
	 * image in its segment; never in the file, and in memory only in
	 * that segment, so it may share addresses with what follows. */
	.setup.working setup_image_end (INFO) : {
		*(.setup.bss)
		. = ALIGN(16);
		setup_working_end = .;
	}
	ASSERT(setup_working_end <= 0x10000 - 0x400, "the setup working data leaves no stack in its segment")
	. = setup_image_end;

	/* Protected-mode part: entries first, the payload right behind them,
	 * then code and read-only data. */
	. = ALIGN(PAGE);
	_head = .;
	.text : {
		KEEP(*(.head.entries))
		KEEP(*(.head.payload))
		*(.text .text.*)
		*(.rodata .rodata.*)
	}

	. = ALIGN(PAGE);
	_data = .;
	.data : {
		*(.data .data.*)
		/* The file data ends on a file-alignment boundary with its last
		 * four bytes left for the image CRC. */
		. += 4;
		. = ALIGN(DATA_FILE_ALIGN);
		_data_file_end = .;
	}

	/* Cleared before use by the entries that need it; never in the file. */
	.zero_filled_data (NOLOAD) : ALIGN(64) {
		zero_filled_data = .;
		decompressor_stack = .;
		. += DECOMPRESSOR_STACK_SIZE;
		decompressor_stack_end = .;
		*(.bss .bss.* COMMON)
		zero_filled_data_end = .;
	}

	.page_table_area (NOLOAD) : ALIGN(PAGE) {
		table_pool_area = .;
		. += TABLE_POOL_PAGES * PAGE;
		top_table_page = .;
		. += PAGE;
	}
	_image_memory_end = .;
	image_memory_span = _image_memory_end - _head;
	relocation_copy_length = zero_filled_data - _head;

	/DISCARD/ : {
		*(.note .note.*)
		*(.comment)
		*(.eh_frame .eh_frame_hdr)
		*(.interp .dynsym .dynstr .hash .gnu.hash .dynamic)
	}
}

/* Outside SECTIONS: ld accepts no bare ASSERT statement there. */
ASSERT(_data_file_end > _data, "the .data section needs file data for the CRC");
