/*
 * Sends requests to the hypervisor in two ways: as one value in the GHCB MSR, or through the GHCB
 * page once ghcb_boot_page_init has shared it and set ghcb_page_pointer. A page request starts
 * with ghcb_clear_request, then input registers are stored and marked valid, and ghcb_exit_call
 * adds the exit fields, exits and sorts the answer. CPUID takes either way, depending on whether
 * the caller has a page. ghcb_boot_page_release ends the page's service.
 */
#include "coco/sev_ghcb.h"

#include "arch/cpu_identity.h"
#include "arch/machine.h"
#include "coco/insn_decoder.h"
#include "coco/sev_guest_state.h"
#include "coco/sev_status.h"
#include "coco/vc_context.h"
#include "decompressor/console.h"
#include "decompressor/page_tables.h"

namespace {

constexpr uint64_t cr4_osxsave = 1u << 18;
constexpr uint64_t injection_valid_threshold = 0x7fffffff;
constexpr uint64_t injection_error_code_valid = 1u << 11;
constexpr uint32_t injection_type_exception = 3;
constexpr uint64_t vector_general_protection = 13, vector_invalid_opcode = 6;

// The reply stays in the MSR and the earlier value is lost; page requests are unaffected because
// ghcb_fill_exit_request writes the page address anew.
uint64_t ghcb_msr_exchange(uint64_t request) {
  machine_write_msr(ghcb_msr, request);
  machine_vmgexit();
  return machine_read_msr(ghcb_msr);
}

}  // namespace

bool cpuid_leaf_has_subleaves(uint32_t function) {
  switch (function) {
    case 0x4: case 0x7: case 0xb: case 0xd: case 0xf: case 0x10: case 0x12: case 0x14:
    case 0x17: case 0x18: case 0x1d: case 0x1e: case 0x1f: case 0x24: case 0x8000001d:
      return true;
  }
  return false;
}

void ghcb_clear_request(uint8_t* ghcb) {
  ghcb_field(ghcb, ghcb_sw_exitcode) = 0;
  __builtin_memset(ghcb + ghcb_valid_bitmap, 0, 16);
}

void ghcb_write_header(uint8_t* ghcb) {
  *reinterpret_cast<uint32_t*>(ghcb + ghcb_usage) = 0;
  *reinterpret_cast<uint16_t*>(ghcb + ghcb_protocol_version) = negotiated_ghcb_version;
}

// For example, 0x80000b0d has type 3 in bits 10:8, bit 11 set and vector 13, so the error code is
// taken from the upper half. With 0x80000306 the vector is 6 and *error_code keeps its old value.
bool ghcb_exception_request(uint64_t info2, uint64_t* vector, uint64_t* error_code) {
  if (info2 <= injection_valid_threshold) return false;
  uint64_t v = info2 & 0xff;
  if (((info2 >> 8) & 0x7) != injection_type_exception) return false;
  if (v != vector_general_protection && v != vector_invalid_opcode) return false;
  *vector = v;
  if (info2 & injection_error_code_valid) *error_code = info2 >> 32;
  return true;
}

