// The PCI functions as the kernel finds them: what the firmware and the
// image left in their command registers.
#pragma once

// info pci_functions: the count; per function, pci_<bus>_<device>_<function>
// (hexadecimal, two digits for bus and device): "<vendor>:<device> class
// <base class and sub-class> command <command register>", all hexadecimal,
// read through the configuration ports 0xcf8/0xcfc.
void report_pci_functions();
