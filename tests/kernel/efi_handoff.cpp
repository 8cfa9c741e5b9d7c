/*
 * Decides whether the EFI stub handed over and, if so, works out again what the block should hold
 * and compares the two. efi_handoff reads the loader record once, looks up the firmware's tables
 * and keeps the result in file-level state that the other entry points share. check_efi_handoff
 * then converts the recorded firmware descriptors into expected_entries and sets them against the
 * view that block_memory_map builds of the block's table and overflow node. Firmware tables are
 * reached through physical(), and each check written here reports one pass or its first failure.
 */
#include "efi_handoff.h"

#include <stddef.h>

#include "early_setup.h"
#include "efistub/memory_map_buffer.h"
#include "handoff_checks.h"
#include "image/boot_data_node.h"
#include "memory_routines.h"
#include "page_tables.h"
#include "report.h"

namespace {

constexpr uint64_t system_table_signature = 0x5453595320494249;  // "IBI SYST"

// The GUIDs as their texts give them, written out here rather than taken
// from the stub, so that a wrong constant there shows.
constexpr efi_guid exit_map_guid = {0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
constexpr efi_guid acpi_20_guid = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr efi_guid acpi_10_guid = {0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

constexpr uint64_t configuration_table_limit = 1024;

// Ends the boot_data_list walk after 64 nodes, so a list that links back to itself cannot hang the
// test kernel.
constexpr unsigned node_walk_limit = 64;
constexpr uint64_t expected_capacity = 1024;
constexpr uint32_t e801_from_stub = 0x8000;
constexpr uint64_t four_gib = 0x100000000;

memory_map_entry expected_entries[expected_capacity];
// Zero until efi_handoff runs; its early returns rely on that, since a zero exit_map is what makes
// stub_road() false.
efi_handoff_facts facts;
bool facts_known;

// The pointer equals the physical address itself; address 0 and a range that physical_window
// refuses both give null.
const uint8_t* physical(uint64_t address, uint64_t length) {
  if (address == 0 || !physical_window(address, length)) return nullptr;
  return reinterpret_cast<const uint8_t*>(address);
}

// The system table in the layout of the firmware's word W, or null when it
// cannot be read or its signature is wrong.
template <typename W>
const efi_system_table<W>* system_table_at(uint64_t address) {
  const auto* table = reinterpret_cast<const efi_system_table<W>*>(physical(address, sizeof(efi_system_table<W>)));
  return table != nullptr && table->header.signature == system_table_signature ? table : nullptr;
}

// Returns the address listed for guid by the first matching entry. 0 stands for no match as well
// as for an array that cannot be read. The firmware's count is capped first, so a damaged one
// cannot ask for an unbounded array.
template <typename W>
uint64_t configuration_table(const efi_system_table<W>& system, const efi_guid& guid) {
  uint64_t count = system.number_of_table_entries;
  if (count > configuration_table_limit) count = configuration_table_limit;
  const auto* entries = reinterpret_cast<const efi_configuration_entry<W>*>(
      physical(system.configuration_table, count * sizeof(efi_configuration_entry<W>)));
  if (entries == nullptr) return 0;
  for (uint64_t i = 0; i < count; ++i)
    if (memcmp(&entries[i].vendor_guid, &guid, sizeof guid) == 0) return entries[i].vendor_table;
  return 0;
}

template <typename W>
void find_tables(uint64_t address) {
  const efi_system_table<W>* system = system_table_at<W>(address);
  if (system == nullptr) return;
  // Set only after the signature matched; efi_configuration_table relies on that when it
  // dereferences the table again without a test.
  facts.system_table = address;
  facts.exit_map = configuration_table(*system, exit_map_guid);
  facts.acpi_rsdp = configuration_table(*system, acpi_20_guid);
  // The name follows the value: set for the 2.0 table first, replaced when that lookup gave 0, and
  // null in the end when the 1.0 lookup gives 0 too.
  facts.acpi_rsdp_table = "acpi_20";
  if (facts.acpi_rsdp == 0) {
    facts.acpi_rsdp = configuration_table(*system, acpi_10_guid);
    facts.acpi_rsdp_table = facts.acpi_rsdp != 0 ? "acpi_10" : nullptr;
  }
}

uint64_t recorded_map_address(const efi_loader_record& record) {
  return join_halves(record.memory_map_low, record.memory_map_high);
}

// The recorded firmware descriptors; none when the record gives no stride.
efi_descriptor_list recorded_descriptors(const efi_loader_record& record) {
  efi_descriptor_list list{nullptr, 0, record.map_descriptor_size};
  // A stride shorter than a descriptor would make neighbours overlap, and a stride of 0 would
  // divide by zero below.
  if (record.map_descriptor_size < sizeof(efi_memory_descriptor)) return list;
  list.first = physical(recorded_map_address(record), record.memory_map_bytes);
  // Bytes left over after the last whole stride are dropped here; check_exit_map_record is what
  // reports them.
  if (list.first != nullptr) list.count = record.memory_map_bytes / record.map_descriptor_size;
  return list;
}

void emit_entry(const memory_map_entry& e) {
  emit_hex(e.range_start);
  emit_char(' ');
  emit_hex(e.range_length);
  emit_char(' ');
  emit_hex(e.range_kind);
}

// Run for 32-bit firmware only, whose addresses fit the low halves; a nonzero high half would make
// join_halves give an address above 4 GiB.
void check_record_halves(const efi_loader_record& record) {
  if (record.system_table_high == 0 && record.memory_map_high == 0) {
    check_pass("efi32_record_high_halves");
    return;
  }
  check_fail_begin("efi32_record_high_halves");
  emit_text("system_table_high ");
  emit_hex(record.system_table_high);
  emit_text(" memory_map_high ");
  emit_hex(record.memory_map_high);
  end_line();
}

// The record describes the map the exit-map table holds.
void check_exit_map_record(const efi_loader_record& record, uint64_t exit_map) {
  const auto* header = reinterpret_cast<const memory_map_buffer*>(physical(exit_map, sizeof(memory_map_buffer)));
  // The chain below stops at the first mismatch, and its order matters: the null test comes before
  // the header is read, and the descriptor size is known to be nonzero before it divides
  // map_bytes.
  const char* wrong = nullptr;
  if (header == nullptr)
    wrong = "table unreadable";
  else if (recorded_map_address(record) != exit_map + sizeof(memory_map_buffer))
    wrong = "memory_map does not name the table's descriptors";
  else if (record.map_descriptor_size != header->descriptor_size)
    wrong = "map_descriptor_size differs from the table's";
  else if (record.map_descriptor_version != header->descriptor_version)
    wrong = "map_descriptor_version differs from the table's";
  else if (record.memory_map_bytes != header->map_bytes)
    wrong = "memory_map_bytes differs from the table's";
  else if (header->map_bytes > header->buffer_bytes)
    wrong = "the table's map exceeds its buffer";
  else if (header->descriptor_size < sizeof(efi_memory_descriptor) || header->map_bytes % header->descriptor_size != 0)
    wrong = "descriptor size does not step the map";
  if (wrong == nullptr) {
    check_pass("efi_exit_map_record");
    return;
  }
  check_fail_begin("efi_exit_map_record");
  emit_text(wrong);
  emit_text(" (table ");
  emit_hex(exit_map);
  emit_text(")");
  end_line();
}

// The table lives in ACPI reclaimable memory, so the kernel proper keeps it.
void check_exit_map_memory(const efi_descriptor_list& descriptors, uint64_t exit_map) {
  for (uint64_t i = 0; i < descriptors.count; ++i) {
    const efi_memory_descriptor& d = descriptors[i];
    // Subtracting after the first test avoids the overflow that adding start and length could
    // bring. A descriptor at 0x1000 with 2 pages holds 0x2fff (0x1fff is below 0x2000) but not
    // 0x3000.
    if (exit_map < d.physical_start || exit_map - d.physical_start >= d.number_of_pages * efi_page_bytes) continue;
    if (d.type == EfiACPIReclaimMemory) {
      check_pass("efi_exit_map_memory");
    } else {
      check_fail_begin("efi_exit_map_memory");
      emit_text("table in memory of EFI type ");
      emit_decimal(d.type);
      end_line();
    }
    return;
  }
  check_fail_begin("efi_exit_map_memory");
  emit_text("table in no descriptor of the map");
  end_line();
}

void check_kinds(const block_map_view& map) {
  for (uint64_t i = 0; i < map.size(); ++i) {
    if (valid_map_kind(map[i].range_kind)) continue;
    check_fail_begin("efi_memory_map_kinds");
    emit_text("entry ");
    emit_decimal(i);
    emit_text(" of kind ");
    emit_hex(map[i].range_kind);
    end_line();
    return;
  }
  check_pass("efi_memory_map_kinds");
}

void check_merged(const block_map_view& map) {
  // The search starts at entry 1, so i - 1 below names a real entry. An empty map gives 0, which
  // equals size() and passes.
  uint64_t i = first_mergeable_entry(map);
  if (i == map.size()) {
    check_pass("efi_memory_map_merged");
    return;
  }
  check_fail_begin("efi_memory_map_merged");
  emit_text("entry ");
  emit_decimal(i);
  emit_text(" continues entry ");
  emit_decimal(i - 1);
  emit_text(" of the same kind");
  end_line();
}

// The table holds the first 128 entries; only more than that brings the
// overflow node, the last of the list, holding exactly the rest.
void check_overflow(const boot_parameter_block& block, const block_map_view& map, uint64_t expected) {
  // With 130 converted entries the table must hold 128 and the node 2; with exactly 128 the rest
  // is 0 and there must be no node.
  uint64_t table = expected < memory_map_table_capacity ? expected : memory_map_table_capacity;
  uint64_t rest = expected - table;
  const char* wrong = nullptr;
  if (block.memory_map_count != table)
    wrong = "memory_map_count is not the converted count up to 128";
  else if (rest == 0 && map.overflow != nullptr)
    wrong = "an overflow node though the table holds every entry";
  else if (rest != 0 && map.overflow == nullptr)
    wrong = "no overflow node for the entries past 128";
  else if (map.overflow_count != rest)
    wrong = "the overflow node does not hold the entries past 128";
  if (wrong == nullptr && map.overflow != nullptr) {
    // The view keeps only the payload pointer, so the node's header is found by stepping back from
    // it.
    const auto* node = reinterpret_cast<const boot_data_node*>(
        reinterpret_cast<const uint8_t*>(map.overflow) - offsetof(boot_data_node, node_payload));
    if (node->next_node != 0) wrong = "the overflow node is not the last of the list";
    // block_memory_map rounds the payload down to whole entries, so a partial one at the end shows
    // only in this remainder. When both tests fail, this message replaces the one above.
    if (node->node_payload_bytes % sizeof(memory_map_entry) != 0) wrong = "overflow payload not whole entries";
  }
  if (wrong == nullptr) {
    check_pass("efi_memory_map_overflow");
    return;
  }
  check_fail_begin("efi_memory_map_overflow");
  emit_text(wrong);
  emit_text(": count ");
  emit_decimal(block.memory_map_count);
  emit_text(", node entries ");
  emit_decimal(map.overflow_count);
  emit_text(", converted ");
  emit_decimal(expected);
  end_line();
}

void check_conversion(const block_map_view& map, uint64_t expected) {
  // expected_entries stops at its capacity, so with a larger count the comparison would read past
  // the array.
  if (expected > expected_capacity) {
    check_fail_begin("efi_memory_map_conversion");
    emit_text("more than ");
    emit_decimal(expected_capacity);
    emit_text(" entries to compare");
    end_line();
    return;
  }
  // Where one map is a prefix of the other, i is the shorter length. If the block has 5 entries,
  // the conversion 7 and the first five agree, i is 5 and the block's side prints as (none).
  uint64_t i = first_difference(map, expected_entries, expected);
  if (i == expected && i == map.size()) {
    check_pass("efi_memory_map_conversion");
    return;
  }
  check_fail_begin("efi_memory_map_conversion");
  emit_text("entry ");
  emit_decimal(i);
  emit_text(": block ");
  if (i < map.size()) emit_entry(map[i]); else emit_text("(none)");
  emit_text(", from the firmware map ");
  if (i < expected) emit_entry(expected_entries[i]); else emit_text("(none)");
  end_line();
}

struct block_range {
  size_t offset;
  size_t length;
};

#define FIELD(field) {offsetof(boot_parameter_block, field), sizeof(boot_parameter_block::field)}
#define HEADER_FIELD(field)                                                                \
  {offsetof(boot_parameter_block, header_copy) + offsetof(image_boot_header, field), \
   sizeof(image_boot_header::field)}
// What the PE entry and the stub after it write into the zeroed page.
const block_range pe_block_written[] = {
    FIELD(display),
    FIELD(initrd_address_high),
    FIELD(initrd_size_high),
    FIELD(command_line_high),
    FIELD(cc_blob_handoff),
    FIELD(efi_loader),
    FIELD(e801_memory_kib),
    FIELD(memory_map_count),
    FIELD(secure_boot_finding),
    HEADER_FIELD(root_mount_flags),
    HEADER_FIELD(video_mode_request),
    HEADER_FIELD(loader_id),
    HEADER_FIELD(loader_flag_bits),
    HEADER_FIELD(initrd_address_low),
    HEADER_FIELD(initrd_size_low),
    HEADER_FIELD(command_line_low),
    HEADER_FIELD(initrd_highest_address),
    HEADER_FIELD(image_capability_flags),
    HEADER_FIELD(boot_data_list),
    FIELD(memory_map_table),
};
#undef FIELD
#undef HEADER_FIELD

bool pe_written(size_t offset) {
  for (const block_range& r : pe_block_written)
    if (offset >= r.offset && offset < r.offset + r.length) return true;
  return false;
}

// The block the PE entry built: a zeroed page with its four header values,
// and only what the stub writes after that; the image's header is not
// copied.
void check_pe_block(const boot_parameter_block& block) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&block);
  // A nonzero byte outside the listed ranges fails. A zero byte passes anywhere, so this loop does
  // not show that a listed field was written.
  for (size_t i = 0; i < sizeof block; ++i) {
    if (bytes[i] == 0 || pe_written(i)) continue;
    check_fail_begin("efi_pe_block");
    emit_text("byte ");
    emit_hex(i);
    emit_text(" is ");
    emit_hex(bytes[i]);
    end_line();
    return;
  }
  const image_boot_header& h = block.header_copy;
  // The scan accepts any value in the listed fields, so those with a known value are compared
  // here. For the two bit fields the mask removes the one bit that may go either way:
  // loader_flag_bits 0x02 gives 0 and passes, 0x03 gives 1 and fails.
  const struct {
    const char* name;
    uint64_t got, expected;
  } fields[] = {
      {"root_mount_flags", h.root_mount_flags, 1},
      {"video_mode_request", h.video_mode_request, 0xffff},
      {"initrd_highest_address", h.initrd_highest_address, 0x7fffffff},
      {"loader_flag_bits outside bit 1", h.loader_flag_bits & ~0x02u, 0},
      {"image_capability_flags outside bit 7", h.image_capability_flags & ~0x80u, 0},
  };
  for (const auto& f : fields) {
    if (f.got == f.expected) continue;
    check_fail_begin("efi_pe_block");
    emit_text(f.name);
    emit_text(" expected ");
    emit_hex(f.expected);
    emit_text(" got ");
    emit_hex(f.got);
    end_line();
    return;
  }
  check_pass("efi_pe_block");
}

}  // namespace

