/*
 * Accepts memory ranges on a confidential guest and finds the loader's table of unaccepted units.
 * A range goes to TDX if the cached CPUID probe says so, else to SEV-SNP page validation, and ends
 * in fatal_halt when neither applies. The table search goes from the boot block through the EFI
 * configuration tables, and the address is published only after its version matches.
 */
#include "coco/accept_memory.h"

#include "arch/cpu_identity.h"
#include "coco/sev_page_state.h"
#include "coco/sev_startup.h"
#include "coco/tdx_ports.h"
#include "decompressor/efi_tables.h"
#include "lib/boot_globals.h"
#include "lib/diagnostics.h"
#include "lib/string_routines.h"

extern "C" {
uint8_t tdx_probe_done;
uint8_t tdx_guest_cached;
}

namespace {

constexpr efi_guid acceptance_bitmap_guid = make_efi_guid(0xd5d1de3c, 0x105c, 0x44f9, 0x9ea9bcef98120031ull);
constexpr uint32_t known_bitmap_version = 1;
constexpr uint32_t tdx_identity_leaf = 0x21;

bool tdx_guest() {
  if (!tdx_probe_done) {
    uint32_t eax, vendor[3];
    // The vendor text runs EBX, EDX, ECX, so ECX is stored in vendor[2] and EDX in vendor[1] to
    // make it contiguous.
    cpuid_subleaf(tdx_identity_leaf, 0, &eax, &vendor[0], &vendor[2], &vendor[1]);
    tdx_guest_cached = compare_bytes(vendor, "IntelTDX    ", sizeof vendor) == 0;
    // Set last, so a set flag means the cached answer is already there.
    tdx_probe_done = 1;
  }
  return tdx_guest_cached;
}

}  // namespace

extern "C" {

void accept_range_on_platform(uint64_t start, uint64_t end) {
  if (tdx_guest()) {
    if (!tdx_accept_by_largest_pages(start, end)) fatal_printf("TDX: Failed to accept memory\n");
    return;
  }
  if (snp_probe_cached()) {
    make_range_private(start, end);
    return;
  }
  fatal_halt("Cannot accept memory: unknown platform\n");
}

bool find_acceptance_bitmap() {
  if (efi_loader_kind(active_boot_block) == efi_loader_none) return false;
  uint64_t tables;
  uint32_t count;
  if (config_tables_from_boot_block(active_boot_block, &tables, &count) != 0) {
    print_warning("EFI config table not found.");
    return false;
  }
  const uint64_t table = vendor_table_by_guid(active_boot_block, tables, count, acceptance_bitmap_guid);
  if (!table) return false;
  if (*reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(table)) != known_bitmap_version)
    fatal_halt("Unknown version of unaccepted memory table\n");
  acceptance_bitmap_address = table;
  return true;
}

}  // extern "C"
