// The EFI stub reads the few command-line options that change what it does
// itself, before the kernel proper runs; the settings are in
// lib/stub_options.h and video_setting.h.
#pragma once

#include "efistub/efi_base.h"

extern "C" {
// Parses the first 2047 bytes of the NUL-terminated line (null: nothing to
// do) in a pool copy, as the tokenizer writes into the text. EFI_SUCCESS,
// or the failed allocation's status with no setting changed.
efi_status stub_options_from_command_line(const char* command_line);
}
