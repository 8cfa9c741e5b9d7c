// Making code pages read-only and executable where the firmware maps fresh
// allocations non-executable.
#pragma once

#include <stdint.h>

#include "efistub/efi_base.h"

extern "C" {
efi_status protect_code_range(uint64_t start, uint64_t length);
}
