/*
 * Moves 4 KiB pages between private and shared in two halves: page_state_change tells the
 * hypervisor through the GHCB MSR, and snp_validate_page sets or rescinds validation, by PVALIDATE
 * at VMPL0 or else by an SVSM call. Failures end the guest, so callers have no result to check.
 * MSR exchanges here put the old MSR value back, as it may be the address of the GHCB page in use.
 */
#include "coco/sev_page_state.h"

#include "arch/cpu_identity.h"
#include "arch/machine.h"
#include "coco/sev_ghcb.h"
#include "coco/sev_guest_state.h"
#include "coco/sev_status.h"
#include "lib/boot_globals.h"
#include "lib/diagnostics.h"

namespace {

constexpr uint64_t page_state_private = 1, page_state_shared = 2;
constexpr uint64_t frame_bits = 0x000ffffffffff000ull;
constexpr uint64_t rflags_interrupts = 0x200;
constexpr uint64_t svsm_core_pvalidate = 1;  // core protocol, call 1
constexpr uint64_t svsm_incomplete = 0x80000000, svsm_busy = 0x80000007;

void page_state_change(uint64_t address, uint64_t operation) {
  uint64_t saved = machine_read_msr(ghcb_msr);
  // Making 0x5000 private sends 0x0010000000005014; the mask keeps address bits out of the
  // operation field at bit 52.
  machine_write_msr(ghcb_msr, ghcb_msr_page_state_request | (address & frame_bits) | operation << 52);
  machine_vmgexit();
  uint64_t reply = machine_read_msr(ghcb_msr);
  if ((reply & ghcb_msr_code_mask) != ghcb_msr_page_state_reply || reply >> 32) ghcb_msr_terminate(1, 1);
  machine_write_msr(ghcb_msr, saved);
}

// Both codes make the callers loop, repeating the call without refilling the request in the
// calling area.
bool svsm_asks_again(uint64_t rax) { return rax == svsm_incomplete || rax == svsm_busy; }

volatile uint8_t* call_pending() { return reinterpret_cast<volatile uint8_t*>(svsm_calling_area); }

// Makes the SVSM call and takes the pending byte back; true when the SVSM
// had taken the call.
bool svsm_pvalidate_call(uint64_t* rax) {
  *call_pending() = 1;
  *rax = machine_svsm_call(svsm_core_pvalidate, svsm_calling_area_address + 8, 0, 0, 0);
  // The SVSM clears the byte when it takes the call, so a 1 read here means it never ran. The
  // exchange also withdraws such a call in the same step.
  return __atomic_exchange_n(call_pending(), 0, __ATOMIC_SEQ_CST) == 0;
}

void svsm_validate_through_ghcb(uint8_t* ghcb) {
  for (;;) {
    // Filled in again on each round, because the previous answer has overwritten the exit
    // information.
    ghcb_clear_request(ghcb);
    ghcb_fill_exit_request(ghcb, ghcb_exit_run_vmpl, 0, 0);
    uint64_t rax;
    // Checked first: rax means nothing unless the SVSM took the call.
    if (!svsm_pvalidate_call(&rax)) ghcb_msr_terminate(1, 2);
    uint32_t result = static_cast<uint32_t>(ghcb_field(ghcb, ghcb_sw_exitinfo1));
    if (result == 1) {
      uint64_t vector, error_code;
      if (ghcb_exception_request(ghcb_field(ghcb, ghcb_sw_exitinfo2), &vector, &error_code))
        fatal_printf("SNP: Hypervisor requested exception\n");
      ghcb_msr_terminate(1, 2);
    }
    if (result != 0) ghcb_msr_terminate(1, 2);
    if (svsm_asks_again(rax)) continue;
    if (rax != 0) ghcb_msr_terminate(1, 2);
    return;
  }
}

void svsm_validate_through_msr() {
  for (;;) {
    uint64_t saved = machine_read_msr(ghcb_msr);
    machine_write_msr(ghcb_msr, ghcb_msr_run_vmpl_request);
    uint64_t rax;
    bool taken = svsm_pvalidate_call(&rax);
    uint64_t reply = machine_read_msr(ghcb_msr);
    // Restored only after the reply has been read, as both use the same MSR.
    machine_write_msr(ghcb_msr, saved);
    if (!taken) ghcb_msr_terminate(1, 2);
    if ((reply & ghcb_msr_code_mask) != ghcb_msr_run_vmpl_reply || reply >> 32) ghcb_msr_terminate(1, 2);
    if (svsm_asks_again(rax)) continue;
    if (rax != 0) ghcb_msr_terminate(1, 2);
    return;
  }
}

// The entry holds the page address with the validate flag in bit 2: 0x7000 becomes 0x7004 to
// validate and stays 0x7000 to rescind. The request starts at offset 8, clear of the pending byte
// at offset 0.
void svsm_validate(uint64_t physical_address, bool validate) {
  uint64_t rflags = machine_read_rflags();
  // Interrupts stay off for the whole call, since a handler using the calling area or the GHCB
  // meanwhile would spoil the request. They come back on only if they were on at entry.
  machine_write_rflags(rflags & ~rflags_interrupts);
  // One request: entry count 1, next entry 0, then the 4 KiB entry.
  auto* area = reinterpret_cast<volatile uint8_t*>(svsm_calling_area);
  *reinterpret_cast<volatile uint32_t*>(area + 8) = 1;
  *reinterpret_cast<volatile uint64_t*>(area + 0x10) = (physical_address & ~uint64_t{0xfff}) | uint64_t{validate} << 2;
  if (ghcb_page_pointer) {
    svsm_validate_through_ghcb(ghcb_page_pointer);
  } else {
    svsm_validate_through_msr();
  }
  if (rflags & rflags_interrupts) machine_write_rflags(machine_read_rflags() | rflags_interrupts);
}

}  // namespace

