/* Linked at virtual KERNEL_VIRT_BASE / physical 0x1000000. --defsym moves
 * the virtual base (KERNEL_VIRT_BASE), the text's physical address
 * (TEXT_PHYS) or opens a gap before the data (DATA_GAP). */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(entry_physical)

KERNEL_VIRT_BASE = DEFINED(KERNEL_VIRT_BASE) ? KERNEL_VIRT_BASE : 0xffffffff81000000;
load_offset = KERNEL_VIRT_BASE - 0x1000000;
absolute_marker = 0x2000;
small_absolute = 0x7f;

PHDRS {
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  tail PT_LOAD FLAGS(4);
}

SECTIONS {
  . = KERNEL_VIRT_BASE;
  .text : AT(DEFINED(TEXT_PHYS) ? TEXT_PHYS : ADDR(.text) - load_offset) { *(.text) *(.text.*) } :text
  . = ALIGN(0x200000) + (DEFINED(DATA_GAP) ? DATA_GAP : 0);
  .data : AT(ADDR(.data) - load_offset) { *(.data) } :data
  .bss : AT(ADDR(.bss) - load_offset) { *(.bss) } :data
  . = ALIGN(0x200000);
  .tail : AT(ADDR(.tail) - load_offset) { *(.tail) } :tail
  entry_physical = ABSOLUTE(kernel_entry - load_offset);
}
