/*
 * Brings the page-table and confidential-guest globals to a known start, prepares memory the
 * simulated hypervisor accepts, and turns the way a call ends into a value a test can compare. The
 * reset comes first, since the other helpers write state it would wipe. The table builder takes
 * the C-bit position from the simulated machine, so the SEV guest has to be simulated before it
 * runs.
 */
#include "coco_guest_support.h"

#include <cstring>

#include "arch/cpu_identity.h"
#include "coco/sev_ghcb.h"
#include "coco/sev_guest_state.h"
#include "coco/snp_cpuid_table.h"
#include "console_capture.h"
#include "decompressor/page_tables.h"
#include "lib/diagnostics.h"

void reset_guest() {
  reset_boot_state(four_level_paging);
  negotiated_ghcb_version = 0;
  guest_vmpl = 0;
  svsm_calling_area = svsm_calling_area_address = 0;
  std::memset(&cpuid_page_copy, 0, sizeof(cpuid_page_copy));
  snp_cpuid_std_max = snp_cpuid_hyp_max = snp_cpuid_ext_max = 0;
  cpu_identity_record = {};
  std::memset(decompressor_ghcb_page, 0, sizeof(decompressor_ghcb_page));
}

uint8_t* shared_ghcb(host_pages& pages) {
  uint64_t address = pages.address(0);
  // Neither assigned nor validated: the state of a page shared with the hypervisor.
  machine().sev.page(address) = {false, false};
  machine().sev.registered_ghcb_frame = address >> 12;
  return reinterpret_cast<uint8_t*>(address);
}

void build_tables_for_boot_ghcb(host_pages& loader_tables, host_pages& block) {
  five_level_paging = 1;
  top_level_shift = 48;
  level4_entry_count = 512;
  memory_encryption_mask = uint64_t{1} << machine().sev.cbit_position;
  machine().cr3 = loader_tables.address();
  machine().rdrand_values = {0x1122334455667788};  // the C-bit round trip
  construct_boot_page_tables(reinterpret_cast<boot_parameter_block*>(block.page(0)));
  uint64_t ghcb = address_of(decompressor_ghcb_page);
  map_identity_range(ghcb, ghcb + 4096);
}

std::vector<termination> terminations_of(const std::function<void()>& call) {
  // A call that returns fails the test here but does not end it, so the caller still gets the
  // recorded list to compare.
  EXPECT_THROW(call(), machine_halted);
  return machine().sev.terminations;
}

std::string fatal_message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const fatal_stop& stop) {
    return stop.message;
  }
  return "";
}

// The console stand-in has no hook table of its own.
extern "C" {
port_io_hook_table port_io_hooks;
}
