// The parts of the block that the real-mode setup program fills (memory
// sizes, keyboard, E980 registers, disk records and signatures, display
// record and EDID, the header copy), reported for the boot test to compare
// with the machine it set up; the EDID is also checked, as its rule holds on
// every road.
#pragma once

#include "image/boot_parameter_block.h"

void report_and_check_setup_block(const boot_parameter_block& block);
