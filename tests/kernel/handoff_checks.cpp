/*
 * Judges the processor state recorded at kernel entry and the boot parameter block that the
 * recorded RSI points to, and prints the same facts for comparison from outside. The checks read
 * `state`, not the live registers, which may have changed since, and they walk the page tables of
 * the recorded CR3 to see what the entry mapping really covered. check_handoff_state first works
 * out which road led here (64-bit firmware stub, 32-bit firmware stub, or no stub) and picks its
 * expectations by that. The report functions print values without passing or failing anything.
 */
#include "handoff_checks.h"

#include <stddef.h>

#include "early_setup.h"
#include "efi_handoff.h"
#include "entry_state.h"
#include "image/boot_parameter_block.h"
#include "kernel_layout.h"
#include "machine_access.h"
#include "page_tables.h"
#include "report.h"

namespace {

constexpr uint64_t rflags_if = 1u << 9;
constexpr uint64_t rflags_df = 1u << 10;
constexpr uint64_t cr0_pe = 1u << 0;
// The literal must be unsigned: a signed 1 << 31 would sign-extend to 0xffffffff80000000 when
// widened, and the flag test would then demand 33 bits.
constexpr uint64_t cr0_pg = 1u << 31;
constexpr uint64_t cr4_pae = 1u << 5;
constexpr uint64_t cr4_allowed = 0x1060;  // PAE, MCE, LA57
constexpr uint64_t efer_lme = 1u << 8;
constexpr uint64_t efer_lma = 1u << 10;
constexpr uint16_t expected_code_selector = 0x10;
// Six 8-byte slots, 48 bytes, less one: the null entry and selectors 0x08 to 0x28, the last two
// being the halves of one TSS descriptor.
constexpr uint16_t expected_gdt_limit = 0x2f;
// After the stub's paging-level switch on 64-bit firmware: its own
// three-descriptor table.
constexpr uint16_t level_switch_gdt_limit = 0x17;
// 32-bit firmware: boot_entry_32's data selector, FS and GS cleared by
// every return from the firmware.
constexpr uint16_t efi32_data_selector = 0x18;
constexpr uint64_t block_bytes = sizeof(boot_parameter_block);
constexpr uint64_t kernel_area_end = 0xffffffffc0000000;  // end of the 1 GiB kernel mapping area
constexpr uint64_t descriptor_accessed = uint64_t{1} << 40;
constexpr uint64_t descriptor_tss_busy = uint64_t{1} << 41;

const entry_state& state = entry_state_record;

// Taken from the recorded CR4, because the depth must match the tables under the recorded CR3.
// Walking them with the wrong depth would read entries of one level as those of another.
unsigned entry_levels() { return (state.cr4 & cr4_la57) ? 5 : 4; }

// Callback through which translate fetches each table page. Once physical_window has accepted the
// page, its physical address serves directly as the pointer; null tells the walk that the page
// cannot be read.
const uint64_t* read_physical_table(uint64_t physical) {
  if (!physical_window(physical, page_size_4k)) return nullptr;
  return reinterpret_cast<const uint64_t*>(physical);
}

// Every byte of [start, start + length) must be mapped to itself by the
// tables the kernel was entered with.
void check_entry_identity(const char* name, uint64_t start, uint64_t length) {
  // The end is exclusive and the start is rounded down to its page. For start 0x1234 and length
  // 0x2000 the end is 0x3234, and with 4 KiB leaves the loop visits 0x1000, 0x2000 and 0x3000.
  uint64_t end = start + length;
  for (uint64_t va = align_down(start, page_size_4k); va < end;) {
    translation t = translate(state.cr3, entry_levels(), va, read_physical_table);
    // One address per leaf is enough, because a leaf maps its whole range with one constant
    // offset. The first mismatch is reported and ends the check, so a single hole does not flood
    // the report.
    if (!t.present || t.physical != va) {
      check_fail_begin(name);
      emit_hex(va);
      if (t.present) {
        emit_text(" maps to ");
        emit_hex(t.physical);
      } else {
        emit_text(" not mapped");
      }
      end_line();
      return;
    }
    // Steps to the end of the leaf found, so a 2 MiB leaf costs one walk instead of 512.
    va = t.leaf_start + t.leaf_size;
    // A leaf at the very top of the address space makes the sum wrap to 0. Without this stop the
    // loop would start over from the bottom.
    if (va == 0) break;
  }
  check_pass(name);
}

// Reads a quadword of linear memory through the entry tables.
bool read_entry_linear(uint64_t linear, uint64_t* value) {
  translation t = translate(state.cr3, entry_levels(), linear, read_physical_table);
  // The eight bytes must lie in one 4 KiB page, since just the first byte is translated and the
  // next page could be mapped elsewhere. Page offset 0xff8 is the last one accepted.
  if (!t.present || (t.physical & (page_size_4k - 1)) > page_size_4k - 8) return false;
  if (!physical_window(t.physical, 8)) return false;
  *value = *reinterpret_cast<const uint64_t*>(t.physical);
  return true;
}

struct expected_descriptor {
  const char* check;
  uint16_t selector;
  uint64_t low;
  uint64_t ignored;  // bits the processor sets itself when it uses the descriptor
};

void check_descriptor(const expected_descriptor& d) {
  uint64_t got;
  // GDTR holds a linear address, so the descriptor is fetched through the entry tables, as the
  // processor itself would have done. The selectors used here have zero low bits, which lets them
  // serve directly as byte offsets.
  if (!read_entry_linear(state.gdtr.base + d.selector, &got)) {
    check_fail_begin(d.check);
    emit_text("descriptor unreadable at ");
    emit_hex(state.gdtr.base + d.selector);
    end_line();
    return;
  }
  // Setting the ignored bits on both sides makes their value irrelevant. With bit 40 ignored, an
  // access byte of 0x9a in the table matches both 0x9a and 0x9b; with bit 41 ignored, the TSS byte
  // 0x89 also matches 0x8b.
  if ((got | d.ignored) == (d.low | d.ignored)) {
    check_pass(d.check);
    return;
  }
  check_fail_begin(d.check);
  emit_text("expected ");
  emit_hex(d.low);
  emit_text(" got ");
  emit_hex(got);
  end_line();
}

// Nothing is ignored here: the expected access bytes are 0x9b, with the accessed bit already set,
// so loading these descriptors changes nothing in them.
void check_level_switch_descriptors() {
  const expected_descriptor descriptors[] = {
      {"gdt_level_switch_code32", 0x08, 0x00cf9b000000ffff, 0},
      {"gdt_level_switch_code64", 0x10, 0x00af9b000000ffff, 0},
  };
  for (const expected_descriptor& d : descriptors) check_descriptor(d);
}

void check_descriptors() {
  check_equal("gdt_limit", state.gdtr.limit, expected_gdt_limit);
  // In 64-bit mode a TSS descriptor takes 16 bytes, hence two rows for it. The second row, at
  // 0x28, holds the upper half of the base address and must be zero.
  const expected_descriptor descriptors[] = {
      {"gdt_code32", 0x08, 0x00cf9a000000ffff, descriptor_accessed},
      {"gdt_code64", 0x10, 0x00af9a000000ffff, descriptor_accessed},
      {"gdt_data", 0x18, 0x00cf92000000ffff, descriptor_accessed},
      {"gdt_tss", 0x20, 0x0080890000000000, descriptor_tss_busy},
      {"gdt_tss_high", 0x28, 0, 0},
  };
  for (const expected_descriptor& d : descriptors) check_descriptor(d);
}

// Passes when none of the given bits is set; on failure it prints the whole value and then just
// the offending bits.
void check_flags_clear(const char* name, uint64_t value, uint64_t must_be_clear) {
  if ((value & must_be_clear) == 0) {
    check_pass(name);
    return;
  }
  check_fail_begin(name);
  emit_hex(value);
  emit_text(" has bits ");
  emit_hex(value & must_be_clear);
  end_line();
}

// Counterpart of check_flags_clear: all the given bits must be set, and a failure names the
// missing ones. For CR0, a value with bit 0 set and bit 31 clear is reported as lacking
// 0x80000000.
void check_flags_set(const char* name, uint64_t value, uint64_t must_be_set) {
  if ((value & must_be_set) == must_be_set) {
    check_pass(name);
    return;
  }
  check_fail_begin(name);
  emit_hex(value);
  emit_text(" lacks bits ");
  emit_hex(must_be_set & ~value);
  end_line();
}

void check_data_selectors() {
  // The OR is zero exactly when all five selectors are null, so one comparison covers them; the
  // loop below then prints them all to show which one was not.
  if ((state.ds | state.es | state.ss | state.fs | state.gs) == 0) {
    check_pass("data_selectors");
    return;
  }
  check_fail_begin("data_selectors");
  const struct {
    const char* name;
    uint16_t value;
  } selectors[] = {{"ds", state.ds}, {"es", state.es}, {"ss", state.ss},
                   {"fs", state.fs}, {"gs", state.gs}};
  for (const auto& s : selectors) {
    // Comparing addresses recognises the first element, which gets no separating space before it.
    if (&s != selectors) emit_char(' ');
    emit_text(s.name);
    emit_char('=');
    emit_hex(s.value);
  }
  end_line();
}

void check_efi32_data_selectors() {
  if (state.ds == efi32_data_selector && state.es == efi32_data_selector && state.ss == efi32_data_selector &&
      (state.fs | state.gs) == 0) {
    check_pass("efi32_data_selectors");
    return;
  }
  check_fail_begin("efi32_data_selectors");
  emit_text("ds ");
  emit_hex(state.ds);
  emit_text(" es ");
  emit_hex(state.es);
  emit_text(" ss ");
  emit_hex(state.ss);
  emit_text(" fs ");
  emit_hex(state.fs);
  emit_text(" gs ");
  emit_hex(state.gs);
  end_line();
}

void check_cr4(bool firmware_bits_kept) {
  // On the stub's roads the firmware's own control bits stay: 64-bit
  // firmware's throughout, 32-bit firmware's beside the PAE bit that
  // boot_entry_32 adds.
  if (firmware_bits_kept || (state.cr4 & ~cr4_allowed) == 0) {
    check_flags_set("cr4", state.cr4, cr4_pae);
  } else {
    // Reached just when a forbidden bit is set, so this call is bound to fail; it is made for its
    // message. A CR4 of 0x10660 is reported as having bits 0x10600.
    check_flags_clear("cr4", state.cr4, ~cr4_allowed);
  }
}

// A null block counts as a failure in its own right, so the caller may pass on what boot_block
// returned without testing it.
void check_boot_block(const boot_parameter_block* block) {
  if (block == nullptr) {
    check_fail_begin("boot_block");
    emit_text("rsi ");
    emit_hex(state.gpr[gpr_rsi]);
    emit_text(" unreadable");
    end_line();
    return;
  }
  check_equal("boot_block", block->header_copy.header_magic, header_magic_hdrs);
  check_equal("copied_sector_marker", block->copied_sector_marker, 0);
}

// Block ranges that survive sanitising; any other non-zero byte is listed
// by report_boot_block.
struct block_range {
  size_t offset;
  size_t length;
};

// Offsets and sizes come from the structure itself, so the table follows a change of layout by
// itself. A new field that may stay non-zero has to be added by hand, or its bytes appear in the
// report.
#define KEPT(field) {offsetof(boot_parameter_block, field), sizeof(boot_parameter_block::field)}
const block_range kept_block_ranges[] = {
    KEPT(display),          KEPT(kept_area_040),        KEPT(kept_area_058),
    KEPT(bios_e980_registers), KEPT(kept_area_080),     KEPT(kept_area_090),
    KEPT(kept_area_0a0),    KEPT(kept_area_0b0),        KEPT(cc_blob_handoff),
    KEPT(efi_loader),       KEPT(e801_memory_kib),      KEPT(entry_scratch),
    KEPT(memory_map_count), KEPT(disk_record_count),    KEPT(disk_signature_count),
    KEPT(secure_boot_finding), KEPT(header_copy),       KEPT(disk_signatures),
    KEPT(memory_map_table), KEPT(disk_records),
};
#undef KEPT

bool kept_offset(size_t offset) {
  for (const block_range& r : kept_block_ranges) {
    if (offset >= r.offset && offset < r.offset + r.length) return true;
  }
  return false;
}

// Prints runs of unexpected bytes as inclusive offset pairs joined by commas. If bytes 3, 4, 5 and
// 9 are non-zero and not kept, the output is the ranges 3-5 and 9-9; a block with no such byte
// gives "none".
void emit_unkept_nonzero(const boot_parameter_block& block) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&block);
  bool any = false;
  for (size_t i = 0; i < block_bytes;) {
    if (bytes[i] == 0 || kept_offset(i)) {
      ++i;
      continue;
    }
    // The byte at `first` has just passed the same tests as the inner loop makes, so that loop
    // advances at least once and the outer one cannot stall.
    size_t first = i;
    while (i < block_bytes && bytes[i] != 0 && !kept_offset(i)) ++i;
    if (any) emit_char(',');
    any = true;
    emit_hex(first);
    emit_char('-');
    emit_hex(i - 1);
  }
  if (!any) emit_text("none");
}

