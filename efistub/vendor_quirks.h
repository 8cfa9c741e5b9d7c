// Quirks for firmware of one vendor (Apple): its device properties as a
// boot_data_node, and the OS identification some of its models want.
#pragma once

#include <stdint.h>

#include "image/boot_parameter_block.h"

extern "C" {
// Runs only when the firmware vendor is exactly "Apple"; never fails.
void vendor_firmware_quirks(boot_parameter_block* block);

// The first SMBIOS structure of the type, through the SMBIOS protocol, or
// null.
const void* smbios_structure_by_type(uint8_t type);
// The string that the byte at string_number selects from the record's
// string set (0 and 1 give the first), or null past the set's end or
// without a record.
const char* smbios_structure_text(const void* record, const uint8_t* string_number);

// The product names that get apple_set_os, in 15-byte slots.
extern const char set_os_model_list[8][15];
}
