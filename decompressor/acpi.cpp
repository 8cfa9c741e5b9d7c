#include "decompressor/acpi.h"

#include "decompressor/boot_globals.h"

extern "C" uint64_t rsdp_search() {
  if (active_boot_block && active_boot_block->acpi_root_pointer) return active_boot_block->acpi_root_pointer;
  return 0;
}
