// Names and numbers shared by the linker script (kernel.ld.S, run through
// the preprocessor), the assembly and the C++ checks: the symbols whose
// addresses the relocation checks compare, and the patterns each loadable
// segment carries.
#pragma once

// Physical link address of the image and the virtual base of the default
// link; the hand-off reports its delta against the latter.
#define KERNEL_PHYSICAL_LINK_BASE 0x1000000
#define KERNEL_DEFAULT_VIRTUAL_BASE 0xffffffff81000000

// Value of fixed_anchor, the absolute symbol of the inverse fields. Below
// 16 MiB, so that it stays within 2 GiB of every place the kernel may run.
#define KERNEL_FIXED_ANCHOR 0x123000

// Symbols every relocation table lists, in this order. The linker script
// defines the image bounds; the rest are labels in the assembly.
#define KERNEL_SYMBOLS(X)   \
  X(kernel_image_start)     \
  X(kernel_entry)           \
  X(kernel_virtual_entry)   \
  X(pattern_text_head)      \
  X(pattern_text_tail)      \
  X(pattern_rodata_head)    \
  X(pattern_rodata_tail)    \
  X(pattern_data_head)      \
  X(pattern_data_tail)      \
  X(reloc64_rodata)         \
  X(reloc64_data)           \
  X(reloc32s_rodata)        \
  X(reloc32s_data)          \
  X(inverse_rodata)         \
  X(inverse_data)           \
  X(kernel_loaded_end)      \
  X(bss_start)              \
  X(kernel_image_end)

// Added to one extra field of each absolute table, so that a relocation
// whose addend is not zero is covered too.
#define RELOCATION_TEST_ADDEND 0x5a5a8

// Added to the second inverse field of each kind.
#define INVERSE_TEST_ADDEND 0x240

// Table index the indexed forms of fill_absolute32 use.
#define ABSOLUTE32_INDEXED_SLOT 3

// Segment patterns: a short block at the start and a long one at the end of
// each segment, so that a move that is cut short or misplaced shows. Words
// follow x' = x * 1664525 + 1013904223 (mod 2^32) from the block's seed.
#define PATTERN_HEAD_WORDS 64
#define PATTERN_TAIL_WORDS 1024
#define PATTERN_MULTIPLIER 1664525
#define PATTERN_INCREMENT 1013904223
#define PATTERN_SEED_TEXT_HEAD 0x7e570001
#define PATTERN_SEED_TEXT_TAIL 0x7e570002
#define PATTERN_SEED_RODATA_HEAD 0x7e570003
#define PATTERN_SEED_RODATA_TAIL 0x7e570004
#define PATTERN_SEED_DATA_HEAD 0x7e570005
#define PATTERN_SEED_DATA_TAIL 0x7e570006

#if !defined(__ASSEMBLER__) && !defined(KERNEL_LINKER_SCRIPT)

#include <stdint.h>

enum kernel_symbol : unsigned {
#define KERNEL_SYMBOL_INDEX(name) sym_##name,
  KERNEL_SYMBOLS(KERNEL_SYMBOL_INDEX)
#undef KERNEL_SYMBOL_INDEX
  kernel_symbol_count
};

// Absolute tables: one field per symbol, then kernel_image_start + addend.
constexpr unsigned absolute_table_entries = kernel_symbol_count + 1;
// fill_absolute32 adds an indexed address and an indexed load.
constexpr unsigned absolute32_results = absolute_table_entries + 2;
// Inverse fields in code, and in each of .rodata and .data.
constexpr unsigned inverse_fields = 2;

extern "C" {
// Address of each symbol computed instruction-relative: right wherever the
// image runs, with or without relocation.
void fill_pc_relative(uint64_t* out);
// out[i] from `movq $symbol, %rax` (R_X86_64_32S immediates); then the
// addend field, `leaq reloc64_data(,%rcx,8)` and `movq reloc64_rodata(,%rcx,8)`
// with rcx = ABSOLUTE32_INDEXED_SLOT.
void fill_absolute32(uint64_t* out);
// `leaq fixed_anchor(%rip)` and `leaq fixed_anchor+INVERSE_TEST_ADDEND(%rip)`.
void fill_inverse(uint64_t* out);

extern const uint64_t reloc64_rodata[absolute_table_entries];
extern uint64_t reloc64_data[absolute_table_entries];
extern const int32_t reloc32s_rodata[absolute_table_entries];
extern int32_t reloc32s_data[absolute_table_entries];
extern const int32_t inverse_rodata[inverse_fields];
extern int32_t inverse_data[inverse_fields];

extern const uint32_t pattern_text_head[PATTERN_HEAD_WORDS];
extern const uint32_t pattern_text_tail[PATTERN_TAIL_WORDS];
extern const uint32_t pattern_rodata_head[PATTERN_HEAD_WORDS];
extern const uint32_t pattern_rodata_tail[PATTERN_TAIL_WORDS];
extern const uint32_t pattern_data_head[PATTERN_HEAD_WORDS];
extern const uint32_t pattern_data_tail[PATTERN_TAIL_WORDS];

extern char kernel_image_start[], kernel_image_end[], kernel_loaded_end[];
extern char bss_start[], kernel_virtual_entry[];
extern char boot_table_pool[], boot_table_pool_end[];
}

// Globals the code before the virtual switch writes: they live in .data,
// because .bss is neither mapped for certain at entry nor cleared yet.
#define EARLY_DATA __attribute__((section(".data.early")))

#endif
