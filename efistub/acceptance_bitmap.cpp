/*
 * Keeps one bit per unit of memory that still has to be accepted before use. While boot services
 * run, install_acceptance_bitmap adopts a table already published by GUID or sizes and publishes
 * an empty one. Later mark_unaccepted_range sets bits for whole units and accepts at once what the
 * table cannot express. accept_unaccepted_range then finds runs of set bits, accepts that memory
 * and clears them. The steps share the table through acceptance_bitmap_address, so installation
 * must come first.
 */
#include "efistub/acceptance_bitmap.h"

#include "efistub/boot_services_helpers.h"
#include "efistub/firmware_calls.h"
#include "efistub/stub_console.h"
#include "lib/diagnostics.h"
#include "lib/string_routines.h"

extern "C" {
// Zero means there is no table: marking then accepts memory immediately, and
// accept_unaccepted_range has nothing to do.
uint64_t acceptance_bitmap_address;
}

namespace {

constexpr uint64_t all_ones = ~0ull;
// Bit indices are 32 bits wide: a larger bitmap is used only this far.
constexpr uint64_t largest_used_bitmap_bytes = 0x1fffffff;

// Rounding and unit arithmetic take the unit as a power of two.
bool unit_size_valid(uint32_t unit) { return unit != 0 && (unit & (unit - 1)) == 0; }

// Compares against the room left before adding, so the sum itself cannot wrap.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > all_ones - b ? all_ones : a + b; }

acceptance_bitmap* table_in_use() {
  return reinterpret_cast<acceptance_bitmap*>(static_cast<uintptr_t>(acceptance_bitmap_address));
}

// The units the table's bits cover.
uint32_t covered_units(const acceptance_bitmap* table) {
  const uint64_t bytes =
      table->bitmap_bytes < largest_used_bitmap_bytes ? table->bitmap_bytes : largest_used_bitmap_bytes;
  // The cap makes this conversion exact: 0x1fffffff * 8 is 0xfffffff8, while one more byte would
  // give 2^32 and turn into 0.
  return static_cast<uint32_t>(bytes * 8);
}

// End of the table's coverage: below 2^63 bytes past its base, saturated at
// the top of the address space.
uint64_t coverage_end(const acceptance_bitmap* table) {
  return saturating_add(table->base, uint64_t{covered_units(table)} * table->unit_size);
}

bool bit_at(const uint8_t* bitmap, uint64_t i) { return (bitmap[i / 8] >> (i % 8)) & 1; }

void write_bit(uint8_t* bitmap, uint64_t i, bool set) {
  const uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
  bitmap[i / 8] = static_cast<uint8_t>(set ? bitmap[i / 8] | mask : bitmap[i / 8] & ~mask);
}

// Partial bytes bit by bit, whole bytes at once.
void run(uint8_t* bitmap, uint32_t first, uint32_t count, bool set) {
  // Held in 64 bits so that first + count cannot wrap. For first 5 and count 14, bits 5 to 7 are
  // written singly, byte 1 is filled whole, and bits 16 to 18 are written singly.
  uint64_t i = first;
  const uint64_t end = uint64_t{first} + count;
  for (; i < end && i % 8; i++) write_bit(bitmap, i, set);
  if (end - i >= 8) {
    BOOTLIB_NAME(memset)(bitmap + i / 8, set ? 0xff : 0, (end - i) / 8);
    i += (end - i) & ~7ull;
  }
  for (; i < end; i++) write_bit(bitmap, i, set);
}

// Whole bytes of the other value are stepped over; no byte at or past the
// one holding bit size - 1 is read.
uint32_t scan(const uint8_t* bitmap, uint32_t size, uint32_t from, bool wanted) {
  const uint8_t other_byte = wanted ? 0 : 0xff;
  for (uint64_t i = from; i < size;) {
    // The size test leaves a last partial byte to the bit loop, since its upper bits lie outside
    // the search: with size 12, only bits 8 to 11 of byte 1 count.
    if (i % 8 == 0 && i + 8 <= size && bitmap[i / 8] == other_byte) {
      i += 8;
      continue;
    }
    if (bit_at(bitmap, i) == wanted) return static_cast<uint32_t>(i);
    i++;
  }
  // Also the answer when from is already at or past size, which accept_unaccepted_range relies on
  // when it resumes after a run.
  return size;
}

}  // namespace

