/* The test loader runs where it is linked: high enough that the image, its
 * relocated copy and the unpacked kernel stay below it with every load
 * address the boot tests choose, low enough for 1 GiB of RAM. The module
 * (bootimage) follows it. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_start)

SECTIONS
{
  . = 0x20000000;
  loader_image_start = .;
  .text : {
    KEEP(*(.multiboot))
    *(.text.start)
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  loader_image_end = .;
  /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame*) }
}
