// The PE entry's command line: the loaded image's UTF-16 load options,
// measured, unwrapped when the firmware passed a whole boot-option record,
// and converted to UTF-8 of at most 2047 bytes.
#pragma once

#include <stdint.h>

extern "C" {
// Set once each warning of unwrap_whole_load_option is printed, so each is
// printed at most once per boot.
extern bool warned_load_option_descriptor;
extern bool warned_optional_data_workaround;

// A pool block (EfiLoaderData) holding the line and its NUL, or null when
// the allocation fails. *command_line_size receives length + 1 on success.
char* load_options_to_command_line(const void* loaded_image, int* command_line_size);

// When the options are a whole EFI_LOAD_OPTION record, both become its
// OptionalData (a null pointer when there is none); otherwise neither
// changes.
void unwrap_whole_load_option(const uint16_t** options, uint32_t* option_bytes);
}