// The kernel's first act is to clear its zero-filled data: the stack, the
// GDT and the top-level page table it was entered on must lie outside its
// span, or that clearing pulls them from under it.
void check_handoff_outside_kernel() {
  // `end` is exclusive, whereas `last` in the table below is inclusive; the comparison further
  // down depends on that difference.
  uint64_t start = placement.physical_base, end = start + placement.image_span;
  // For the stack it is the eight bytes just below RSP that count, the slot the next push writes.
  // The CR3 mask keeps address bits 12 to 51 and drops the flag bits around them.
  const struct {
    const char* what;
    uint64_t first, last;
  } used[] = {
      {"stack", state.gpr[gpr_rsp] - 8, state.gpr[gpr_rsp] - 1},
      {"gdt", state.gdtr.base, state.gdtr.base + state.gdtr.limit},
      {"top_table", state.cr3 & 0x000ffffffffff000, (state.cr3 & 0x000ffffffffff000) + page_size_4k - 1},
  };
  for (const auto& u : used) {
    // Skips ranges entirely below or above the kernel. With a kernel at 0x1000000 to 0x2ffffff, a
    // top table at 0xfff000 ends at 0xffffff and passes, while one at 0x2fff000 overlaps and
    // fails.
    if (u.last < start || u.first >= end) continue;
    check_fail_begin("handoff_outside_kernel");
    emit_text(u.what);
    emit_text(" at ");
    emit_hex(u.first);
    emit_text(" inside the kernel's ");
    emit_hex(start);
    emit_char('-');
    emit_hex(end - 1);
    end_line();
    return;
  }
  check_pass("handoff_outside_kernel");
}

}  // namespace

