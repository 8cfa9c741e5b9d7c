// 64-bit random values for the load-address choices, made from what the
// processor offers (RDRAND, the time-stamp counter, else the 8254 timer)
// mixed with the build banner and the boot parameter block.
#pragma once

#include <stdint.h>

extern "C" {
// The image's build banner; the entropy hashes its whole 8-byte words,
// the terminating NUL included.
extern const char boot_banner_text[];

// Keeps no state: two calls differ only through RDRAND, the time-stamp
// counter or the timer.
uint64_t boot_entropy_u64();
// The final mixing step: the two halves of the 128-bit product of value and
// a fixed odd multiplier, added.
uint64_t entropy_fold(uint64_t value);
}
