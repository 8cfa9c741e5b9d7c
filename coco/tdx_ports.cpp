#include "coco/tdx_ports.h"

#include "arch/cpu_identity.h"
#include "arch/machine.h"

namespace {
constexpr uint32_t tdx_identity_leaf = 0x21;
// "IntelTDX    " as EBX, EDX, ECX.
constexpr uint32_t tdx_vendor_ebx = 0x65746e49;  // "Inte"
constexpr uint32_t tdx_vendor_edx = 0x5844546c;  // "lTDX"
constexpr uint32_t tdx_vendor_ecx = 0x20202020;  // "    "

bool cpuid_reports_tdx() {
  uint32_t eax, ebx, ecx, edx;
  cpuid_subleaf(tdx_identity_leaf, 0, &eax, &ebx, &ecx, &edx);
  return ebx == tdx_vendor_ebx && edx == tdx_vendor_edx && ecx == tdx_vendor_ecx;
}

}  // namespace

extern "C" void hook_ports_if_tdx() {
  if (cpuid_reports_tdx()) machine_halt_forever();
}
