#include "decompressor/acpi.h"

#include "decompressor/cmdline.h"
#include "decompressor/console.h"
#include "decompressor/efi_tables.h"
#include "lib/boot_globals.h"
#include "lib/string_routines.h"

namespace {

// The ACPI structures as read, in their published layouts.
struct __attribute__((packed)) acpi_rsdp {
  char signature[8];  // "RSD PTR "
  uint8_t checksum;   // over the first 20 bytes
  char oem_id[6];
  uint8_t revision;
  uint32_t rsdt_address;
  uint32_t length;
  uint64_t xsdt_address;
  uint8_t extended_checksum;  // over the first 36 bytes
  uint8_t reserved[3];
};
RECORD_FIELD_AT(acpi_rsdp, revision, 15);
RECORD_FIELD_AT(acpi_rsdp, rsdt_address, 16);
RECORD_FIELD_AT(acpi_rsdp, length, 20);
RECORD_FIELD_AT(acpi_rsdp, xsdt_address, 24);
RECORD_SIZE_IS(acpi_rsdp, 36);

constexpr uint32_t rsdp_v1_bytes = 20;
constexpr uint32_t rsdp_v2_bytes = 36;

struct __attribute__((packed)) acpi_table_header {
  char signature[4];
  uint32_t length;
  uint8_t revision;
  uint8_t checksum;
  char oem_id[6];
  char oem_table_id[8];
  uint32_t oem_revision;
  uint32_t creator_id;
  uint32_t creator_revision;
};
RECORD_FIELD_AT(acpi_table_header, length, 4);
RECORD_SIZE_IS(acpi_table_header, 36);

// The SRAT's own header adds 12 bytes to the common one.
constexpr uint32_t srat_subtables_offset = 48;

struct __attribute__((packed)) srat_subtable_header {
  uint8_t type;
  uint8_t length;
};

struct __attribute__((packed)) srat_memory_affinity {
  uint8_t type;
  uint8_t length;
  uint32_t proximity_domain;
  uint16_t reserved_06;
  uint64_t base_address;
  uint64_t range_length;
  uint32_t reserved_18;
  uint32_t flags;
};
RECORD_FIELD_AT(srat_memory_affinity, base_address, 8);
RECORD_FIELD_AT(srat_memory_affinity, range_length, 16);
RECORD_FIELD_AT(srat_memory_affinity, flags, 28);
// What is read of the entry ends here; the entry itself is 40 bytes.
RECORD_SIZE_IS(srat_memory_affinity, 32);

constexpr uint8_t srat_memory_affinity_type = 1;
constexpr uint32_t srat_hot_pluggable = 1u << 1;

constexpr efi_guid acpi_20_table_guid = make_efi_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc220080c73c8881);
constexpr efi_guid acpi_10_table_guid = make_efi_guid(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a160090273fc14d);

constexpr uint64_t ebda_segment_pointer = 0x40e;
constexpr uint32_t ebda_search_bytes = 0x400;
constexpr uint64_t bios_rom_start = 0xe0000;
constexpr uint64_t bios_rom_end = 0x100000;

#ifdef BOOTIMAGE_HOST
// Host programs that never simulate the first megabyte see a blank one
// instead of faulting at address 0x40e.
uint8_t blank_first_megabyte[bios_rom_end];
#endif

const uint8_t* bios_area(uint64_t physical) {
  uint64_t base = bios_area_base;
#ifdef BOOTIMAGE_HOST
  if (!base) base = reinterpret_cast<uint64_t>(blank_first_megabyte);
#endif
  return reinterpret_cast<const uint8_t*>(base + physical);
}

uint8_t byte_sum(const uint8_t* p, uint32_t n) {
  uint8_t sum = 0;
  for (uint32_t i = 0; i < n; i++) sum = static_cast<uint8_t>(sum + p[i]);
  return sum;
}

bool valid_rsdp(const uint8_t* p) {
  const acpi_rsdp* rsdp = reinterpret_cast<const acpi_rsdp*>(p);
  if (compare_bytes(rsdp->signature, "RSD PTR ", 8) != 0) return false;
  if (byte_sum(p, rsdp_v1_bytes) != 0) return false;
  return rsdp->revision <= 1 || byte_sum(p, rsdp_v2_bytes) == 0;
}

// Physical address of the first valid RSDP at a 16-byte step in
// [start, end); 0 when there is none.
uint64_t search_bios_range(uint64_t start, uint64_t end) {
  for (uint64_t candidate = start; candidate < end; candidate += 16)
    if (valid_rsdp(bios_area(candidate))) return candidate;
  return 0;
}

uint64_t search_bios_areas() {
  uint16_t segment;
  BOOTLIB_NAME(memmove)(&segment, bios_area(ebda_segment_pointer), sizeof segment);
  if (segment > 0x40) {
    uint64_t ebda = static_cast<uint64_t>(segment) << 4;
    if (uint64_t found = search_bios_range(ebda, ebda + ebda_search_bytes)) return found;
  }
  return search_bios_range(bios_rom_start, bios_rom_end);
}

