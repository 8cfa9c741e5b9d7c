// Choice of the kernel's physical destination and virtual base on the
// boot-protocol road.
//
// For now both stay at their defaults: the randomised choice is still to
// come. "nokaslr" is already reported as it will be then.
#pragma once

#include <stdint.h>

extern "C" {
// input: the compressed payload; *output: the default destination on entry,
// the chosen one on return; needed: the kernel's reservation (a multiple of
// 2 MiB); *virt: the virtual base, kernel_link_base on entry.
void pick_load_addresses(uint64_t input, uint64_t* output, uint64_t needed, uint64_t* virt);
}
