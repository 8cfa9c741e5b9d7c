// Port I/O of an Intel TDX guest, which cannot execute IN and OUT itself.
#pragma once

extern "C" {
// Run once the default port_io_hooks are in place: on a TDX guest the port
// accesses have to go through the hypervisor; elsewhere nothing changes.
// The hypervisor-call forms are still to come, so for now a TDX guest halts
// here rather than fault on its first port access.
void hook_ports_if_tdx();
}
