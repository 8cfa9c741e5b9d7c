// A simulated processor and I/O space behind the image's machine interface,
// for host tests. Devices are plain port handlers; CPUID answers come from a
// table (loadable from a real CPU's dump); a halt becomes an exception.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "arch/machine.h"

struct machine_halted {};
struct trap_frame;

// A fault the real processor (or TDX module, or hypervisor) would raise where
// the image has no handler for it: it fails the test with the rule broken.
struct machine_fault : std::logic_error {
  using std::logic_error::logic_error;
};

// One page's reverse-map entry: assigned to the guest (private) or shared
// with the hypervisor, and validated by the guest or not.
struct rmp_page {
  bool assigned = true;
  bool validated = true;
};

// What happened to guest memory, in order.
struct memory_event {
  enum kind_t { made_private, made_shared, validated, rescinded, svsm_validated, svsm_rescinded, accepted };
  kind_t kind;
  uint64_t address;
  int level = 0;  // 0: 4 KiB, 1: 2 MiB, 2: 1 GiB
  bool operator==(const memory_event&) const = default;
};

// A GHCB-page request as the hypervisor received it.
struct ghcb_exit_request {
  uint64_t exit_code, info1, info2;
  uint64_t rax;  // 0 when not marked valid
  bool operator==(const ghcb_exit_request&) const = default;
};

struct termination {
  uint32_t set, code;
  uint64_t detail = 0;  // SW_EXITINFO2 of a termination through the GHCB page
  bool operator==(const termination&) const = default;
};

// An SEV guest's processor, hypervisor and SVSM, each answering only through
// what the GHCB and SVSM specifications let them see.
struct sev_platform {
  bool present = false;  // set by simulate_sev_guest; the status is MSR 0xc0010131
  uint32_t cbit_position = 51;
  int actual_vmpl = 0;  // the VMPL the guest really runs at

  // Hypervisor.
  uint16_t highest_version = 2, lowest_version = 1;
  uint64_t features = 0x1;  // bit 0 SEV-SNP, bit 5 guests below VMPL0
  // The next replies to MSR requests with the given code, instead of the
  // right ones (the request then has no effect).
  std::map<uint32_t, std::deque<uint64_t>> scripted_msr_replies;
  // Runs on the GHCB page after the hypervisor has answered a GHCB request.
  std::function<void(uint8_t* ghcb)> tamper_ghcb_reply;
  // CPUID as the hypervisor answers it; where it has no entry, the
  // processor's table.
  std::map<std::pair<uint32_t, uint32_t>, cpuid_result> hypervisor_cpuid;
  uint64_t registered_ghcb_frame = 0;
  std::vector<uint64_t> ghcb_exit_codes;  // every GHCB-page request, in order
  std::vector<ghcb_exit_request> ghcb_requests;  // the same requests in full
  std::vector<termination> terminations;
  int msr_protocol_requests = 0;
  // Exit code of every #VC the processor raised, in order.
  std::vector<uint64_t> vc_exceptions;

  // Reverse map, by frame number; a page without an entry is private and
  // validated (what firmware leaves for the guest's memory).
  std::map<uint64_t, rmp_page> rmp;
  std::vector<memory_event> memory_events;
  std::deque<pvalidate_outcome> scripted_pvalidate;  // answered instead, no effect
  std::set<uint64_t> refused_page_state_frames;      // page-state changes the hypervisor refuses
  std::vector<std::pair<uint64_t, uint64_t>> rmpadjusts;  // (address, RDX) of every RMPADJUST
  uint32_t xcr0 = 0x1;
  uint64_t xss = 0;

  // SVSM at VMPL0, present when calling_area is nonzero.
  uint64_t calling_area = 0;
  std::deque<uint64_t> scripted_svsm_results;  // answered first, without doing the call
  bool svsm_leaves_call_pending = false;
  int svsm_calls = 0;

