// The file-system protocols the launcher reads the image with, in the UEFI
// layouts over the firmware's word W, as the stub's firmware tables
// (efistub/firmware_tables.h) describe the rest.
#pragma once

#include <stdint.h>

#include "efistub/firmware_tables.h"

template <typename W>
struct efi_simple_file_system {
  uint64_t revision;
  W open_volume;
};
EFI_FIELD_AT(efi_simple_file_system, open_volume, 8, 8);

template <typename W>
struct efi_file_protocol {
  uint64_t revision;
  W open;
  W close;
  W remove;
  W read;
  W write;
  W get_position;
  W set_position;
};
EFI_FIELD_AT(efi_file_protocol, open, 0x08, 0x08);
EFI_FIELD_AT(efi_file_protocol, close, 0x10, 0x0c);
EFI_FIELD_AT(efi_file_protocol, read, 0x20, 0x14);
EFI_FIELD_AT(efi_file_protocol, get_position, 0x30, 0x1c);
EFI_FIELD_AT(efi_file_protocol, set_position, 0x38, 0x20);

constexpr efi_guid simple_file_system_protocol_guid =
    make_efi_guid(0x964e5b22, 0x6459, 0x11d2, 0x8e3900a0c969723bull);

constexpr uint64_t efi_file_mode_read = 1;
// SetPosition to this moves to the end of the file.
constexpr uint64_t efi_file_position_end = ~uint64_t{0};
