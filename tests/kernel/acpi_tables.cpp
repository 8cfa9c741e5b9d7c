/*
 * Checks the ACPI root pointer and follows it through the root table to the SRAT, gathering the
 * memory ranges flagged hot-pluggable. Every address passes physical_window before it is used as a
 * pointer of the same value. Both public functions rely on the same root-pointer validation, but
 * only the check reports why it failed; the range search just returns an empty result.
 */
#include "acpi_tables.h"

#include "memory_routines.h"
#include "page_tables.h"
#include "report.h"

namespace {

constexpr uint64_t rsdp_v1_bytes = 20;
constexpr uint64_t rsdp_v2_bytes = 36;
constexpr uint64_t table_header_bytes = 36;
constexpr uint64_t srat_subtables_offset = 48;
constexpr uint8_t srat_memory_affinity = 1;
constexpr uint64_t memory_affinity_bytes = 40;
constexpr uint32_t memory_affinity_hot_pluggable = 1u << 1;

// Tables are read in place; the bytes can lie anywhere, so no alignment is
// assumed.
uint64_t read_le(const uint8_t* bytes, unsigned width) {
  uint64_t value = 0;
  // Starts at the highest byte: 34 12 with width 2 gives 0x12, then 0x1234.
  for (unsigned i = width; i-- != 0;) value = (value << 8) | bytes[i];
  return value;
}

uint8_t byte_sum(const uint8_t* bytes, uint64_t length) {
  uint8_t sum = 0;
  // The sum wraps modulo 256; a valid structure's bytes, checksum included, add up to 0.
  for (uint64_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum;
}

const uint8_t* physical_bytes(uint64_t address, uint64_t length) {
  if (address == 0 || !physical_window(address, length)) return nullptr;
  return reinterpret_cast<const uint8_t*>(address);
}

// A table with its header's length, or null when it cannot be read whole.
const uint8_t* acpi_table(uint64_t address, uint64_t* length) {
  // The header has to be readable first because it holds the length that the second window request
  // needs.
  const uint8_t* header = physical_bytes(address, table_header_bytes);
  if (header == nullptr) return nullptr;
  *length = read_le(header + 4, 4);
  if (*length < table_header_bytes) return nullptr;
  return physical_bytes(address, *length);
}

// Null when the structure at rsdp is not a valid root pointer; *problem
// then says why.
const uint8_t* valid_rsdp(uint64_t rsdp, const char** problem) {
  const uint8_t* p = physical_bytes(rsdp, rsdp_v2_bytes);
  if (p == nullptr) {
    *problem = rsdp == 0 ? "no root pointer stored" : "unreadable at";
    return nullptr;
  }
  if (memcmp(p, "RSD PTR ", 8) != 0) {
    *problem = "no \"RSD PTR \" signature at";
  } else if (byte_sum(p, rsdp_v1_bytes) != 0) {
    *problem = "checksum of the first 20 bytes wrong at";
  } else if (p[15] >= 2 && byte_sum(p, rsdp_v2_bytes) != 0) {
    *problem = "extended checksum wrong at";
  } else {
    return p;
  }
  return nullptr;
}

}  // namespace

bool check_acpi_rsdp(uint64_t rsdp) {
  const char* problem = nullptr;
  const uint8_t* p = valid_rsdp(rsdp, &problem);
  if (p == nullptr) {
    check_fail_begin("acpi_rsdp");
    emit_text(problem);
    // The message for a zero pointer is complete in itself; the others end in "at" and need the
    // address.
    if (rsdp != 0) {
      emit_char(' ');
      emit_hex(rsdp);
    }
    end_line();
    return false;
  }
  info_hex("acpi_rsdp_revision", p[15]);
  check_pass("acpi_rsdp");
  return true;
}

hotplug_ranges srat_hotplug_ranges(uint64_t rsdp) {
  hotplug_ranges found{};
  const char* problem;
  const uint8_t* p = valid_rsdp(rsdp, &problem);
  if (p == nullptr) return found;
  // The 64-bit root address is read only from revision 2 on; when it is zero, the 32-bit table
  // with 4-byte entries is used.
  uint64_t xsdt = p[15] >= 2 ? read_le(p + 24, 8) : 0;
  uint64_t root_address = xsdt != 0 ? xsdt : read_le(p + 16, 4);
  unsigned entry_bytes = xsdt != 0 ? 8 : 4;

  uint64_t root_length;
  const uint8_t* root = acpi_table(root_address, &root_length);
  if (root == nullptr) return found;
  // acpi_table guarantees at least 36 bytes, so this cannot wrap; a length of 52 with 8-byte
  // entries gives 2.
  uint64_t entries = (root_length - table_header_bytes) / entry_bytes;
  for (uint64_t i = 0; i < entries; ++i) {
    uint64_t address = read_le(root + table_header_bytes + i * entry_bytes, entry_bytes);
    uint64_t length;
    const uint8_t* table = acpi_table(address, &length);
    if (table == nullptr || memcmp(table, "SRAT", 4) != 0) continue;
    // Two bytes must remain, for the type and length read below.
    for (uint64_t offset = srat_subtables_offset; offset + 2 <= length;) {
      const uint8_t* sub = table + offset;
      uint8_t type = sub[0];
      uint8_t sub_length = sub[1];
      // A zero length would never advance the offset.
      if (sub_length == 0) break;
      if (type == srat_memory_affinity && sub_length >= memory_affinity_bytes &&
          offset + memory_affinity_bytes <= length &&
          (read_le(sub + 28, 4) & memory_affinity_hot_pluggable) != 0) {
        // Once the array is full the walk goes on, but further ranges only set the flag.
        if (found.count < hotplug_range_capacity)
          found.ranges[found.count++] = {read_le(sub + 8, 8), read_le(sub + 16, 8)};
        else
          found.more = true;
      }
      offset += sub_length;
    }
    // Only the first SRAT is used.
    break;
  }
  return found;
}