const boot_parameter_block* boot_block() {
  uint64_t address = state.gpr[gpr_rsi];
  if (address == 0 || !physical_window(address, block_bytes)) return nullptr;
  return reinterpret_cast<const boot_parameter_block*>(address);
}

uint64_t command_line_address(const boot_parameter_block& block) {
  return join_halves(block.header_copy.command_line_low, block.command_line_high);
}

uint64_t command_line_length(uint64_t address) {
  // The full window must be readable, even for a short line, before a byte is touched. Zero
  // therefore means either an empty line or an unreadable one, and a text without a NUL in the
  // window gives 0x1000.
  if (!physical_window(address, command_line_window)) return 0;
  const auto* text = reinterpret_cast<const char*>(address);
  uint64_t n = 0;
  while (n < command_line_window && text[n] != 0) ++n;
  return n;
}

void report_placement() {
  info_hex("physical_base", placement.physical_base);
  info_hex("virtual_base", placement.virtual_base);
  info_begin("virtual_delta");
  // Printed with a sign, because the subtraction wraps for a base below the default one and the
  // cast turns that back into a negative distance.
  emit_signed_hex(static_cast<int64_t>(placement.virtual_base - KERNEL_DEFAULT_VIRTUAL_BASE));
  end_line();
  info_hex("image_span", placement.image_span);
  // The subtraction uses the physical base because the kernel is entered at its identity-mapped
  // address, where RIP is a physical address too.
  info_hex("entry_offset", state.rip - placement.physical_base);
  info_decimal("paging_levels", entry_levels());
  // The entropy sources the image had for its choice.
  cpuid_result features = cpuid(1, 0);
  info_hex("cpuid_rdrand", (features.ecx >> 30) & 1);
  info_hex("cpuid_tsc", (features.edx >> 4) & 1);
  // What the image's SEV detection saw: the extended range and, inside it,
  // the encryption leaf.
  uint32_t extended_range = cpuid(0x80000000, 0).eax;
  info_hex("cpuid_extended_range", extended_range);
  // The leaf is read just when the reported range includes it: Intel processors answer a leaf
  // beyond their range with data of another leaf, which would look like a real value here.
  if (extended_range >= 0x8000001f) info_hex("cpuid_encryption_leaf_eax", cpuid(0x8000001f, 0).eax);
  // IA32_MISC_ENABLE bit 34 (XD disable), which the 32-bit entry clears on
  // the Intel processors that have it.
  info_hex("misc_enable_xd_disable", (read_msr(0x1a0) >> 34) & 1);
}

