/*
 * Repeats the stub's memory-map conversion and judges a finished map by its own rules.
 * convert_efi_map gives each descriptor a kind through efi_type_kind and folds touching neighbours
 * together; the verdict of honours_soft_reserved reaches it as a flag. The functions after that
 * read a block_map_view, whose indexing runs from the table into the overflow entries, so they
 * treat both parts as one map. Nothing is kept between calls.
 */
#include "efi_map_oracle.h"

namespace {

bool blank(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

bool same(const char* a, uint64_t length, const char* b) {
  uint64_t i = 0;
  for (; i < length && b[i] != 0; ++i)
    if (a[i] != b[i]) return false;
  return i == length && b[i] == 0;
}

// Compares whole items only. For "a,nosoftreserve" start is 0, then 2, where the 13 characters up
// to the end match; after a last item without a match start is length + 1, which ends the loop.
bool list_holds(const char* list, uint64_t length, const char* item) {
  for (uint64_t start = 0; start <= length;) {
    uint64_t end = start;
    while (end < length && list[end] != ',') ++end;
    if (same(list + start, end - start, item)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

uint32_t efi_type_kind(uint32_t type, uint64_t attribute, bool honour_soft_reserved) {
  switch (type) {
    case 1: case 2: case 3: case 4: case 7:
      return honour_soft_reserved && (attribute & EFI_MEMORY_SP) ? map_kind_soft_reserved
                                                                                  : map_kind_ram;
    case 0: case 5: case 6: case 11: case 12: case 13:
      return map_kind_reserved;
    case 8:
      return map_kind_unusable;
    case 9:
      return map_kind_acpi_reclaimable;
    case 10:
      return map_kind_acpi_nvs;
    case 14:
      return map_kind_persistent;
    case efi_type_unaccepted:
      return map_kind_ram;
    default:
      return 0;
  }
}

uint64_t convert_efi_map(const efi_descriptor_list& descriptors, bool honour_soft_reserved,
                         memory_map_entry* out, uint64_t capacity) {
  uint64_t entries = 0;
  memory_map_entry previous{};
  for (uint64_t i = 0; i < descriptors.count; ++i) {
    const efi_memory_descriptor& d = descriptors[i];
    uint32_t kind = efi_type_kind(d.type, d.attribute, honour_soft_reserved);
    if (kind == 0) continue;
    uint64_t length = d.number_of_pages * efi_page_bytes;
    // The count test keeps the zeroed previous from matching before there is an entry. RAM at
    // 0x1000 of 2 pages followed by RAM at 0x3000 of 1 page becomes one entry of length 0x3000.
    if (entries != 0 && previous.range_kind == kind &&
        previous.range_start + previous.range_length == d.physical_start) {
      previous.range_length += length;
    } else {
      previous = {d.physical_start, length, kind};
      ++entries;
    }
    // A merge rewrites the same slot with the longer length. Past capacity, entries are still
    // counted and merged in previous, but not stored.
    if (entries <= capacity) out[entries - 1] = previous;
  }
  return entries;
}

bool honours_soft_reserved(const char* line, uint64_t length) {
  bool honour = true;
  for (uint64_t i = 0; i < length;) {
    while (i < length && blank(line[i])) ++i;
    uint64_t start = i;
    while (i < length && !blank(line[i])) ++i;
    const char* word = line + start;
    uint64_t word_length = i - start;
    if (same(word, word_length, "--")) break;
    // Each later list replaces the verdict, so "efi=nosoftreserve efi=debug" ends as true; a bare
    // "efi=" is too short to count and changes nothing.
    if (word_length > 4 && same(word, 4, "efi="))
      honour = !list_holds(word + 4, word_length - 4, "nosoftreserve");
  }
  return honour;
}

// Accepts the same kinds that efi_type_kind can return, so a kind added there has to be added
// here.
bool valid_map_kind(uint32_t kind) {
  switch (kind) {
    case map_kind_ram: case map_kind_reserved: case map_kind_acpi_reclaimable: case map_kind_acpi_nvs:
    case map_kind_unusable: case map_kind_persistent: case map_kind_soft_reserved:
      return true;
    default:
      return false;
  }
}

// Indexing through the view also compares the table's last entry with the first overflow entry.
uint64_t first_mergeable_entry(const block_map_view& map) {
  for (uint64_t i = 1; i < map.size(); ++i) {
    const memory_map_entry& before = map[i - 1];
    const memory_map_entry& entry = map[i];
    if (before.range_kind == entry.range_kind && before.range_start + before.range_length == entry.range_start)
      return i;
  }
  return map.size();
}

uint64_t first_difference(const block_map_view& map, const memory_map_entry* expected, uint64_t expected_count) {
  uint64_t n = map.size() < expected_count ? map.size() : expected_count;
  for (uint64_t i = 0; i < n; ++i) {
    const memory_map_entry& got = map[i];
    if (got.range_start != expected[i].range_start || got.range_length != expected[i].range_length ||
        got.range_kind != expected[i].range_kind)
      return i;
  }
  return n;
}
