#include "placement_checks.h"

#include "acpi_tables.h"
#include "early_setup.h"
#include "efi_handoff.h"
#include "handoff_checks.h"
#include "page_tables.h"
#include "report.h"

namespace {

bool overlaps(uint64_t a_start, uint64_t a_end, uint64_t b_start, uint64_t b_end) {
  return a_start < b_end && b_start < a_end;
}

// Saturates, so that a range reaching past 2^64 still overlaps what lies
// above its start.
uint64_t range_end(uint64_t start, uint64_t length) {
  return length > ~uint64_t{0} - start ? ~uint64_t{0} : start + length;
}

// The standard CRC-32 of the bytes, for the runner to compare with the
// initrd file; larger initrds are not summed, to keep the boots short.
constexpr uint64_t summed_initrd_limit = 0x2000000;

uint32_t crc32_of(const uint8_t* bytes, uint64_t length) {
  static uint32_t table[256];
  if (table[1] == 0)
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
  uint32_t crc = 0xffffffffu;
  for (uint64_t i = 0; i < length; ++i) crc = table[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// Keys carry three decimal digits.
constexpr uint64_t reported_entry_limit = 1000;

void emit_range(uint64_t start, uint64_t end) {
  emit_hex(start);
  emit_char('-');
  emit_hex(end);
}

// The table's entries, then the overflow node's, numbered on.
void report_memory_map(const block_map_view& map) {
  char key[] = "memory_map_000";
  for (uint64_t i = 0; i < map.size() && i < reported_entry_limit; ++i) {
    key[11] = static_cast<char>('0' + i / 100);
    key[12] = static_cast<char>('0' + i / 10 % 10);
    key[13] = static_cast<char>('0' + i % 10);
    const memory_map_entry& entry = map[i];
    info_begin(key);
    emit_hex(entry.range_start);
    emit_char(' ');
    emit_hex(entry.range_length);
    emit_char(' ');
    emit_hex(entry.range_kind);
    end_line();
  }
}

// Every byte of [start, end) lies in RAM entries and in no entry of
// another kind.
void check_inside_ram(const block_map_view& map, uint64_t start, uint64_t end) {
  const uint64_t count = map.size();
  for (uint64_t i = 0; i < count; ++i) {
    const memory_map_entry& entry = map[i];
    uint64_t entry_end = range_end(entry.range_start, entry.range_length);
    if (entry.range_kind != map_kind_ram && overlaps(start, end, entry.range_start, entry_end)) {
      check_fail_begin("placement_ram");
      emit_range(start, end);
      emit_text(" overlaps map entry ");
      emit_decimal(i);
      emit_text(" of kind ");
      emit_hex(entry.range_kind);
      end_line();
      return;
    }
  }
  // Entries may come in any order and adjoin: advance through RAM entries
  // covering the cursor; each pass moves it or stops.
  uint64_t cursor = start;
  for (uint64_t pass = 0; pass < count && cursor < end; ++pass) {
    for (uint64_t i = 0; i < count; ++i) {
      const memory_map_entry& entry = map[i];
      uint64_t entry_end = range_end(entry.range_start, entry.range_length);
      if (entry.range_kind == map_kind_ram && entry.range_start <= cursor && cursor < entry_end) {
        cursor = entry_end;
        break;
      }
    }
  }
  if (cursor >= end) {
    check_pass("placement_ram");
    return;
  }
  check_fail_begin("placement_ram");
  emit_hex(cursor);
  emit_text(" in ");
  emit_range(start, end);
  emit_text(" is in no RAM entry");
  end_line();
}

void check_clear_of(const char* name, uint64_t start, uint64_t end, uint64_t other_start,
                    uint64_t other_end) {
  if (!overlaps(start, end, other_start, other_end)) {
    check_pass(name);
    return;
  }
  check_fail_begin(name);
  emit_range(start, end);
  emit_text(" overlaps ");
  emit_range(other_start, other_end);
  end_line();
}

void check_clear_of_hotplug(const hotplug_ranges& hotplug, uint64_t start, uint64_t end) {
  if (hotplug.more) {
    check_fail_begin("placement_hotplug");
    emit_text("more hot-pluggable ranges than the ");
    emit_decimal(hotplug_range_capacity);
    emit_text(" recorded");
    end_line();
    return;
  }
  for (unsigned i = 0; i < hotplug.count; ++i) {
    const memory_range& r = hotplug.ranges[i];
    if (overlaps(start, end, r.start, range_end(r.start, r.length))) {
      check_clear_of("placement_hotplug", start, end, r.start, range_end(r.start, r.length));
      return;
    }
  }
  check_pass("placement_hotplug");
}

void report_hotplug(const hotplug_ranges& hotplug) {
  info_decimal("srat_hotplug_count", hotplug.count);
  char key[] = "srat_hotplug_00";
  for (unsigned i = 0; i < hotplug.count; ++i) {
    key[13] = static_cast<char>('0' + i / 10);
    key[14] = static_cast<char>('0' + i % 10);
    info_begin(key);
    emit_hex(hotplug.ranges[i].start);
    emit_char(' ');
    emit_hex(hotplug.ranges[i].length);
    end_line();
  }
}

}  // namespace

void report_and_check_placement(const boot_parameter_block& block) {
  block_map_view map = block_memory_map(block);
  report_memory_map(map);
  uint64_t initrd = join_halves(block.header_copy.initrd_address_low, block.initrd_address_high);
  uint64_t initrd_size = join_halves(block.header_copy.initrd_size_low, block.initrd_size_high);
  info_hex("initrd_address", initrd);
  info_hex("initrd_size", initrd_size);
  if (initrd_size != 0 && initrd_size <= summed_initrd_limit && physical_window(initrd, initrd_size))
    info_hex("initrd_crc32", crc32_of(reinterpret_cast<const uint8_t*>(initrd), initrd_size));

  uint64_t start = placement.physical_base;
  uint64_t end = range_end(start, placement.image_span);
  check_inside_ram(map, start, end);
  check_clear_of("placement_initrd", start, end, initrd, range_end(initrd, initrd_size));
  uint64_t command_line = command_line_address(block);
  uint64_t command_line_end =
      command_line == 0 ? 0 : range_end(command_line, command_line_length(command_line) + 1);
  check_clear_of("placement_command_line", start, end, command_line, command_line_end);

  // The stub stores no root pointer: a kernel proper finds it in the EFI
  // configuration tables.
  uint64_t rsdp = block.acpi_root_pointer;
  const efi_handoff_facts& efi = efi_handoff(block);
  if (rsdp == 0 && efi.stub_road()) rsdp = efi.acpi_rsdp;
  info_text("acpi_rsdp_source", rsdp == block.acpi_root_pointer ? "block" : "efi_configuration_table");
  if (check_acpi_rsdp(rsdp)) {
    hotplug_ranges hotplug = srat_hotplug_ranges(rsdp);
    report_hotplug(hotplug);
    check_clear_of_hotplug(hotplug, start, end);
  }
}
