// The firmware's Secure Boot state, as the block's secure_boot_finding
// records it for the kernel proper.
#pragma once

#include <stdint.h>

extern "C" {
// 1 unknown, 2 disabled, 3 enabled.
uint8_t secure_boot_verdict();
}
