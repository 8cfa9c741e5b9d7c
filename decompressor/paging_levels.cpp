/*
 * Picks the paging depth from the command line and CPUID, records it, and switches the processor
 * when CR4.LA57 disagrees. LA57 cannot be changed in long mode, so the switch runs from a
 * trampoline copied to low memory, with a top table beside it. set_paging_levels saves the two
 * borrowed pages, fills them, runs the code, moves the top table to top_page and puts the old
 * contents back. The lower-level tables stay in use where they are.
 */
#include "decompressor/paging_levels.h"

#include "arch/machine.h"
#include "decompressor/boot_block_sanitise.h"
#include "decompressor/cmdline.h"
#include "decompressor/efi_tables.h"
#include "decompressor/page_tables.h"
#include "lib/boot_globals.h"
#include "lib/string_routines.h"

namespace {
constexpr uint64_t default_low_memory_top = 0x9f000;
constexpr uint64_t lowest_low_memory_top = 0x20000;
constexpr uint64_t level5_entry_flags = 0x67;  // present, writable, user, accessed, dirty
constexpr uint32_t cpuid_la57_bit = 1u << 16;   // leaf 7 ECX

// Built from single bytes, low byte first, because the base-memory word lies at an odd address
// (0x400 + 0x13).
uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool five_level_paging_wanted() {
  if (cmdline_option_position("no5lvl") != 0) return false;  // -1 (no command line) too
  // Leaf 0 returns the highest basic leaf; leaf 7 may be asked for only when it exists.
  if (machine_cpuid(0, 0).eax < 7) return false;
  return machine_cpuid(7, 0).ecx & cpuid_la57_bit;
}

// A table address as CR3 or an entry holds it: no flags, no C-bit.
uint64_t table_address(uint64_t value) {
  return value & entry_address_mask & ~memory_encryption_mask & ~(page_size - 1);
}

// Borrowed memory is saved here for the length of a switch.
alignas(16) uint8_t paging_toggle_save_area[paging_toggle_area_size];
}  // namespace

extern "C" {

SURVIVES_RELOCATION uint64_t paging_toggle_area;

uint64_t find_paging_toggle_area(const boot_parameter_block* block, const uint8_t* bios_data_area) {
  uint64_t bios_start = default_low_memory_top;
  if (efi_loader_kind(block) == efi_loader_none) {
    bios_start = uint64_t{read_u16(bios_data_area + 0x13)} * 1024;
    uint64_t ebda_start = uint64_t{read_u16(bios_data_area + 0x0e)} * 16;
    // A size outside 128 to 636 KiB is not believed: 639 KiB gives 0x9fc00, above 0x9f000, so the
    // default is taken.
    if (bios_start < lowest_low_memory_top || bios_start > default_low_memory_top)
      bios_start = default_low_memory_top;
    if (ebda_start > lowest_low_memory_top && ebda_start < bios_start) bios_start = ebda_start;
  }
  bios_start &= ~(page_size - 1);

  uint32_t count = block->memory_map_count;
  if (count > memory_map_table_capacity) count = memory_map_table_capacity;
  for (uint32_t i = count; i-- > 0;) {
    const memory_map_entry& entry = block->memory_map_table[i];
    if (entry.range_start >= bios_start || entry.range_kind != map_kind_ram) continue;
    uint64_t top = entry.range_start + entry.range_length;
    if (top > bios_start) top = bios_start;
    top &= ~(page_size - 1);
    // For a RAM range [0, 0x1000) the subtraction wraps to 0xfffffffffffff000, which passes this
    // test; the next one catches it and ends the search with bios_start unchanged.
    if (top - paging_toggle_area_size < entry.range_start) continue;  // too small
    if (top - paging_toggle_area_size > bios_start) break;            // wrapped below 0
    bios_start = top;
    break;
  }
  // RAM [0, 0x9fc00) with bios_start 0x9f000 gives 0x9d000. When no entry fits, the limit found
  // before the walk sets the place alone.
  return bios_start - paging_toggle_area_size;
}

void set_paging_levels(boot_parameter_block* block, uint64_t top_page) {
  if (block->copied_sector_marker) sanitise_boot_block(block);
  active_boot_block = block;

  bool wanted = five_level_paging_wanted();
  if (wanted) {
    five_level_paging = 1;
    top_level_shift = 48;
    level4_entry_count = 512;
  }
  if (wanted == ((machine_read_cr4() & cr4_la57) != 0)) return;

  uint64_t area = find_paging_toggle_area(block, reinterpret_cast<const uint8_t*>(bios_data_area_address));
  paging_toggle_area = area;
  uint8_t* low = reinterpret_cast<uint8_t*>(area);
  BOOTLIB_NAME(memcpy)(paging_toggle_save_area, low, paging_toggle_area_size);
  // Leaves the other 511 entries of a new level-5 table not present.
  BOOTLIB_NAME(memset)(low, 0, paging_toggle_area_size);

  uint8_t* code = low + paging_toggle_code_offset;
  BOOTLIB_NAME(memcpy)(code, paging_toggle_trampoline, paging_toggle_template_size);
  uint8_t* target_field = code + read_u16(code + paging_toggle_fixup_offset);
  uint32_t target;
  BOOTLIB_NAME(memcpy)(&target, target_field, sizeof(target));
  // The field holds an offset from the template's start; adding the copy's address makes it
  // absolute, so 0x40 with area 0x9d000 becomes 0x9e040.
  target += static_cast<uint32_t>(area + paging_toggle_code_offset);
  BOOTLIB_NAME(memcpy)(target_field, &target, sizeof(target));

  uint64_t* new_top = reinterpret_cast<uint64_t*>(low);
  uint64_t current_top = table_address(machine_read_cr3());
  if (wanted) {
    // The new level-5 table's one entry leads to the level-4 table in use.
    new_top[0] = current_top | level5_entry_flags;
  } else {
    // The level-4 table under the first 256 TiB becomes the top.
    uint64_t level4 = table_address(reinterpret_cast<const uint64_t*>(current_top)[0]);
    BOOTLIB_NAME(memcpy)(new_top, reinterpret_cast<const void*>(level4), page_size);
  }

  machine_run_paging_toggle(area + paging_toggle_code_offset, area);

  // The top table moves into the image before the low memory is given back.
  BOOTLIB_NAME(memcpy)(reinterpret_cast<void*>(top_page), new_top, page_size);
  machine_write_cr3(top_page);
  BOOTLIB_NAME(memcpy)(low, paging_toggle_save_area, paging_toggle_area_size);
}

}  // extern "C"
