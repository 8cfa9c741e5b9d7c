// The early interrupt table's entry stubs on the host. The stubs themselves
// are image-only assembly (tested on their own); here each is an address
// that the gates name, and the simulated processor enters it by calling the
// handler that the stub calls in the image, with the frame the stub builds.
#include "coco/sev_vc_handlers.h"
#include "decompressor/boot_idt.h"
#include "decompressor/page_tables.h"
#include "simulated_machine.h"

extern "C" {
// Never called: the processor, not code, enters a stub.
void page_fault_entry_stub() { throw machine_fault("page-fault entry stub called like a function"); }
void nmi_entry_stub() { throw machine_fault("NMI entry stub called like a function"); }
void vc_entry_stub_early() { throw machine_fault("#VC entry stub called like a function"); }
void vc_entry_stub_ghcb() { throw machine_fault("#VC entry stub called like a function"); }
}

namespace {
uint64_t address_of(void (*stub)()) { return reinterpret_cast<uint64_t>(stub); }

[[maybe_unused]] const bool registered = [] {
  register_exception_entry(address_of(page_fault_entry_stub), page_fault_map_on_demand);
  register_exception_entry(address_of(nmi_entry_stub), early_nmi_handler);
  register_exception_entry(address_of(vc_entry_stub_early), vc_cpuid_msr_protocol);
  register_exception_entry(address_of(vc_entry_stub_ghcb), vc_emulate_with_ghcb);
  return true;
}();
}  // namespace