  rmp_page& page(uint64_t address) { return rmp[address >> 12]; }
};

// A TDX module with its host.
struct tdx_platform {
  bool present = false;  // set by simulate_tdx_guest
  std::deque<uint64_t> scripted_vmcall_status;  // R10 the host answers, else 0
  std::deque<uint64_t> scripted_module_refusal;  // RAX of the next TDG.VP.VMCALLs, else 0
  std::set<int> refused_accept_levels;            // page sizes the module will not accept
  std::set<std::pair<uint64_t, int>> refused_accepts;  // (address, level)
  std::set<uint64_t> accepted_pages;  // every accepted 4 KiB frame
  std::vector<memory_event> accepts;  // every successful acceptance, in order
  int accept_attempts = 0;
  int vmcalls = 0;
  std::vector<tdx_call_args> vmcall_requests;
};

struct port_device {
  uint16_t first_port;
  uint16_t port_count;
  std::function<uint8_t(uint16_t port)> read;
  std::function<void(uint16_t port, uint8_t value)> write;
};

struct port_write {
  uint16_t port;
  uint16_t value;
  int width;  // 1 or 2 bytes
  bool operator==(const port_write&) const = default;
};

struct simulated_machine {
  std::vector<port_device> devices;
  std::vector<port_write> port_writes;  // every write, in order
  uint8_t unclaimed_port_value = 0xff;  // what an empty port reads as

  std::map<std::pair<uint32_t, uint32_t>, cpuid_result> cpuid_table;  // (leaf, subleaf)
  // The next answers CPUID gives for (leaf, subleaf), before the table's:
  // a hypervisor intercepting CPUID of a guest without SEV-ES may say what
  // it likes, and need not say the same twice. Not used where #VC is raised.
  std::map<std::pair<uint32_t, uint32_t>, std::deque<cpuid_result>> scripted_cpuid;
  bool cpuid_ignores_subleaf_for_leaf(uint32_t leaf) const;
  std::map<uint32_t, uint64_t> msrs;
  std::vector<std::pair<uint32_t, uint64_t>> msr_writes;

  uint64_t cr0 = 0x80050033, cr2 = 0, cr3 = 0, cr4 = 0x20;
  std::vector<uint64_t> invalidated_pages;
  descriptor_table_pointer idt{}, gdt{};
  int idt_loads = 0, gdt_loads = 0;

  uint64_t tsc = 0, tsc_step = 1000;
  uint32_t tsc_aux = 0;  // what RDTSCP reads into ECX
  std::deque<uint64_t> rdrand_values;  // empty: RDRAND reports no value ready
  int rdrand_failures = 0;  // attempts that report no value before the queue is used
  int rdrand_attempts = 0;
  int halts = 0;

  int memory_fences = 0;
  std::vector<uint64_t> flushed_cache_lines;
  // GHCB MSR value at each VMGEXIT, in order.
  std::vector<uint64_t> vmgexits;

  uint64_t rflags = 0x2;
  uint64_t rflags_fixed_bits = 0;  // bits a write cannot change (0x200000: no CPUID)

  bool x87_present = true;  // FNINIT then leaves the two words below
  uint16_t x87_status_word = 0, x87_control_word = 0x037f;
  int x87_inits = 0;
  uint64_t cr0_at_x87_init = 0;

  // Each run of the paging-toggle code: (code address, new top table). The
  // hook, when set, runs first (the copied code and tables are in place).
  std::vector<std::pair<uint64_t, uint64_t>> paging_toggles;
  std::function<void(uint64_t code_address, uint64_t top_table)> on_paging_toggle;

  sev_platform sev;
  tdx_platform tdx;
};

// The machine the interface talks to; reset_simulated_machine() restores it.
simulated_machine& machine();
void reset_simulated_machine();

// Loads CPUID answers from a dump with lines "LEAF SUBLEAF: EAX EBX ECX EDX"
// (hex, as `cpuid -r` style tools print them); '#' starts a comment.
void load_cpuid_dump(const std::string& text);

