// Preparing the paging-level switch while boot services can still allocate.
#include "arch/machine.h"
#include "efistub/boot_services_helpers.h"
#include "efistub/memory_protection.h"
#include "efistub/paging_switch.h"
#include "lib/boot_globals.h"

namespace {

constexpr uint32_t cpuid_la57_bit = 1u << 16;  // leaf 7, subleaf 0, ECX

bool processor_has_la57() {
  if (machine_cpuid(0, 0).eax < 7) return false;
  return machine_cpuid(7, 0).ecx & cpuid_la57_bit;
}

}  // namespace

extern "C" efi_status efi_setup_5level_paging() {
  // 32-bit firmware hands over with the 4-level tables of the 32-bit entry.
  if (!native_firmware_calls || !processor_has_la57()) return EFI_SUCCESS;
  uint64_t pages;
  efi_status status = allocate_below_limit(paging_toggle_page_bytes, &pages, 0xffffffff);
  if (status) return status;
  prepare_paging_toggle_page(reinterpret_cast<uint8_t*>(pages));
  protect_code_range(pages, 0x1000);
  return EFI_SUCCESS;
}
