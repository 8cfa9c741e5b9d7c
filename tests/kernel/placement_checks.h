// Where the image put the kernel, against what it had to respect: the
// block's memory map, the initrd, the command line and the SRAT's
// hot-pluggable memory. Reports those inputs too, so that a boot test can
// check the image's whole reservation, not only the kernel's own span.
#pragma once

#include "image/boot_parameter_block.h"

void report_and_check_placement(const boot_parameter_block& block);
