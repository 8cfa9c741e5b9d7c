/* The crafted kernel as one loadable segment that starts with the ELF and
 * program headers at file offset 0: a kernel the payload builder accepts in
 * a few KiB, for the fuzzers' seeds. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(entry_physical)

KERNEL_VIRT_BASE = 0xffffffff81000000;
load_offset = KERNEL_VIRT_BASE - 0x1000000;
absolute_marker = 0x2000;
small_absolute = 0x7f;

PHDRS {
  all PT_LOAD FILEHDR PHDRS FLAGS(5);
}

SECTIONS {
  . = KERNEL_VIRT_BASE + SIZEOF_HEADERS;
  .text : AT(ADDR(.text) - load_offset) { *(.text) *(.text.*) } :all
  .data : { *(.data) } :all
  .bss : { *(.bss) } :all
  .tail : { *(.tail) } :all
  entry_physical = ABSOLUTE(kernel_entry - load_offset);
}