void report_entry_state() {
  const char* const registers[] = {"entry_rax", "entry_rbx", "entry_rcx", "entry_rdx",
                                   "entry_rsi", "entry_rdi", "entry_rbp", "entry_rsp",
                                   "entry_r8",  "entry_r9",  "entry_r10", "entry_r11",
                                   "entry_r12", "entry_r13", "entry_r14", "entry_r15"};
  // Names and values are paired by index alone, so the list above must keep the order in which the
  // entry code fills `gpr`; a change on one side would mislabel values without any error.
  for (unsigned i = 0; i < 16; ++i) info_hex(registers[i], state.gpr[i]);
  const struct {
    const char* key;
    uint64_t value;
  } others[] = {
      {"entry_rip", state.rip},
      {"entry_rflags", state.rflags},
      {"entry_cr0", state.cr0},
      {"entry_cr3", state.cr3},
      {"entry_cr4", state.cr4},
      {"entry_efer", state.efer},
      {"entry_gdtr_base", state.gdtr.base},
      {"entry_gdtr_limit", state.gdtr.limit},
      {"entry_idtr_base", state.idtr.base},
      {"entry_idtr_limit", state.idtr.limit},
      {"entry_cs", state.cs},
      {"entry_ds", state.ds},
      {"entry_es", state.es},
      {"entry_ss", state.ss},
      {"entry_fs", state.fs},
      {"entry_gs", state.gs},
      {"entry_tr", state.tr},
      {"entry_ldtr", state.ldtr},
      {"entry_tsc", state.tsc},
  };
  for (const auto& field : others) info_hex(field.key, field.value);
}

