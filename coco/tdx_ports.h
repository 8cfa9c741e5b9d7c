// Intel TDX guest calls: the TDCALL forms, the checked hypervisor call
// (TDG.VP.VMCALL), port I/O through it, and page acceptance.
#pragma once

#include <stdint.h>

#include "arch/machine.h"

extern "C" {
// RAX = leaf, RCX, RDX, R8-R11 from args; nothing written back. Returns RAX.
uint64_t tdcall_plain(uint64_t leaf, tdx_call_args* args);
// As tdcall_plain, with the six registers stored back into args.
uint64_t tdcall_write_back(uint64_t leaf, tdx_call_args* args);
// Every register of args in and out. Returns RAX.
uint64_t tdcall_all_registers(uint64_t leaf, tdx_call_args* args);
// TDG.VP.VMCALL exposing RDX, RBX, RSI, RDI and R8-R15; stops when the TDX
// module refuses it. Returns the host's status (R10).
uint64_t tdvmcall_checked(tdx_call_args* args);
[[noreturn]] void tdvmcall_failure_stop();

// port_io_hooks for a TDX guest.
uint8_t tdx_port_in_byte(uint16_t port);
void tdx_port_out_byte(uint8_t value, uint16_t port);
void tdx_port_out_word(uint16_t value, uint16_t port);
// Run once the default port_io_hooks are in place: on a TDX guest the port
// accesses go through the hypervisor; elsewhere nothing changes.
void hook_ports_if_tdx();

// Accepts [start, end) in the largest pages that fit; false when a page
// cannot be accepted (what lies before it is accepted).
bool tdx_accept_by_largest_pages(uint64_t start, uint64_t end);
}