void attach_port_device(port_device device);

// Makes the processor an SEV guest with this status MSR (bit 0 SEV, bit 1
// SEV-ES, bit 2 SEV-SNP), CPUID reporting SEV and the C-bit, running at vmpl.
void simulate_sev_guest(uint64_t status, int vmpl = 0);
// Gives the SNP guest an SVSM whose calling area is the page at address.
void attach_svsm(uint64_t calling_area);
// Makes the processor a TDX guest (CPUID leaf 0x21 "IntelTDX    ").
void simulate_tdx_guest();

// The hypervisor's side of a VMGEXIT (simulated_confidential.cpp).
// svsm_registers: RAX, RCX, RDX, R8, R9 of the VMGEXIT, or null; the SVSM
// leaves its result in the first.
void hypervisor_vmgexit(uint64_t* svsm_registers);
// CPUID and the time-stamp counter as the processor itself answers them,
// for the hypervisor's side (no #VC).
cpuid_result processor_cpuid(uint32_t leaf, uint32_t subleaf);
uint64_t processor_read_tsc();
// The port space as the hypervisor reaches it for the guest.
uint8_t device_port_read(uint16_t port);
void device_port_write(uint16_t port, uint8_t value);

// #VC in a simulated SEV-ES or SEV-SNP guest (simulated_vc.cpp). There
// CPUID, RDTSC and port I/O through the machine interface do not run: the
// processor raises #VC with the instruction's real encoding at rip, and the
// handler that gate 29 of the loaded interrupt table names must emulate it.

// The registers of the interrupted code.
struct guest_registers {
  uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip, rflags = 0x2, rsp;
};

// An instruction as the processor finds it: its bytes (15 readable) and length.
struct guest_instruction {
  const uint8_t* bytes;
  uint64_t length;
  uint64_t address() const { return reinterpret_cast<uint64_t>(bytes); }
};

// The handler an exception entry stub calls; the simulated processor enters
// the stub at this address as the stub would: a trap_frame built from the
// registers, the handler called with it and its error code, the registers
// reloaded from it. Registrations outlive reset_simulated_machine().
using exception_handler = void (*)(trap_frame* frame, uint64_t error_code);
void register_exception_entry(uint64_t stub_address, exception_handler handler);

// True while the processor raises #VC for CPUID, RDTSC and port I/O.
bool vc_raised_for_intercepts();
// One #VC for the instruction at registers.rip, delivered through gate 29
// of the loaded interrupt table; a missing table, an empty gate or an
// unknown entry fails the test (a real guest would shut down).
void deliver_vc(guest_registers& registers, uint64_t exit_code);
// Runs instruction with registers as the processor does: #VC with rip at
// the instruction, again while the handler leaves rip there (a repeated
// string instruction moves part by part), until it resumes right after it.
// Resuming anywhere else fails the test.
void execute_intercepted(const guest_instruction& instruction, guest_registers& registers, uint64_t exit_code);
// The machine interface's CPUID, RDTSC and port I/O while they raise #VC:
// the registers they leave (every other one holding a value the host must
// never see) go through execute_intercepted.
cpuid_result intercepted_cpuid(uint32_t leaf, uint32_t subleaf);
uint64_t intercepted_read_tsc();
uint8_t intercepted_inb(uint16_t port);
void intercepted_out(uint16_t port, uint16_t value, int width);

// The encodings assembled by simulated_instructions.S, by the names of
// simulated_instructions.def: intercepted_instruction(vc_insn_cpuid).
#define INTERCEPTED(name, ...) extern "C" const uint8_t vc_insn_##name[], vc_insn_##name##_end[];
#include "simulated_instructions.def"
#undef INTERCEPTED
#define intercepted_instruction(symbol) \
  guest_instruction { symbol, static_cast<uint64_t>(symbol##_end - symbol) }