const efi_handoff_facts& efi_handoff(const boot_parameter_block& block) {
  if (facts_known) return facts;
  // Set before the tag is looked at, so that a block without an EFI tag is also settled once.
  // Later calls return the stored facts whatever block they pass.
  facts_known = true;
  const efi_loader_record& record = block.efi_loader;
  if (record.loader_tag != efi_loader_tag_64 && record.loader_tag != efi_loader_tag_32) return facts;
  facts.firmware_32 = record.loader_tag == efi_loader_tag_32;
  uint64_t system_table = join_halves(record.system_table_low, record.system_table_high);
  // The tag chooses the word size of the system table's layout; the wrong one would misplace its
  // pointer fields.
  if (facts.firmware_32) {
    find_tables<uint32_t>(system_table);
  } else {
    find_tables<uint64_t>(system_table);
  }
  return facts;
}

uint64_t efi_configuration_table(const boot_parameter_block& block, const efi_guid& guid) {
  const efi_handoff_facts& f = efi_handoff(block);
  if (f.system_table == 0) return 0;
  if (f.firmware_32) return configuration_table(*system_table_at<uint32_t>(f.system_table), guid);
  return configuration_table(*system_table_at<uint64_t>(f.system_table), guid);
}

block_map_view block_memory_map(const boot_parameter_block& block) {
  block_map_view map{block.memory_map_table, block.memory_map_count, nullptr, 0};
  // Only a full table can be continued, so with fewer than 128 entries boot_data_list is not
  // walked.
  if (block.memory_map_count < memory_map_table_capacity) return map;
  // A count above 128 is cut so that indexing stays inside the table; check_overflow compares the
  // uncut count from the block.
  map.table_count = memory_map_table_capacity;
  uint64_t address = block.header_copy.boot_data_list;
  for (unsigned n = 0; n < node_walk_limit && address != 0; ++n) {
    const auto* node = reinterpret_cast<const boot_data_node*>(physical(address, sizeof(boot_data_node)));
    if (node == nullptr) break;
    if (node->node_type == node_memory_map_overflow) {
      // The payload's length is known only once the node's header has been read, so the range is
      // requested a second time with the payload included.
      if (physical(address, sizeof(boot_data_node) + node->node_payload_bytes) == nullptr) break;
      map.overflow = reinterpret_cast<const memory_map_entry*>(node->node_payload);
      map.overflow_count = node->node_payload_bytes / sizeof(memory_map_entry);
      break;
    }
    address = node->next_node;
  }
  return map;
}

