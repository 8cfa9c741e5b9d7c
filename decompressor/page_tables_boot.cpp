// The identity map of the relocated image: built once at start, extended by
// the page-fault handler on first touch.
#include "arch/machine.h"
#include "coco/sev_cbit_checks.h"
#include "coco/sev_features.h"
#include "coco/sev_ghcb.h"
#include "decompressor/boot_idt.h"
#include "decompressor/cmdline.h"
#include "decompressor/console.h"
#include "decompressor/page_tables.h"
#include "image/boot_data_node.h"
#include "lib/boot_data_walk.h"

#include "lib/string_routines.h"

// Placed by the image's linker script.
extern "C" uint8_t _head[], table_pool_area[], top_table_page[];

namespace {

constexpr uint64_t pool_area_bytes = uint64_t{table_pool_pages} * page_size;
constexpr uint64_t kept_pool_offset = uint64_t{early_table_pages} * page_size;
constexpr uint64_t block_bytes_mapped = 0x1000;
constexpr uint64_t command_line_bytes_mapped = 0x800;

// Page-fault error-code bits that no mapping can cure: protection violation
// on a present page, user access, reserved bit set.
constexpr uint64_t unexpected_fault_bits = 0xd;

uint64_t address_of(const void* p) { return reinterpret_cast<uint64_t>(p); }

uint64_t cr3_table() { return machine_read_cr3() & entry_address_mask & ~(page_size - 1); }

// Whether mapping the 2 MiB block at b into ident_top_table writes an entry
// that the processor will use when it retries the access. It does not when
// the block ends at the top of the address space (the widened range is
// empty), when b is no physical address, when the tables in CR3 are not
// ident_top_table (a fault before they are loaded), or when the block's
// entries already exist, so that the fault came from below them.
bool mapping_cures_fault(uint64_t b) {
  if (b + block_size == 0) return false;
  if (b & ~entry_address_mask) return false;
  if (!ident_top_table || cr3_table() != ident_top_table) return false;

  uint64_t* top = reinterpret_cast<uint64_t*>(ident_top_table);
  uint64_t entry = top[(b >> top_level_shift) % entries_per_table];
  if (five_level_paging) {
    if (!(entry & entry_present)) return true;
    entry = entry_table(entry)[(b >> 39) & (level4_entry_count - 1)];
  }
  if (!(entry & entry_present)) return true;
  entry = entry_table(entry)[(b >> 30) % entries_per_table];
  if (entry & entry_large_page) return false;
  if (!(entry & entry_present)) return true;
  entry = entry_table(entry)[(b >> 21) % entries_per_table];
  return !(entry & level2_in_use_bits);
}

}  // namespace

extern "C" {

void construct_boot_page_tables(boot_parameter_block* block) {
  uint64_t mask = memory_encryption_mask;
  boot_map_params.alloc_page = table_pool_alloc;
  boot_map_params.alloc_context = &table_page_pool;
  table_page_pool.pool_used = 0;
  boot_map_params.table_flags = table_flag_bits | mask;
  boot_map_params.leaf_flags = leaf_flag_bits | mask;
  entry_address_mask &= ~mask;

  ident_top_table = cr3_table();
  uint64_t* top = reinterpret_cast<uint64_t*>(ident_top_table);
  uint64_t* level4 = five_level_paging ? entry_table(top[0]) : top;
  if (address_of(level4) == address_of(table_pool_area)) {
    // The 32-bit entry's tables: keep them and their 0-4 GiB mapping.
    table_page_pool.pool_base = address_of(table_pool_area) + kept_pool_offset;
    table_page_pool.pool_bytes = pool_area_bytes - kept_pool_offset;
    BOOTLIB_NAME(memset)(reinterpret_cast<void*>(table_page_pool.pool_base), 0, table_page_pool.pool_bytes);
  } else {
    table_page_pool.pool_base = address_of(table_pool_area);
    table_page_pool.pool_bytes = pool_area_bytes;
    BOOTLIB_NAME(memset)(table_pool_area, 0, pool_area_bytes);
    ident_top_table = table_pool_alloc(&table_page_pool);
  }

  map_identity_range(address_of(_head), address_of(top_table_page) + page_size);
  active_boot_block = block;
  map_identity_range(address_of(block), address_of(block) + block_bytes_mapped);
  uint64_t command_line = cmdline_from_boot_block();
  map_identity_range(command_line, command_line + command_line_bytes_mapped);
  boot_data_walk walk = boot_data_walk_start(block, walker_identity_map);
  while (const boot_data_node* node = boot_data_walk_next(&walk)) {
    uint64_t n = reinterpret_cast<uint64_t>(node);
    map_identity_range(n, n + sizeof(boot_data_node) + node->node_payload_bytes);
  }

  map_blob_then_cbit_roundtrip(ident_top_table);
  machine_write_cr3(ident_top_table);
  stop_on_unsupported_features();
}

void page_fault_map_on_demand(trap_frame* frame, uint64_t error_code) {
  uint64_t address = machine_read_cr2();
  bool on_ghcb_page = is_ghcb_page(address);
  uint64_t b = address & ~(block_size - 1);
  if (error_code & unexpected_fault_bits) report_page_fault("Unexpected page-fault:", error_code, b, frame->rip);
  if (on_ghcb_page) report_page_fault("Page-fault on GHCB page:", error_code, b, frame->rip);
  // Returning without a new mapping would only fault again, for ever.
  if (!mapping_cures_fault(b)) report_page_fault("Unexpected page-fault:", error_code, b, frame->rip);
  map_identity_range(b, b + block_size);
}

void report_page_fault(const char* message, uint64_t error_code, uint64_t address, uint64_t rip) {
  console_emit_text(message);
  console_emit_text("\nError Code: ");
  console_emit_hex64(error_code);
  console_emit_text("\nCR2: 0x");
  console_emit_hex64(address);
  console_emit_text("\nRIP relative to _head: 0x");
  console_emit_hex64(rip - address_of(_head));
  console_emit_text("\n");
  fatal_halt("Stopping.\n");
}

}  // extern "C"