extern "C" {

// Page alignment matters twice: encryption is switched per 4 KiB page, and the address written to
// the GHCB MSR must leave the low 12 bits clear.
alignas(4096) uint8_t decompressor_ghcb_page[4096];
uint8_t* ghcb_page_pointer;

void ghcb_msr_terminate(uint32_t set, uint32_t reason) {
  // Set 1 with reason 5 gives 0x51100.
  machine_write_msr(ghcb_msr, ghcb_msr_terminate_request | (uint64_t{set} << 12) | (uint64_t{reason} << 16));
  machine_vmgexit();
  // Keeps the promise not to return even if the hypervisor resumes the guest.
  machine_halt_forever();
}

bool ghcb_boot_page_init() {
  uint64_t page = reinterpret_cast<uint64_t>(decompressor_ghcb_page);
  if (mapping_drop_cbit(page)) return false;
  // Cleared only after the mapping change, since zeros written through the encrypted mapping would
  // not read as zeros through the shared one.
  __builtin_memset(decompressor_ghcb_page, 0, sizeof(decompressor_ghcb_page));
  ghcb_page_pointer = decompressor_ghcb_page;
  fill_decoder_table_index();
  if (guest_encryption_status & sev_status_snp) {
    uint64_t frame = page >> 12;
    // A page at 0x1234000 sends 0x1234012 and must get back 0x1234013: the right code and the same
    // frame.
    uint64_t reply = ghcb_msr_exchange(ghcb_msr_register_request | frame << 12);
    if ((reply & ghcb_msr_code_mask) != ghcb_msr_register_reply || reply >> 12 != frame) ghcb_msr_terminate(1, 0);
  }
  return true;
}

// Adds to the valid bitmap without clearing it, so registers marked beforehand stay part of the
// request.
void ghcb_fill_exit_request(uint8_t* ghcb, uint64_t exit_code, uint64_t info1, uint64_t info2) {
  ghcb_write_header(ghcb);
  ghcb_field(ghcb, ghcb_sw_exitcode) = exit_code;
  ghcb_field(ghcb, ghcb_sw_exitinfo1) = info1;
  ghcb_field(ghcb, ghcb_sw_exitinfo2) = info2;
  ghcb_mark_valid(ghcb, ghcb_sw_exitcode);
  ghcb_mark_valid(ghcb, ghcb_sw_exitinfo1);
  ghcb_mark_valid(ghcb, ghcb_sw_exitinfo2);
  machine_write_msr(ghcb_msr, reinterpret_cast<uint64_t>(ghcb));
}

int ghcb_exit_call(uint8_t* ghcb, vc_context* context, uint64_t exit_code, uint64_t info1, uint64_t info2) {
  ghcb_fill_exit_request(ghcb, exit_code, info1, info2);
  machine_vmgexit();
  uint32_t result = static_cast<uint32_t>(ghcb_field(ghcb, ghcb_sw_exitinfo1));
  if (result == 0) return ghcb_result_ok;
  // A result of 1 whose exception is not accepted falls through and counts as a hypervisor error.
  if (result == 1 &&
      ghcb_exception_request(ghcb_field(ghcb, ghcb_sw_exitinfo2), &context->fault_vector, &context->fault_error_code))
    return ghcb_result_exception;
  return ghcb_result_hypervisor_error;
}

int ghcb_msr_cpuid(cpuid_query* query) {
  // The request has no room for a subfunction, so only subfunction 0 of these leaves can be asked
  // for.
  if (cpuid_leaf_has_subleaves(query->function) && query->subfunction) return -22;
  uint32_t* outputs[] = {&query->eax, &query->ebx, &query->ecx, &query->edx};
  for (uint64_t selector = 0; selector < 4; selector++) {
    // Each exchange brings one register in the reply's upper half. Function 1 with selector 2
    // (ECX) sends 0x180000004. A failure midway leaves the earlier outputs already overwritten.
    uint64_t reply = ghcb_msr_exchange(ghcb_msr_cpuid_request | selector << 30 | uint64_t{query->function} << 32);
    if ((reply & ghcb_msr_code_mask) != ghcb_msr_cpuid_reply) return -5;
    *outputs[selector] = static_cast<uint32_t>(reply >> 32);
  }
  return 0;
}

bool ghcb_page_cpuid(uint8_t* ghcb, vc_context* context, cpuid_query* query) {
  // Valid bits left from an earlier answer must not vouch for this one.
  ghcb_clear_request(ghcb);
  ghcb_field(ghcb, ghcb_rax) = query->function;
  ghcb_field(ghcb, ghcb_rcx) = query->subfunction;
  // XGETBV faults while CR4.OSXSAVE is clear; XCR0 is then reported as 1, x87 state alone.
  ghcb_field(ghcb, ghcb_xcr0) = machine_read_cr4() & cr4_osxsave ? machine_xgetbv(0) : 1;
  ghcb_mark_valid(ghcb, ghcb_rax);
  ghcb_mark_valid(ghcb, ghcb_rcx);
  ghcb_mark_valid(ghcb, ghcb_xcr0);
  if (ghcb_exit_call(ghcb, context, ghcb_exit_cpuid, 0, 0) != ghcb_result_ok) return false;
  if (!ghcb_is_valid(ghcb, ghcb_rax) || !ghcb_is_valid(ghcb, ghcb_rbx) || !ghcb_is_valid(ghcb, ghcb_rcx) ||
      !ghcb_is_valid(ghcb, ghcb_rdx))
    return false;
  query->eax = static_cast<uint32_t>(ghcb_field(ghcb, ghcb_rax));
  query->ebx = static_cast<uint32_t>(ghcb_field(ghcb, ghcb_rbx));
  query->ecx = static_cast<uint32_t>(ghcb_field(ghcb, ghcb_rcx));
  query->edx = static_cast<uint32_t>(ghcb_field(ghcb, ghcb_rdx));
  return true;
}

void cpuid_from_hypervisor(uint8_t* ghcb, vc_context* context, cpuid_query* query) {
  if (!ghcb) {
    if (ghcb_msr_cpuid(query)) ghcb_msr_terminate(1, 5);
    return;
  }
  if (!ghcb_page_cpuid(ghcb, context, query)) ghcb_msr_terminate(1, 5);
}

bool is_ghcb_page(uint64_t address) {
  return (address & ~uint64_t{0xfff}) == reinterpret_cast<uint64_t>(decompressor_ghcb_page);
}

void ghcb_boot_page_release() {
  if (!ghcb_page_pointer) return;
  if (!test_cpu_feature_bit(cpu_feature_rdrand))
    fatal_halt("RDRAND instruction not supported - no trusted source of randomness available\n");
  // Cleared before the mapping changes, so that code testing the pointer, such as svsm_validate,
  // falls back to the MSR protocol instead of using a page that is being encrypted.
  ghcb_page_pointer = nullptr;
  uint64_t page = reinterpret_cast<uint64_t>(decompressor_ghcb_page);
  if (mapping_add_cbit(page)) fatal_halt("Can't map GHCB page encrypted");
  if (mapping_remove_present(page)) fatal_halt("Can't unmap GHCB page");
}

}  // extern "C"
