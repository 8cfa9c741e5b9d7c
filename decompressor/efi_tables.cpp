#include "decompressor/efi_tables.h"

#include "lib/string_routines.h"

extern "C" {

int efi_loader_kind(const boot_parameter_block* block) {
  const char* tag = reinterpret_cast<const char*>(&block->efi_loader.loader_tag);
  if (BOOTLIB_NAME(strncmp)(tag, "EL64", 4) == 0) return efi_loader_64;
  if (BOOTLIB_NAME(strncmp)(tag, "EL32", 4) == 0) return efi_loader_32;
  return efi_loader_none;
}

}  // extern "C"
