/*
 * Picks a random physical destination and, separately, a random virtual base for the kernel. The
 * ranges to avoid and the address ceiling are gathered in kaslr_state first, from the boot block
 * and the command line. Usable memory is then passed to the slot search, and random_slot draws
 * from the slot runs and total in kaslr_state. The restrictions must be complete before that walk,
 * since the search works from them. If no physical slot is found, the default destination stays,
 * and the virtual base is still randomised.
 */
#include "decompressor/kaslr.h"

#include "decompressor/acpi.h"
#include "decompressor/cmdline.h"
#include "decompressor/console.h"
#include "decompressor/efi_tables.h"
#include "decompressor/page_tables.h"
#include "decompressor/slot_search.h"
#include "lib/boot_entropy.h"
#include "lib/boot_globals.h"
#include "lib/cmdline_tokenizer.h"
#include "lib/string_routines.h"
#include "lib/stub_options.h"
#include "lib/unpack/bump_heap.h"

extern "C" {
kaslr_state_record kaslr_state;
}

namespace {

constexpr uint64_t ceiling_4_level = uint64_t{1} << 46;
constexpr uint64_t ceiling_5_level = uint64_t{1} << 52;
// The lowest destination considered never exceeds this.
constexpr uint64_t minimum_cap = 0x20000000;
constexpr uint64_t command_line_scan_limit = 0x7ff;
constexpr uint64_t boot_block_bytes = 0x1000;

// The published UEFI memory descriptor, as far as it is read here.
struct __attribute__((packed)) firmware_memory_descriptor {
  uint32_t type;
  uint32_t unread_04;
  uint64_t physical_start;
  uint64_t virtual_start;
  uint64_t number_of_pages;
  uint64_t attribute;
};
RECORD_FIELD_AT(firmware_memory_descriptor, type, 0x00);
RECORD_FIELD_AT(firmware_memory_descriptor, physical_start, 0x08);
RECORD_FIELD_AT(firmware_memory_descriptor, number_of_pages, 0x18);
RECORD_FIELD_AT(firmware_memory_descriptor, attribute, 0x20);
RECORD_SIZE_IS(firmware_memory_descriptor, 0x28);

constexpr uint32_t efi_conventional_memory = 7;
constexpr uint32_t efi_unaccepted_memory = 15;
constexpr uint64_t efi_attribute_more_reliable = 0x10000;
constexpr uint64_t efi_attribute_specific_purpose = 0x40000;
constexpr uint64_t efi_page_bytes = 4096;

void lower_ceiling(uint64_t limit) {
  // The ceiling only moves down, so several limits combine to the smallest in whatever order they
  // come. A limit of 0 counts as no limit.
  if (limit != 0 && limit < kaslr_state.address_ceiling) kaslr_state.address_ceiling = limit;
}

bool starts_with_digit(const char* s) { return *s >= '0' && *s <= '9'; }

// One "memmap" value: comma-separated sizes, each a limit or, with
// '#', '$' or '!' and a start, a range to avoid.
void take_memmap_option(char* value) {
  // The value "2G,64M$1G" first lowers the ceiling to 0x80000000 and then records a range of
  // 0x4000000 bytes at 0x40000000. The range count carries on from one memmap option to the next,
  // so the slots are shared by the whole command line.
  for (char* piece = value;;) {
    // Every range slot taken: whatever the piece reserves would go unavoided.
    if (kaslr_state.memmap_range_count >= memmap_range_slots) {
      kaslr_state.memmap_overflow = true;
      return;
    }
    char* comma = BOOTLIB_NAME(strchr)(piece, ',');
    // Ends the piece at its comma, which changes the caller's string; value must therefore be
    // writable.
    if (comma) *comma = 0;

    // The choice does not read the map "exactmap" builds, so it cannot
    // honour it.
    if (BOOTLIB_NAME(strncmp)(piece, "exactmap", 8) == 0) {
      kaslr_state.memmap_overflow = true;
      return;
    }
    // A piece that does not start with a digit ends the whole value, including pieces after it.
    if (!starts_with_digit(piece)) return;

    const char* end;
    uint64_t size = parse_size_suffix(piece, &end);
    if (*end == '#' || *end == '$' || *end == '!') {
      uint64_t start = parse_size_suffix(end + 1, nullptr);
      // A start of 0 is not recorded as a range; the size then acts as a limit, so "64M$0" lowers
      // the ceiling to 64 MiB.
      if (start != 0) {
        kaslr_state.avoided_ranges[first_memmap_slot + kaslr_state.memmap_range_count] = {start, size};
        kaslr_state.memmap_range_count += 1;
      } else {
        lower_ceiling(size);
      }
    } else if (*end != '@') {
      lower_ceiling(size);
    }

    if (!comma) return;
    piece = comma + 1;
  }
}

// The tokenizer writes into the line, so it works on a heap copy.
void read_options(uint64_t command_line) {
  const char* line = reinterpret_cast<const char*>(command_line);
  // The length is bounded, so options beyond the scan limit have no effect here. The extra byte
  // allocated below holds the terminator.
  uint64_t length = BOOTLIB_NAME(strnlen)(line, command_line_scan_limit);
  char* copy = static_cast<char*>(bump_heap_alloc(static_cast<int32_t>(length + 1)));
  if (!copy) fatal_halt("Failed to allocate space for tmp_cmdline");
  BOOTLIB_NAME(memcpy)(copy, line, length);
  copy[length] = 0;

  for (char* p = first_non_blank(copy); *p != 0;) {
    char* name;
    char* value;
    p = take_name_value_pair(p, &name, &value);
    if (!value) {
      // A bare "--" ends the options meant for the kernel; other words without a value are
      // skipped.
      if (BOOTLIB_NAME(strcmp)(name, "--") == 0) break;
      continue;
    }
    if (BOOTLIB_NAME(strcmp)(name, "memmap") == 0) {
      take_memmap_option(value);
    } else if (BOOTLIB_NAME(strcmp)(name, "hugepagesz") == 0) {
      // A page size applies to the "hugepages" counts after it: "hugepagesz=1G hugepages=4" keeps
      // 4 pages, while a count given before any size, or after another size, is ignored.
      if (parse_size_suffix(value, nullptr) == gib_page_size) {
        if (kaslr_state.gib_page_size_seen) print_warning("Repeatedly set hugeTLB page size of 1G!\n");
        kaslr_state.gib_page_size_seen = true;
      } else {
        kaslr_state.gib_page_size_seen = false;
      }
    } else if (BOOTLIB_NAME(strcmp)(name, "hugepages") == 0) {
      if (kaslr_state.gib_page_size_seen) kaslr_state.gib_pages_to_keep = parse_unsigned(value, nullptr, 0);
    } else if (BOOTLIB_NAME(strcmp)(name, "mem") == 0) {
      if (BOOTLIB_NAME(strcmp)(value, "nopentium") == 0) continue;
      uint64_t size = parse_size_suffix(value, nullptr);
      // A size that parses to 0 ends the scan, so later options are not read; the copy is still
      // freed below.
      if (size == 0) break;
      lower_ceiling(size);
    }
  }
  bump_heap_free(copy);
}

void avoid_survivors(const boot_parameter_block* block, uint64_t input, uint64_t output,
                     uint64_t command_line) {
  avoided_range* avoid = kaslr_state.avoided_ranges;
  const image_boot_header& header = block->header_copy;
  // The first range runs from the compressed payload to the end of the in-place unpacking area.
  // With input 0x3000000, output 0x1000000 and a span of 0x2800000, the end is 0x3800000 and
  // 0x800000 bytes are avoided. An end at or below input gives size 0.
  uint64_t image_end = saturating_end(output, header.inplace_unpack_span);
  avoid[0] = {input, image_end > input ? image_end - input : 0};
  avoid[1] = {join_halves(header.initrd_address_low, block->initrd_address_high),
              join_halves(header.initrd_size_low, block->initrd_size_high)};
  // Without a command line this slot keeps its zero size and avoids nothing. The added 1 covers
  // the terminator.
  if (command_line)
    avoid[2] = {command_line,
                BOOTLIB_NAME(strnlen)(reinterpret_cast<const char*>(command_line), command_line_scan_limit) + 1};
  avoid[3] = {reinterpret_cast<uint64_t>(block), boot_block_bytes};
}

uint64_t pages_to_bytes(uint64_t pages) {
  // Caps the product instead of letting it wrap: 2^52 pages would multiply to 2^64 and come out as
  // 0 bytes.
  return pages > ~uint64_t{0} / efi_page_bytes ? ~uint64_t{0} : pages * efi_page_bytes;
}

void walk_firmware_map(const efi_loader_record& record, uint64_t minimum, uint64_t needed) {
  uint64_t map = join_halves(record.memory_map_low, record.memory_map_high);
  uint32_t stride = record.map_descriptor_size;
  if (record.memory_map_bytes == 0) return;
  // Descriptors are never shorter than the published ones; a smaller stride
  // would read past the map and lay garbage descriptors over each other.
  if (stride < sizeof(firmware_memory_descriptor)) {
    print_warning("EFI memory map descriptors shorter than 40 bytes: the map is not used");
    return;
  }
  // Division drops a partial descriptor at the end of the map. Steps use the firmware's stride,
  // which may be larger than the structure read here.
  uint32_t count = record.memory_map_bytes / stride;
  auto descriptor = [&](uint32_t i) {
    return reinterpret_cast<const firmware_memory_descriptor*>(map + uint64_t{i} * stride);
  };

  // Where the firmware marks some memory more reliable, only that is used.
  bool reliable_only = false;
  // This needs a pass of its own, because a marked descriptor late in the map rules out unmarked
  // ones before it.
  for (uint32_t i = 0; i < count && !reliable_only; i++)
    reliable_only = (descriptor(i)->attribute & efi_attribute_more_reliable) != 0;

  for (uint32_t i = 0; i < count; i++) {
    const firmware_memory_descriptor* d = descriptor(i);
    // Unaccepted memory qualifies too, since extraction_main accepts the chosen range before
    // unpacking into it.
    if (d->type != efi_conventional_memory && d->type != efi_unaccepted_memory) continue;
    if (honour_soft_reserved() && (d->attribute & efi_attribute_specific_purpose)) continue;
    if (reliable_only && !(d->attribute & efi_attribute_more_reliable)) continue;
    memory_region region{d->physical_start, pages_to_bytes(d->number_of_pages)};
    if (scan_region_within_immovable(&region, minimum, needed)) return;
  }
}

void walk_memory_map_table(const boot_parameter_block* block, uint64_t minimum, uint64_t needed) {
  uint32_t count = block->memory_map_count;
  // Caps the recorded count so that the loop stays inside the table.
  if (count > memory_map_table_capacity) count = memory_map_table_capacity;
  for (uint32_t i = 0; i < count; i++) {
    const memory_map_entry& entry = block->memory_map_table[i];
    if (entry.range_kind != map_kind_ram) continue;
    memory_region region{entry.range_start, entry.range_length};
    if (scan_region_within_immovable(&region, minimum, needed)) return;
  }
}

uint64_t random_slot() {
  // Also keeps the remainder below from dividing by zero.
  if (kaslr_state.slot_total == 0) return 0;
  uint64_t r = boot_entropy_u64() % kaslr_state.slot_total;
  for (uint32_t i = 0; i < kaslr_state.slot_run_count; i++) {
    const slot_run& run = kaslr_state.slot_runs[i];
    // Treats the runs as one long list of slots. With runs of 3 and 5 slots and r = 4, the first
    // run is passed, r becomes 1, and the result is the second run's start plus 0x200000.
    if (r < run.run_slot_count) return run.run_start + r * slot_alignment;
    r -= run.run_slot_count;
  }
  return 0;
}

// A 2 MiB-aligned destination in [minimum, address_ceiling - needed], or 0.
uint64_t choose_physical(const boot_parameter_block* block, uint64_t minimum, uint64_t needed) {
  // Gives up early when not even the lowest destination fits under the ceiling.
  if (saturating_end(minimum, needed) > kaslr_state.address_ceiling || kaslr_state.memmap_overflow) return 0;

  if (efi_loader_kind(block) != efi_loader_none)
    walk_firmware_map(block->efi_loader, minimum, needed);
  else
    walk_memory_map_table(block, minimum, needed);

  uint64_t address = random_slot();
  // With a non-zero minimum, this also catches the 0 that random_slot returns when there are no
  // slots.
  if (address < minimum || saturating_end(address, needed) > kaslr_state.address_ceiling) {
    print_warning("Invalid physical address chosen!\n");
    return 0;
  }
  return address;
}

}  // namespace

