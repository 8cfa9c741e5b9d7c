// What the boot parameter block tells about the EFI firmware that ran
// before the image.
#pragma once

#include "image/boot_parameter_block.h"

enum : int {
  efi_loader_64 = 0,  // "EL64"
  efi_loader_32 = 1,  // "EL32"
  efi_loader_none = 2,
};

extern "C" {
// Classifies the block's loader_tag: efi_loader_64, efi_loader_32, or
// efi_loader_none when no EFI firmware started the image.
int efi_loader_kind(const boot_parameter_block* block);
}
