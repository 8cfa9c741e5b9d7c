// The initial RAM disk: loaded through a LoadFile2 provider on the initrd
// media device path, or from "initrd=" files, and described by a
// configuration table.
#pragma once

#include <stdint.h>

#include "efistub/efi_base.h"

struct initrd_table {
  uint64_t base;
  uint64_t size;
};

extern "C" {
// EFI_SUCCESS without an initrd leaves *table unwritten.
efi_status initrd_into_memory(void* loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                              initrd_table** table);
}
