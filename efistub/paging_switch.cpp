#include "efistub/paging_switch.h"

#include "arch/machine.h"
#include "arch/paging_toggle_trampoline.h"
#include "lib/boot_globals.h"
#include "lib/string_routines.h"
#include "lib/stub_options.h"

extern "C" {
uint8_t* paging_toggle_page;
alignas(8) const uint64_t level_switch_gdt[3] = {0, 0x00cf9b000000ffff, 0x00af9b000000ffff};
}

namespace {

constexpr uint64_t page_bytes = 0x1000;
constexpr uint64_t rflags_interrupt_enable = 1u << 9;

// The physical address a table entry (or CR3) names, without flags or C-bit.
uint64_t table_address(uint64_t entry) {
  return entry & entry_address_mask & ~memory_encryption_mask & ~(page_bytes - 1);
}

}  // namespace

void prepare_paging_toggle_page(uint8_t* pages) {
  // The code ends where the u16 naming the field to relocate begins.
  uint32_t copied = paging_toggle_fixup_offset;
  uint16_t jump_target_field;
  BOOTLIB_NAME(memcpy)(&jump_target_field, paging_toggle_trampoline + copied, sizeof jump_target_field);
  BOOTLIB_NAME(memcpy)(pages, paging_toggle_trampoline, copied);
  paging_toggle_page = pages;
  BOOTLIB_NAME(memset)(pages + copied, paging_toggle_fill, page_bytes - copied);
  uint32_t target;
  BOOTLIB_NAME(memcpy)(&target, pages + jump_target_field, sizeof target);
  target += static_cast<uint32_t>(reinterpret_cast<uint64_t>(pages));
  BOOTLIB_NAME(memcpy)(pages + jump_target_field, &target, sizeof target);
}

void switch_paging_levels_for(bool no_5lvl) {
  bool la57 = machine_read_cr4() & cr4_la57;
  // 4-level wanted and in force, or 5-level wanted and in force.
  if (no_5lvl != la57) return;
  if (!paging_toggle_page) return;

  uint8_t* scratch = paging_toggle_page + page_bytes;
  uint64_t top = table_address(machine_read_cr3());
  uint64_t new_top;
  if (!la57) {
    BOOTLIB_NAME(memset)(scratch, 0, page_bytes);
    uint64_t entry = top | level5_entry_flags;
    BOOTLIB_NAME(memcpy)(scratch, &entry, sizeof entry);
    new_top = reinterpret_cast<uint64_t>(scratch);
  } else {
    uint64_t entry;
    BOOTLIB_NAME(memcpy)(&entry, reinterpret_cast<const void*>(top), sizeof entry);
    new_top = table_address(entry);
    // The template loads CR3 from a 32-bit register.
    if (new_top > 0xffffffff) {
      BOOTLIB_NAME(memcpy)(scratch, reinterpret_cast<const void*>(new_top), page_bytes);
      new_top = reinterpret_cast<uint64_t>(scratch);
    }
  }

  // Paging goes off inside the template, and the firmware's interrupt
  // selectors are not in this GDT: no interrupt may arrive in between.
  uint64_t flags = machine_read_rflags();
  machine_write_rflags(flags & ~rflags_interrupt_enable);
  descriptor_table_pointer gdt{sizeof level_switch_gdt - 1, reinterpret_cast<uint64_t>(level_switch_gdt)};
  machine_load_gdt(&gdt);
  machine_run_paging_toggle(reinterpret_cast<uint64_t>(paging_toggle_page), new_top);
  machine_write_rflags(flags);
}

extern "C" void switch_paging_levels() { switch_paging_levels_for(no_5lvl); }
