#include "coco/sev_cbit_checks.h"

#include "arch/machine.h"
#include "coco/cc_blob.h"
#include "coco/sev_guest_state.h"
#include "coco/sev_status.h"
#include "decompressor/page_tables.h"
#include "lib/boot_globals.h"

namespace {

constexpr uint64_t cr4_global_pages = 0x80;

uint64_t random_u64() {
  uint64_t value;
  while (!machine_rdrand64(&value)) {
  }
  return value;
}

}  // namespace

extern "C" {

SURVIVES_RELOCATION uint64_t cbit_probe_word;

uint64_t cbit_roundtrip_check(uint64_t top) {
  if (!memory_encryption_mask || !guest_encryption_status) return top;
  uint64_t cr4 = machine_read_cr4();
  machine_write_cr4(cr4 & ~cr4_global_pages);
  uint64_t value = random_u64();
  volatile uint64_t* probe = &cbit_probe_word;
  *probe = value;
  uint64_t cr3 = machine_read_cr3();
  machine_write_cr3(top);
  bool same = *probe == value;
  machine_write_cr3(cr3);
  machine_write_cr4(cr4);
  if (!same) machine_halt_forever();
  return top;
}

uint64_t map_blob_then_cbit_roundtrip(uint64_t top) {
  // The start-up's own record of the blob, not the block's 32-bit copy. At
  // VMPL0 there may be none, and then nothing is read (not address 0).
  if ((guest_encryption_status & sev_status_snp) && cc_blob_address) {
    map_identity_range(cc_blob_address, cc_blob_address + sizeof(cc_blob));
    const auto* blob = reinterpret_cast<const cc_blob*>(cc_blob_address);
    map_identity_range(blob->cpuid_page_address, blob->cpuid_page_address + blob->cpuid_page_length);
  }
  return cbit_roundtrip_check(top);
}

}  // extern "C"