void report_efi_handoff(const boot_parameter_block& block) {
  const efi_handoff_facts& f = efi_handoff(block);
  // The first three lines come out on every road; the next ones need a valid system table, and the
  // map lines a hand-off by the stub.
  info_text("handoff_road", f.stub_road() ? "efi_stub" : "boot_protocol");
  info_hex("e801_memory_kib", block.e801_memory_kib);
  info_hex("secure_boot_finding", block.secure_boot_finding);
  if (f.system_table == 0) return;
  info_hex("efi_system_table", f.system_table);
  info_hex("efi_acpi_rsdp", f.acpi_rsdp);
  info_text("efi_acpi_rsdp_table", f.acpi_rsdp_table != nullptr ? f.acpi_rsdp_table : "none");
  if (!f.stub_road()) return;
  info_hex("efi_exit_map_table", f.exit_map);
  efi_descriptor_list descriptors = recorded_descriptors(block.efi_loader);
  info_decimal("efi_map_descriptors", descriptors.count);
  block_map_view map = block_memory_map(block);
  info_decimal("efi_map_entries", map.size());
  info_decimal("efi_overflow_entries", map.overflow_count);
}

void check_efi_handoff(const boot_parameter_block& block) {
  const efi_handoff_facts& f = efi_handoff(block);
  if (!f.stub_road()) return;
  const efi_loader_record& record = block.efi_loader;
  if (f.firmware_32) check_record_halves(record);
  check_exit_map_record(record, f.exit_map);
  efi_descriptor_list descriptors = recorded_descriptors(record);
  check_exit_map_memory(descriptors, f.exit_map);

  uint64_t line = command_line_address(block);
  // Without a command line soft reservation is honoured, and the null test keeps the length from
  // being taken of address 0.
  bool honour = line == 0 || honours_soft_reserved(reinterpret_cast<const char*>(line), command_line_length(line));
  // The count may exceed expected_capacity: check_overflow needs only the count, and
  // check_conversion then refuses to compare.
  uint64_t expected = convert_efi_map(descriptors, honour, expected_entries, expected_capacity);
  block_map_view map = block_memory_map(block);
  check_kinds(map);
  check_merged(map);
  check_overflow(block, map, expected);
  check_conversion(map, expected);
  check_equal("efi_e801_memory_kib", block.e801_memory_kib, e801_from_stub);
  if (f.firmware_32) {
    // The end is exclusive, so an image ending exactly at 4 GiB passes: base 0xff000000 with span
    // 0x1000000 sums to 0x100000000.
    if (placement.physical_base + placement.image_span <= four_gib) {
      check_pass("efi32_placement_below_4g");
    } else {
      check_fail_begin("efi32_placement_below_4g");
      emit_hex(placement.physical_base);
      end_line();
    }
  }
  // A block with the header magic holds a copied image header, whose bytes would fail the scan for
  // a zeroed page; the magic itself is not among the written ranges.
  if (block.header_copy.header_magic != header_magic_hdrs) check_pe_block(block);
}