extern "C" void pick_load_addresses(uint64_t input, uint64_t* output, uint64_t needed, uint64_t* virt) {
  // Without a command line (-1) the word is absent.
  if (cmdline_option_position("nokaslr") > 0) {
    print_warning("KASLR disabled: 'nokaslr' on cmdline.");
    return;
  }
  boot_parameter_block* block = active_boot_block;
  // Must be set before the options are read: lower_ceiling can only reduce it, and from the
  // initial 0 no limit would take effect.
  kaslr_state.address_ceiling = five_level_paging == 1 ? ceiling_5_level : ceiling_4_level;
  block->header_copy.loader_flag_bits |= loader_flag_randomised;

  uint64_t command_line = cmdline_from_boot_block();
  avoid_survivors(block, input, *output, command_line);
  if (command_line) read_options(command_line);
  immovable_count = srat_immovable_ranges();

  // A default of 0x1000000 is its own minimum, while one of 0x40000000 gives 0x20000000, so memory
  // below a high default can be used as well.
  uint64_t minimum = *output < minimum_cap ? *output : minimum_cap;
  minimum = (minimum + slot_alignment - 1) & ~(slot_alignment - 1);
  uint64_t chosen = choose_physical(block, minimum, needed);
  if (chosen != 0)
    *output = chosen;
  else
    print_warning("Physical KASLR disabled: no suitable memory region!");

  // A reservation larger than the mapping area leaves the base for the
  // caller's check to refuse.
  constexpr uint64_t virtual_room = virtual_area_end - virtual_area_start;
  if (needed > virtual_room) return;
  // Counts both ends. For needed = 0x3000000 there are 480 + 1 positions, and the last,
  // 0x3d000000, ends exactly at 0x40000000. When needed fills the whole room, one position
  // remains.
  uint64_t positions = (virtual_room - needed) / slot_alignment + 1;
  *virt = virtual_area_start + (boot_entropy_u64() % positions) * slot_alignment;
}