// The raw RSI is printed before the null test, so an unusable pointer still shows up in the
// report, though nothing else about the block does.
void report_boot_block() {
  const boot_parameter_block* block = boot_block();
  info_hex("boot_block", state.gpr[gpr_rsi]);
  if (block == nullptr) return;
  info_hex("acpi_root_pointer", block->acpi_root_pointer);
  uint64_t command_line = command_line_address(*block);
  info_hex("command_line_address", command_line);
  info_begin("command_line");
  // "(none)" stands for a zero pointer. A non-zero pointer whose text is empty or cannot be read
  // prints an empty value instead, which keeps the two cases apart.
  if (command_line == 0) {
    emit_text("(none)");
  } else {
    emit_escaped(reinterpret_cast<const uint8_t*>(command_line), command_line_length(command_line));
  }
  end_line();
  info_hex("protocol_version", block->header_copy.protocol_version);
  info_hex("loader_id", block->header_copy.loader_id);
  info_hex("loader_flag_bits", block->header_copy.loader_flag_bits);
  info_hex("image_capability_flags", block->header_copy.image_capability_flags);
  info_begin("efi_loader_tag");
  const auto* tag = reinterpret_cast<const uint8_t*>(&block->efi_loader.loader_tag);
  bool printable = true;
  // Accepts bytes 0x21 to 0x7e, so a space, a control character or a zero in any of the four
  // positions turns the whole tag into "none" and cannot disturb the report line.
  for (unsigned i = 0; i < 4; ++i) printable = printable && tag[i] > 0x20 && tag[i] < 0x7f;
  if (printable) {
    for (unsigned i = 0; i < 4; ++i) emit_char(static_cast<char>(tag[i]));
  } else {
    emit_text("none");
  }
  end_line();
  info_hex("memory_map_count", block->memory_map_count);
  info_hex("entry_scratch", block->entry_scratch);
  info_begin("block_unkept_nonzero");
  emit_unkept_nonzero(*block);
  end_line();
}

void report_uart(const uart_settings& uart) {
  info_hex("uart_port", report_port);
  info_hex("uart_line_control", uart.line_control);
  info_decimal("uart_divisor", uart.divisor);
  info_begin("uart_baud");
  // An unprogrammed UART reads divisor 0: no rate, and no division by it.
  if (uart.divisor == 0) {
    emit_text("unset");
  } else {
    emit_decimal(uart_base_clock / uart.divisor);
  }
  end_line();
}

