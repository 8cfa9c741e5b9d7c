// The ACPI tables the image pointed the kernel at: the root pointer it
// stored in the block, and the hot-pluggable ranges of the SRAT behind it.
#pragma once

#include <stdint.h>

struct memory_range {
  uint64_t start;
  uint64_t length;
};

constexpr unsigned hotplug_range_capacity = 16;

struct hotplug_ranges {
  unsigned count;  // recorded, at most hotplug_range_capacity
  bool more;       // some did not fit
  memory_range ranges[hotplug_range_capacity];
};

// check acpi_rsdp: the pointer names an "RSD PTR " structure whose
// checksum (and, from revision 2 on, extended checksum) holds; reports its
// revision. False when it does not, or there is no block.
bool check_acpi_rsdp(uint64_t rsdp);

// The SRAT's memory-affinity entries marked hot-pluggable, reached through
// the XSDT (revision 2 or later with one) or the RSDT of a valid RSDP.
// Empty when there is no SRAT.
hotplug_ranges srat_hotplug_ranges(uint64_t rsdp);