extern "C" {

void bits_set_run(uint8_t* bitmap, uint32_t first, uint32_t count) { run(bitmap, first, count, true); }
void bits_clear_run(uint8_t* bitmap, uint32_t first, uint32_t count) { run(bitmap, first, count, false); }
uint32_t scan_for_one_bit(const uint8_t* bitmap, uint32_t size, uint32_t from) {
  return scan(bitmap, size, from, true);
}
uint32_t scan_for_zero_bit(const uint8_t* bitmap, uint32_t size, uint32_t from) {
  return scan(bitmap, size, from, false);
}

efi_status install_acceptance_bitmap(uint32_t n, memory_map_buffer* map) {
  const auto* found = static_cast<const acceptance_bitmap*>(stub_vendor_table_by_guid(acceptance_bitmap_guid));
  acceptance_bitmap_address = reinterpret_cast<uintptr_t>(found);
  // An existing table is used as it is, with its bits and its own unit size; the later functions
  // therefore read unit_size from the table and not from the constant.
  if (found) {
    if (found->version != acceptance_bitmap_version) {
      console_print_levelled(STUB_LEVEL_ERROR "ERROR: Unknown version of unaccepted memory table\n");
      return EFI_UNSUPPORTED;
    }
    if (!unit_size_valid(found->unit_size)) {
      console_print_levelled(STUB_LEVEL_ERROR "ERROR: Unsupported unit size of unaccepted memory table\n");
      return EFI_UNSUPPORTED;
    }
    return EFI_SUCCESS;
  }

  bool any = false;
  uint64_t lowest = all_ones, highest = 0;
  for (uint32_t i = 0; i < n; i++) {
    const efi_memory_descriptor* d = map_descriptor(map, i);
    // Other memory lying between unaccepted ranges still falls inside the table's span; its bits
    // simply stay clear.
    if (d->type != EfiUnacceptedMemoryType) continue;
    // An end past the address space is taken as its top.
    const uint64_t end = d->number_of_pages > (all_ones - d->physical_start) / efi_page_size
                             ? all_ones
                             : d->physical_start + d->number_of_pages * efi_page_size;
    any = true;
    if (d->physical_start < lowest) lowest = d->physical_start;
    if (end > highest) highest = end;
  }
  if (!any) return EFI_SUCCESS;

  const uint64_t base = lowest & ~uint64_t{acceptance_unit_size - 1};
  // Units, then bytes, rounded up without forming the rounded top.
  const uint64_t span = highest - base;
  // With lowest 0x100300000 and highest 0x140000000, base is 0x100200000 and the span 0x3fe00000,
  // which is 511 units and so 64 bitmap bytes.
  const uint64_t units = span / acceptance_unit_size + (span % acceptance_unit_size != 0);
  const uint64_t bitmap_bytes = units / 8 + (units % 8 != 0);
  void* memory = nullptr;
  // This memory type is kept for the operating system after boot services end, and the table is
  // still needed then.
  efi_status status = efi_allocate_pool(EfiACPIReclaimMemory, sizeof(acceptance_bitmap) + bitmap_bytes, &memory);
  acceptance_bitmap_address = reinterpret_cast<uintptr_t>(memory);
  if (status != EFI_SUCCESS) {
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to allocate unaccepted memory config table\n");
    return status;
  }
  auto* table = static_cast<acceptance_bitmap*>(memory);
  table->version = acceptance_bitmap_version;
  table->unit_size = acceptance_unit_size;
  table->base = base;
  table->bitmap_bytes = bitmap_bytes;
  // Clear bits mean nothing is pending; the ranges are recorded later by mark_unaccepted_range.
  BOOTLIB_NAME(memset)(table->bitmap, 0, bitmap_bytes);
  status = efi_install_configuration_table(&acceptance_bitmap_guid, table);
  if (status != EFI_SUCCESS) {
    efi_free_pool(table);
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to install unaccepted memory config table!\n");
  }
  return status;
}

void mark_unaccepted_range(uint64_t start, uint64_t end) {
  acceptance_bitmap* table = table_in_use();
  // Unaccepted memory the sizing snapshot did not show has no table to be
  // recorded in: it is accepted now.
  if (!table || !unit_size_valid(table->unit_size)) {
    accept_range_on_platform(start, end);
    return;
  }
  const uint64_t unit = table->unit_size;
  const uint64_t mask = unit - 1;
  // A shorter range may hold no whole aligned unit, and rounding both ends inwards could make them
  // cross: 0x300000 to 0x3ff000 with 2 MiB units would become 0x400000 to 0x200000. From two units
  // up, at least one whole unit remains.
  if (end - start < 2 * unit) {
    accept_range_on_platform(start, end);
    return;
  }
  // One bit stands for a whole unit, so recording a partial one would later accept memory outside
  // the range. The partial unit is accepted now instead.
  if (start & mask) {
    const uint64_t up = (start + mask) & ~mask;
    accept_range_on_platform(start, up);
    start = up;
  }
  if (end & mask) {
    const uint64_t down = end & ~mask;
    accept_range_on_platform(down, end);
    end = down;
  }
  const uint64_t base = table->base;
  if (start < base) {
    accept_range_on_platform(start, base < end ? base : end);
    // For a range entirely below the table this puts start at or past end, and the check that
    // follows returns.
    start = base;
  }
  if (end <= start) return;
  const uint64_t top = coverage_end(table);
  // Wholly above the coverage: nothing to record, and nothing outside the
  // range is accepted.
  if (start >= top) {
    accept_range_on_platform(start, end);
    return;
  }
  if (end > top) {
    accept_range_on_platform(top, end);
    end = top;
  }
  // With base 0x100200000, a range from 0x100400000 to 0x100a00000 sets three bits from bit 1.
  bits_set_run(table->bitmap, static_cast<uint32_t>((start - base) / unit),
               static_cast<uint32_t>((end - start) / unit));
}

void accept_unaccepted_range(uint64_t start, uint64_t size) {
  acceptance_bitmap* table = table_in_use();
  if (!table) return;
  // Checked before the divisions below, which a unit of 0 would break.
  if (!unit_size_valid(table->unit_size)) fatal_halt("Unsupported unit size of unaccepted memory table\n");
  const uint64_t unit = table->unit_size;
  const uint64_t base = table->base;
  const uint64_t end = saturating_add(start, size);
  if (end < base) return;
  if (start < base) start = base;
  const uint64_t covered = coverage_end(table) - base;
  if (start - base >= covered) return;
  uint32_t first = static_cast<uint32_t>((start - base) / unit);
  const uint64_t span = end - base < covered ? end - base : covered;
  // Rounded up, so a unit touched only in part is accepted whole: with base 0 and 2 MiB units,
  // 0x2ff000 to 0x301000 gives first 1 and last 2, and 0x200000 to 0x400000 is accepted.
  const uint32_t last = static_cast<uint32_t>(span / unit + (span % unit != 0));
  for (;;) {
    const uint32_t a = scan_for_one_bit(table->bitmap, last, first);
    if (a >= last) return;
    const uint32_t b = scan_for_zero_bit(table->bitmap, last, a + 1);
    accept_range_on_platform(base + uint64_t{a} * unit, base + uint64_t{b} * unit);
    // Cleared once accepted, so a later call over the same units does not accept them again.
    bits_clear_run(table->bitmap, a, b - a);
    // Bit b is either clear or the limit itself, so the search can resume one past it.
    first = b + 1;
  }
}

}  // extern "C"
