// Quirks for firmware of one vendor (Apple): its device properties as a
// boot_data_node, and the OS identification some of its models want.
#pragma once

#include "image/boot_parameter_block.h"

extern "C" {
void vendor_firmware_quirks(boot_parameter_block* block);
}
