// The ACPI root pointer (RSDP) handed to the kernel proper.
#pragma once

#include <stdint.h>

extern "C" {
// The RSDP's physical address, or 0 when none is known. A loader's value in
// the active block is kept; the EFI-table and BIOS-area searches are still
// to come, so for now nothing else is found.
uint64_t rsdp_search();
}
