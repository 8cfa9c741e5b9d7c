#include "coco/sev_cbit_checks.h"

#include "arch/machine.h"
#include "coco/sev_status.h"
#include "decompressor/page_tables.h"
#include "image/record_layout.h"
#include "lib/boot_globals.h"

namespace {

// The fields of the confidential-computing blob read here.
struct __attribute__((packed)) cc_blob {
  uint32_t blob_magic;
  uint8_t unread_04[4];
  uint64_t secrets_page_address;
  uint32_t secrets_page_length;
  uint8_t unread_14[4];
  uint64_t cpuid_page_address;
  uint32_t cpuid_page_length;
  uint8_t unread_24[4];
};
RECORD_FIELD_AT(cc_blob, cpuid_page_address, 0x18);
RECORD_FIELD_AT(cc_blob, cpuid_page_length, 0x20);
RECORD_SIZE_IS(cc_blob, 40);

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
  // Without a published blob (allowed at VMPL0) there is nothing to map.
  if ((guest_encryption_status & sev_status_snp) && active_boot_block->cc_blob_handoff) {
    uint64_t address = active_boot_block->cc_blob_handoff;
    map_identity_range(address, address + sizeof(cc_blob));
    const auto* blob = reinterpret_cast<const cc_blob*>(address);
    map_identity_range(blob->cpuid_page_address, blob->cpuid_page_address + blob->cpuid_page_length);
  }
  return cbit_roundtrip_check(top);
}

}  // extern "C"
