/*
 * Walks the firmware's memory map once, turning each descriptor's type into a kind and either
 * growing the last entry or adding one, first in the block's table and then in the overflow node.
 * The entry count and the node's link into the boot data list are written only after the whole
 * walk, so running out of room leaves both as they were.
 */
#include "efistub/memory_map_conversion.h"

#include "efistub/acceptance_bitmap.h"
#include "efistub/memory_map_buffer.h"

namespace {

constexpr uint32_t e801_memory_kib_on_efi = 0x8000;

// Index 128 is the first entry of the node's payload, so from there on overflow must not be null.
memory_map_entry* entry_slot(boot_parameter_block* block, boot_data_node* overflow, uint32_t index) {
  if (index < memory_map_table_capacity) return &block->memory_map_table[index];
  return reinterpret_cast<memory_map_entry*>(overflow->node_payload) + (index - memory_map_table_capacity);
}

// The node's next_node must already be 0, since only the link leading to it is written here.
void append_boot_data_node(boot_parameter_block* block, boot_data_node* node) {
  auto address = reinterpret_cast<uint64_t>(node);
  if (!block->header_copy.boot_data_list) {
    block->header_copy.boot_data_list = address;
    return;
  }
  auto* last = reinterpret_cast<boot_data_node*>(block->header_copy.boot_data_list);
  while (last->next_node) last = reinterpret_cast<boot_data_node*>(last->next_node);
  last->next_node = address;
}

}  // namespace

extern "C" uint32_t efi_memory_type_to_kind(uint32_t type, uint64_t attribute, bool honour_specific_purpose) {
  switch (type) {
    case 1: case 2: case 3: case 4: case EfiConventionalMemory:
      return honour_specific_purpose && (attribute & EFI_MEMORY_SP) ? map_kind_soft_reserved : map_kind_ram;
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
    case EfiUnacceptedMemoryType:
      // Counted as RAM whatever its attributes; mark_unaccepted_range is told of the range
      // separately.
      return map_kind_ram;
    default:
      return 0;
  }
}

extern "C" efi_status convert_exit_memory_map(boot_parameter_block* block, boot_data_node* overflow,
                                              uint64_t node_capacity, bool honour_specific_purpose) {
  block->e801_memory_kib = e801_memory_kib_on_efi;
  const efi_loader_record& record = block->efi_loader;
  uint32_t stride = record.map_descriptor_size;
  uint32_t count = stride ? record.memory_map_bytes / stride : 0;
  uint64_t map = join_halves(record.memory_map_low, record.memory_map_high);

  uint32_t entries = 0;
  memory_map_entry* previous = nullptr;
  // Node bytes this and every later descriptor could still take.
  uint64_t needed = sizeof(boot_data_node) + uint64_t{count} * sizeof(memory_map_entry);
  for (uint32_t i = 0; i < count; i++, needed -= sizeof(memory_map_entry)) {
    auto* d = reinterpret_cast<const efi_memory_descriptor*>(map + uint64_t{i} * stride);
    uint32_t kind = efi_memory_type_to_kind(d->type, d->attribute, honour_specific_purpose);
    if (kind == 0) continue;  // unknown types neither get an entry nor break a merge
    uint64_t length = d->number_of_pages * efi_page_size;
    // Comes before the merge, whose continue would otherwise skip ranges joined to an earlier
    // entry.
    if (d->type == EfiUnacceptedMemoryType) mark_unaccepted_range(d->physical_start, d->physical_start + length);

    if (previous && previous->range_kind == kind &&
        previous->range_start + previous->range_length == d->physical_start) {
      previous->range_length += length;
      continue;
    }
    // Decided once, when the first node entry is due: with 200 descriptors and the table full at i
    // = 150, the node must have room for its header and 50 entries, even if later ones would
    // merge.
    if (entries == memory_map_table_capacity && (!overflow || node_capacity < needed)) return EFI_BUFFER_TOO_SMALL;
    previous = entry_slot(block, overflow, entries++);
    *previous = {d->physical_start, length, kind};
  }

  // Exactly 128 entries still fit the table, and the node then stays out of the list.
  if (entries > memory_map_table_capacity) {
    overflow->node_type = node_memory_map_overflow;
    overflow->next_node = 0;
    overflow->node_payload_bytes = (entries - memory_map_table_capacity) * sizeof(memory_map_entry);
    append_boot_data_node(block, overflow);
    block->memory_map_count = memory_map_table_capacity;
  } else {
    block->memory_map_count = static_cast<uint8_t>(entries);
  }
  return EFI_SUCCESS;
}
