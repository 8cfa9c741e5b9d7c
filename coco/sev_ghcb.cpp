#include "coco/sev_ghcb.h"

#include "arch/cpu_identity.h"
#include "arch/machine.h"
#include "decompressor/console.h"
#include "decompressor/page_tables.h"

namespace {
constexpr uint64_t ghcb_msr_terminate_request = 0x100;
}  // namespace

extern "C" {

alignas(4096) uint8_t decompressor_ghcb_page[4096];
uint8_t* ghcb_page_pointer;

void ghcb_msr_terminate(uint32_t set, uint32_t reason) {
  machine_write_msr(ghcb_msr, ghcb_msr_terminate_request | (uint64_t{set} << 12) | (uint64_t{reason} << 16));
  machine_vmgexit();
  machine_halt_forever();
}

bool is_ghcb_page(uint64_t address) {
  return (address & ~uint64_t{0xfff}) == reinterpret_cast<uint64_t>(decompressor_ghcb_page);
}

void ghcb_boot_page_release() {
  if (!ghcb_page_pointer) return;
  if (!test_cpu_feature_bit(cpu_feature_rdrand))
    fatal_halt("RDRAND instruction not supported - no trusted source of randomness available\n");
  ghcb_page_pointer = nullptr;
  uint64_t page = reinterpret_cast<uint64_t>(decompressor_ghcb_page);
  if (mapping_add_cbit(page)) fatal_halt("Can't map GHCB page encrypted");
  if (mapping_remove_present(page)) fatal_halt("Can't unmap GHCB page");
}

}  // extern "C"
