/*
 * Lets a TDX guest reach I/O ports and accept memory through TDCALL. The port functions build a
 * hypervisor call and become the port hooks only when CPUID identifies TDX. Such a call can fail
 * in two ways: a refusal by the TDX module stops the boot, while the host's own status goes back
 * to the caller. Page acceptance goes to the module directly and tries large pages first.
 */
#include "coco/tdx_ports.h"

#include "arch/cpu_identity.h"
#include "lib/diagnostics.h"

namespace {
constexpr uint32_t tdx_identity_leaf = 0x21;
// "IntelTDX    " as EBX, EDX, ECX.
constexpr uint32_t tdx_vendor_ebx = 0x65746e49;  // "Inte"
constexpr uint32_t tdx_vendor_edx = 0x5844546c;  // "lTDX"
constexpr uint32_t tdx_vendor_ecx = 0x20202020;  // "    "

constexpr uint64_t tdg_vp_vmcall = 0;
constexpr uint64_t tdg_mem_page_accept = 6;
// RDX, RBX, RSI, RDI and R8-R15 exposed to the host.
constexpr uint64_t vmcall_exposed_registers = 0xffcc;
constexpr uint64_t vmcall_instruction_io = 30;
constexpr uint64_t io_read = 0, io_write = 1;

bool cpuid_reports_tdx() {
  uint32_t eax, ebx, ecx, edx;
  cpuid_subleaf(tdx_identity_leaf, 0, &eax, &ebx, &ecx, &edx);
  return ebx == tdx_vendor_ebx && edx == tdx_vendor_edx && ecx == tdx_vendor_ecx;
}

// The result is meaningful only for a read with status 0; for a write the caller discards it.
uint64_t port_request(uint64_t size, uint64_t direction, uint16_t port, uint64_t value, uint64_t* read_value) {
  tdx_call_args args{};
  args.r11 = vmcall_instruction_io;
  args.r12 = size;
  args.r13 = direction;
  args.r14 = port;
  args.r15 = value;
  uint64_t status = tdvmcall_checked(&args);
  *read_value = args.r11;
  return status;
}

bool accept_page(uint64_t address, uint64_t level) {
  tdx_call_args args{};
  // The address is page aligned, so its low bits are free to carry the level: 0x200000 at level 1
  // becomes 0x200001.
  args.rcx = address | level;
  return tdcall_plain(tdg_mem_page_accept, &args) == 0;
}

}  // namespace

extern "C" {

// Works on a local copy, so the registers changed by the call do not reach the caller's args.
uint64_t tdcall_plain(uint64_t leaf, tdx_call_args* args) {
  tdx_call_args registers{};
  registers.rcx = args->rcx;
  registers.rdx = args->rdx;
  registers.r8 = args->r8;
  registers.r9 = args->r9;
  registers.r10 = args->r10;
  registers.r11 = args->r11;
  return machine_tdcall(leaf, &registers);
}

uint64_t tdcall_write_back(uint64_t leaf, tdx_call_args* args) {
  tdx_call_args registers{};
  registers.rcx = args->rcx;
  registers.rdx = args->rdx;
  registers.r8 = args->r8;
  registers.r9 = args->r9;
  registers.r10 = args->r10;
  registers.r11 = args->r11;
  uint64_t rax = machine_tdcall(leaf, &registers);
  args->rcx = registers.rcx;
  args->rdx = registers.rdx;
  args->r8 = registers.r8;
  args->r9 = registers.r9;
  args->r10 = registers.r10;
  args->r11 = registers.r11;
  return rax;
}

uint64_t tdcall_all_registers(uint64_t leaf, tdx_call_args* args) { return machine_tdcall(leaf, args); }

void tdvmcall_failure_stop() { fatal_halt("TDVMCALL failed. TDX module bug?"); }

uint64_t tdvmcall_checked(tdx_call_args* args) {
  args->rcx = vmcall_exposed_registers;
  // RAX is the TDX module's verdict on the call itself; R10, returned below, is the host's answer
  // to the request.
  if (tdcall_all_registers(tdg_vp_vmcall, args)) tdvmcall_failure_stop();
  return args->r10;
}

uint8_t tdx_port_in_byte(uint16_t port) {
  uint64_t value;
  // A failed read yields all ones, as a port with no device behind it usually does.
  if (port_request(1, io_read, port, 0, &value)) return 0xff;
  return static_cast<uint8_t>(value);
}

void tdx_port_out_byte(uint8_t value, uint16_t port) {
  uint64_t ignored;
  // A failed write is dropped, since the hook has no way to report it.
  port_request(1, io_write, port, value, &ignored);
}

void tdx_port_out_word(uint16_t value, uint16_t port) {
  uint64_t ignored;
  port_request(2, io_write, port, value, &ignored);
}

void hook_ports_if_tdx() {
  if (!cpuid_reports_tdx()) return;
  port_io_hooks.input_byte = tdx_port_in_byte;
  port_io_hooks.output_byte = tdx_port_out_byte;
  port_io_hooks.output_word = tdx_port_out_word;
}

// An empty range succeeds at once. From 0x1ff000 to 0x400000, one 4 KiB page brings start to
// 0x200000, and the remaining 2 MiB then go as a single page. An address or remainder that is not
// a multiple of 4 KiB ends in false.
bool tdx_accept_by_largest_pages(uint64_t start, uint64_t end) {
  while (start < end) {
    uint64_t remaining = end - start;
    int level;
    if (start % 0x40000000 == 0 && remaining >= 0x40000000) {
      level = 2;
    } else if (start % 0x200000 == 0 && remaining >= 0x200000) {
      level = 1;
    } else if (start % 0x1000 == 0 && remaining >= 0x1000) {
      level = 0;
    } else {
      return false;
    }
    // A larger page the module refuses is tried again as the smaller ones.
    while (!accept_page(start, static_cast<uint64_t>(level))) {
      if (level == 0) return false;
      level--;
    }
    // Uses the level that was accepted, which may be lower than the one first chosen: levels 0, 1
    // and 2 advance by 0x1000, 0x200000 and 0x40000000.
    start += uint64_t{0x1000} << (9 * level);
  }
  return true;
}

}  // extern "C"
