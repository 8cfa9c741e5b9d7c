/* Layout of the test kernel, run through the preprocessor once per link
 * with KERNEL_VIRTUAL_BASE set (and WITH_EXTRA_SEGMENT for the large
 * variant, EXTRA_BSS_BYTES for one whose zero-filled data dominates). Physical addresses start at KERNEL_PHYSICAL_LINK_BASE whatever
 * the virtual base; every segment starts on a 2 MiB boundary; .bss ends the data segment. */
#include "kernel_layout.h"

#define AT_PHYSICAL(section) AT(ADDR(section) - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_LINK_BASE)

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(kernel_entry_physical)

/* Does not move with the kernel: the target of the inverse fields. */
fixed_anchor = KERNEL_FIXED_ANCHOR;

PHDRS
{
  text PT_LOAD FLAGS(5);
  rodata PT_LOAD FLAGS(4);
#ifdef WITH_EXTRA_SEGMENT
  extra PT_LOAD FLAGS(4);
#endif
  data PT_LOAD FLAGS(6);
}

SECTIONS
{
  . = KERNEL_VIRTUAL_BASE;
  .text : AT_PHYSICAL(.text) {
    kernel_image_start = .;
    KEEP(*(.pattern_text_head))
    *(.text.entry)
    *(.text .text.*)
    KEEP(*(.pattern_text_tail))
  } :text

  . = ALIGN(0x200000);
  .rodata : AT_PHYSICAL(.rodata) {
    KEEP(*(.pattern_rodata_head))
    *(.rodata .rodata.*)
    KEEP(*(.pattern_rodata_tail))
  } :rodata

#ifdef WITH_EXTRA_SEGMENT
  . = ALIGN(0x200000);
  .extra_segment : AT_PHYSICAL(.extra_segment) {
    KEEP(*(.extra_segment))
  } :extra
#endif

  . = ALIGN(0x200000);
  .data : AT_PHYSICAL(.data) {
    KEEP(*(.pattern_data_head))
    *(.data .data.*)
    /* Page tables of the switch: in the file-backed part, which the loader
     * has mapped at entry. One table per 2 MiB of image, and slack. */
    . = ALIGN(0x1000);
    boot_table_pool = .;
    . += (((ABSOLUTE(.) - kernel_image_start) >> 21) + 48) << 12;
    boot_table_pool_end = .;
    KEEP(*(.pattern_data_tail))
    kernel_loaded_end = .;
  } :data

  /* In the data segment, after its file contents: the loader need not clear
   * it, the kernel does. */
  .bss (NOLOAD) : AT_PHYSICAL(.bss) {
    bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
#ifdef EXTRA_BSS_BYTES
    . += EXTRA_BSS_BYTES;
#endif
    . = ALIGN(0x1000);
    kernel_image_end = .;
  } :data

  kernel_entry_physical = ABSOLUTE(kernel_entry - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_LINK_BASE);

  /DISCARD/ : {
    *(.note .note.*)
    *(.comment)
    *(.eh_frame .eh_frame_hdr)
  }
}

ASSERT(((kernel_image_end - kernel_image_start) >> 21) + 24 <=
           (boot_table_pool_end - boot_table_pool) >> 12,
       "test kernel: page-table pool too small for the image")