// The interrupt controllers' masks as the loader (or the setup program's
// switch) left them: nothing on the way to the kernel changes them.
void report_interrupt_masks() {
  constexpr uint16_t primary_mask_port = 0x21, secondary_mask_port = 0xa1;
  info_begin("pic_masks");
  emit_hex(port_in8(primary_mask_port));
  emit_char(' ');
  emit_hex(port_in8(secondary_mask_port));
  end_line();
}

void check_handoff_state() {
  uint64_t physical = placement.physical_base;
  uint64_t virt = placement.virtual_base;
  if (physical % page_size_2m == 0 && physical >= KERNEL_PHYSICAL_LINK_BASE) {
    check_pass("physical_base");
  } else {
    check_fail_begin("physical_base");
    emit_hex(physical);
    emit_text(" not a 2 MiB multiple at or above 0x1000000");
    end_line();
  }
  // The order of the tests matters: once virt is known not to exceed the area's end, the
  // subtraction cannot wrap, and no sum of base and span is formed that could overflow. At
  // 0xffffffffbfe00000 there are 0x200000 bytes left, so a span of exactly that size passes and
  // one byte more fails.
  if (virt % page_size_2m == 0 && virt <= kernel_area_end &&
      placement.image_span <= kernel_area_end - virt) {
    check_pass("virtual_base");
  } else {
    check_fail_begin("virtual_base");
    emit_hex(virt);
    emit_text(" not 2 MiB aligned inside the kernel mapping area");
    end_line();
  }

  check_handoff_outside_kernel();
  const boot_parameter_block* block = boot_block();
  const efi_handoff_facts* efi = block != nullptr ? &efi_handoff(*block) : nullptr;
  // A null block makes stub_road false, so a true value guarantees that `block` and `efi` can be
  // dereferenced. The tests of firmware_32 here and of the header magic further down rely on this.
  bool stub_road = efi != nullptr && efi->stub_road();
  bool firmware_64 = stub_road && !efi->firmware_32;
  if (firmware_64) {
    // The firmware's GDT, selectors and IDT, unless the stub switched the
    // paging depth on its own GDT.
    if (state.gdtr.limit == level_switch_gdt_limit) {
      check_equal("code_selector", state.cs, expected_code_selector);
      check_level_switch_descriptors();
    }
  } else {
    check_equal("code_selector", state.cs, expected_code_selector);
    check_descriptors();
    if (stub_road) {
      // boot_entry_32's selectors; its #VC table stays loaded.
      check_efi32_data_selectors();
    } else {
      check_data_selectors();
      // Both limit and base must be zero, so a leftover table fails even if just one half of the
      // register was cleared.
      if (state.idtr.limit == 0 && state.idtr.base == 0) {
        check_pass("idtr");
      } else {
        check_fail_begin("idtr");
        emit_text("limit ");
        emit_hex(state.idtr.limit);
        emit_text(" base ");
        emit_hex(state.idtr.base);
        end_line();
      }
    }
  }
  // 64-bit firmware: the stub leaves IF as the firmware's ExitBootServices
  // left it, which is clear on OVMF.
  check_flags_clear("rflags", state.rflags, rflags_if | rflags_df);
  check_flags_set("cr0", state.cr0, cr0_pe | cr0_pg);
  check_cr4(stub_road);
  check_flags_set("efer", state.efer, efer_lme | efer_lma);

  // A PE entry builds its block without the image's header (checked with
  // the rest of the EFI hand-off); every other starter copies it.
  if (!stub_road || block->header_copy.header_magic == header_magic_hdrs) check_boot_block(block);
  else check_equal("copied_sector_marker", block->copied_sector_marker, 0);
  check_entry_identity("identity_map_kernel", physical,
                       reinterpret_cast<uint64_t>(kernel_loaded_end) -
                           reinterpret_cast<uint64_t>(kernel_image_start));
  // Takes the address from the recorded RSI, not from `block`, and so runs even when boot_block
  // returned null.
  check_entry_identity("identity_map_block", state.gpr[gpr_rsi], block_bytes);
  if (block != nullptr) {
    uint64_t command_line = command_line_address(*block);
    // Zero means that there is no command line, hence nothing to map. Otherwise the added 1 covers
    // the terminating NUL, and makes an empty or unreadable line still have its first byte
    // checked.
    if (command_line != 0)
      check_entry_identity("identity_map_command_line", command_line,
                           command_line_length(command_line) + 1);
  }
}