extern "C" {

void snp_validate_page(uint64_t virtual_address, uint64_t physical_address, bool validate) {
  if (guest_vmpl == 0) {
    pvalidate_outcome outcome = machine_pvalidate(virtual_address, false, validate);
    // An unchanged page counts as failure too: validating a page twice means its state was not
    // what the guest believed.
    if (outcome.eax || outcome.unchanged) ghcb_msr_terminate(1, 2);
  } else {
    svsm_validate(physical_address, validate);
  }
  // Without coherent page-state changes, touching the page once flushes
  // stale cache lines of its old state.
  if (validate && !test_cpu_feature_bit(cpu_feature_coherent_page_state)) {
    auto* page = reinterpret_cast<volatile uint8_t*>(virtual_address & ~uint64_t{0xfff});
    (void)page[0];
    (void)page[0xfff];
  }
}

void make_page_private(uint64_t address) {
  if (!(guest_encryption_status & sev_status_snp)) return;
  // The page must be assigned to the guest before it can be validated, so the hypervisor goes
  // first.
  page_state_change(address, page_state_private);
  snp_validate_page(address, address, true);
}

void make_page_shared(uint64_t address) {
  if (!(guest_encryption_status & sev_status_snp)) return;
  // Rescinded while the page is still the guest's own; after the change to shared it would be too
  // late.
  snp_validate_page(address, address, false);
  page_state_change(address, page_state_shared);
}

// An empty range does nothing. Steps count from start, which should be page-aligned: [0x1000,
// 0x2800) covers pages 0x1000 and 0x2000, but [0x1800, 0x2100) reaches only the first.
void make_range_private(uint64_t start, uint64_t end) {
  for (uint64_t address = start; address < end; address += 0x1000) {
    page_state_change(address, page_state_private);
    snp_validate_page(address, address, true);
    // The top page of the address space: the next step would wrap to 0.
    if (address > ~uint64_t{0} - 0x1000) return;
  }
}

}  // extern "C"