uint64_t rsdp_from_efi_tables(const boot_parameter_block* block) {
  if (!system_table_from_boot_block(block))
    fatal_halt("EFI support advertised, but unable to locate system table.");
  uint64_t tables = 0;
  uint32_t count = 0;
  if (config_tables_from_boot_block(block, &tables, &count) != 0 || !tables)
    fatal_halt("EFI config table not found.");
  if (uint64_t rsdp = vendor_table_by_guid(block, tables, count, acpi_20_table_guid)) return rsdp;
  return vendor_table_by_guid(block, tables, count, acpi_10_table_guid);
}

// True when "acpi=" has exactly the value word.
bool acpi_option_is(const char* word, int length) {
  char value[10] = {};
  return cmdline_option_value("acpi", value, sizeof value) == length &&
         BOOTLIB_NAME(strncmp)(value, word, length) == 0;
}

// The RSDP named by "acpi_rsdp="; 0 when none usable is given.
uint64_t rsdp_from_command_line() {
  char value[19] = {};
  int length = cmdline_option_value("acpi_rsdp", value, sizeof value);
  if (length < 0) return 0;
  if (length > static_cast<int>(sizeof value) - 1) {
    print_warning("acpi_rsdp= value too long; ignoring");
    return 0;
  }
  uint64_t rsdp = 0;
  if (parse_u64_strict(value, 16, &rsdp) != 0) return 0;
  return rsdp;
}

// Address of the first table the root table names whose signature is
// "SRAT"; 0 when there is none or the root table is too short.
uint64_t find_srat(const acpi_rsdp* rsdp) {
  uint64_t root;
  uint32_t entry_size;
  // A revision-1 RSDP is 20 bytes long: it has no XSDT field to read.
  if (!acpi_option_is("rsdt", 4) && rsdp->revision > 1 && rsdp->xsdt_address) {
    root = rsdp->xsdt_address;
    entry_size = 8;
  } else {
    root = rsdp->rsdt_address;
    entry_size = 4;
  }
  if (!root) return 0;
  const acpi_table_header* header = reinterpret_cast<const acpi_table_header*>(root);
  if (header->length < sizeof(acpi_table_header) + entry_size) return 0;
  uint32_t entries = (header->length - sizeof(acpi_table_header)) / entry_size;
  for (uint32_t i = 0; i < entries; i++) {
    uint64_t table = 0;
    BOOTLIB_NAME(memmove)(&table, reinterpret_cast<const uint8_t*>(root) + sizeof(acpi_table_header) + i * entry_size,
                          entry_size);
    if (table && compare_bytes(reinterpret_cast<const char*>(table), "SRAT", 4) == 0) return table;
  }
  return 0;
}

}  // namespace

extern "C" {
immovable_range immovable_ranges[immovable_range_capacity];
int32_t immovable_count;
uint64_t bios_area_base;

uint64_t rsdp_search() {
  // A loader's pointer is passed on as it stands, valid or not.
  if (active_boot_block->acpi_root_pointer) return active_boot_block->acpi_root_pointer;
  if (efi_loader_kind(active_boot_block) != efi_loader_none)
    if (uint64_t rsdp = rsdp_from_efi_tables(active_boot_block)) return rsdp;
  return search_bios_areas();
}

int srat_immovable_ranges() {
  if (acpi_option_is("off", 3)) return 0;
  uint64_t rsdp = rsdp_from_command_line();
  if (!rsdp) rsdp = active_boot_block->acpi_root_pointer;
  if (!rsdp) return 0;
  uint64_t srat = find_srat(reinterpret_cast<const acpi_rsdp*>(rsdp));
  if (!srat) return 0;

  uint64_t end = srat + reinterpret_cast<const acpi_table_header*>(srat)->length;
  int n = 0;
  for (uint64_t sub = srat + srat_subtables_offset; sub + sizeof(srat_subtable_header) < end;) {
    const srat_subtable_header* header = reinterpret_cast<const srat_subtable_header*>(sub);
    // A zero length would never advance: the table is broken, trust none of it.
    if (header->length == 0) return 0;
    if (header->type == srat_memory_affinity_type) {
      const srat_memory_affinity* memory = reinterpret_cast<const srat_memory_affinity*>(sub);
      // An entry too short for its fields, or running past the table, is
      // not read at all.
      bool readable = header->length >= sizeof(srat_memory_affinity) && sub + header->length <= end;
      if (readable && !(memory->flags & srat_hot_pluggable) && memory->range_length) {
        immovable_ranges[n] = {memory->base_address, memory->range_length};
        n++;
      }
      // Too many ranges to honour: better no restriction than a partial one.
      if (n == immovable_range_capacity) return 0;
    }
    sub += header->length;
  }
  return n;
}
}
