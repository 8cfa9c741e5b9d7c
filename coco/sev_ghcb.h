// The GHCB of an SEV-ES guest: the GHCB MSR protocol, the one GHCB page of
// the image, the exit call every GHCB-page request goes through, the
// termination request and CPUID answered by the hypervisor.
#pragma once

#include <stdint.h>

struct vc_context;

constexpr uint32_t ghcb_msr = 0xc0010130;

// GHCB MSR protocol codes (bits 11:0 of the MSR).
constexpr uint64_t ghcb_msr_code_mask = 0xfff;
constexpr uint64_t ghcb_msr_sev_info_request = 0x002, ghcb_msr_sev_info_reply = 0x001;
constexpr uint64_t ghcb_msr_cpuid_request = 0x004, ghcb_msr_cpuid_reply = 0x005;
constexpr uint64_t ghcb_msr_register_request = 0x012, ghcb_msr_register_reply = 0x013;
constexpr uint64_t ghcb_msr_page_state_request = 0x014, ghcb_msr_page_state_reply = 0x015;
constexpr uint64_t ghcb_msr_run_vmpl_request = 0x016, ghcb_msr_run_vmpl_reply = 0x017;
constexpr uint64_t ghcb_msr_features_request = 0x080, ghcb_msr_features_reply = 0x081;
constexpr uint64_t ghcb_msr_terminate_request = 0x100;

// GHCB page fields, by offset in the page.
constexpr uint32_t ghcb_rax = 0x1f8;
constexpr uint32_t ghcb_rcx = 0x308;
constexpr uint32_t ghcb_rdx = 0x310;
constexpr uint32_t ghcb_rbx = 0x318;
constexpr uint32_t ghcb_sw_exitcode = 0x390;
constexpr uint32_t ghcb_sw_exitinfo1 = 0x398;
constexpr uint32_t ghcb_sw_exitinfo2 = 0x3a0;
constexpr uint32_t ghcb_sw_scratch = 0x3a8;
constexpr uint32_t ghcb_xcr0 = 0x3e8;
constexpr uint32_t ghcb_valid_bitmap = 0x3f0;  // 16 bytes: bit n marks the u64 at 8n
constexpr uint32_t ghcb_shared_buffer = 0x800;
constexpr uint32_t ghcb_shared_buffer_bytes = 2032;
constexpr uint32_t ghcb_protocol_version = 0xffa;  // u16
constexpr uint32_t ghcb_usage = 0xffc;             // u32

// Exit codes of GHCB-page requests.
constexpr uint64_t ghcb_exit_cpuid = 0x72;
constexpr uint64_t ghcb_exit_run_vmpl = 0x80000018;
constexpr uint64_t ghcb_exit_terminate = 0x8000fffe;

// ghcb_exit_call results.
constexpr int ghcb_result_ok = 0;
constexpr int ghcb_result_hypervisor_error = 2;
constexpr int ghcb_result_exception = 4;

// One CPUID question and its answer.
struct cpuid_query {
  uint32_t function, subfunction;
  uint32_t eax, ebx, ecx, edx;
};

extern "C" {
// The only GHCB page of the image, in zero_filled_data.
extern uint8_t decompressor_ghcb_page[4096];
// The page while it serves as the GHCB, else null.
extern uint8_t* ghcb_page_pointer;

// Asks the hypervisor to end the guest with the reason set and code; halts.
[[noreturn]] void ghcb_msr_terminate(uint32_t set, uint32_t reason);
// Makes decompressor_ghcb_page the GHCB: shared with the hypervisor, cleared
// and (on SEV-SNP) registered. False when its mapping could not be changed.
bool ghcb_boot_page_init();
// Fills the page with one exit request (header, exit code, both infos, their
// valid bits) and points the GHCB MSR at it; the caller then exits.
void ghcb_fill_exit_request(uint8_t* ghcb, uint64_t exit_code, uint64_t info1, uint64_t info2);
// One GHCB-page request: 0, 2 (hypervisor error) or 4 (the hypervisor asks
// for a #GP or #UD, recorded in context).
int ghcb_exit_call(uint8_t* ghcb, vc_context* context, uint64_t exit_code, uint64_t info1, uint64_t info2);
// CPUID through the GHCB MSR protocol: 0, -5 (a reply with the wrong code)
// or -22 (a subleaf the protocol cannot carry).
int ghcb_msr_cpuid(cpuid_query* query);
// CPUID through the GHCB page: only the query's function and subfunction go
// out, the outputs are the low halves of the answer. False when the exchange
// failed or the answer lacks a register.
bool ghcb_page_cpuid(uint8_t* ghcb, vc_context* context, cpuid_query* query);
// CPUID from the hypervisor, through the GHCB page when ghcb is set, else
// the MSR protocol; a failure ends the guest.
void cpuid_from_hypervisor(uint8_t* ghcb, vc_context* context, cpuid_query* query);
// True when address lies in decompressor_ghcb_page.
bool is_ghcb_page(uint64_t address);
// Encrypts and unmaps the GHCB page again before the hand-off, when in use.
void ghcb_boot_page_release();
}

// The GHCB page's fields.
inline uint64_t& ghcb_field(uint8_t* ghcb, uint32_t offset) { return *reinterpret_cast<uint64_t*>(ghcb + offset); }
inline void ghcb_mark_valid(uint8_t* ghcb, uint32_t offset) {
  ghcb[ghcb_valid_bitmap + offset / 64] |= static_cast<uint8_t>(1u << (offset / 8 % 8));
}
inline bool ghcb_is_valid(const uint8_t* ghcb, uint32_t offset) {
  return ghcb[ghcb_valid_bitmap + offset / 64] & (1u << (offset / 8 % 8));
}
// The leaves whose answer depends on the subleaf (ECX).
bool cpuid_leaf_has_subleaves(uint32_t function);
// Clears SW_EXITCODE and the valid bitmap before a request is filled in.
void ghcb_clear_request(uint8_t* ghcb);
// Usage 0 and the negotiated protocol version.
void ghcb_write_header(uint8_t* ghcb);
// The hypervisor's answer SW_EXITINFO1 = 1 names, in SW_EXITINFO2, an
// exception the guest is to take: true for a valid #GP or #UD, whose vector
// (and error code, when it has one) are then stored.
bool ghcb_exception_request(uint64_t info2, uint64_t* vector, uint64_t* error_code);
