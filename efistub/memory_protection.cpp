// Only the road of a firmware with neither the memory-attribute protocol nor
// DXE services is built so far: the range is left as the firmware mapped it.
#include "efistub/memory_protection.h"

extern "C" efi_status protect_code_range(uint64_t, uint64_t) { return EFI_SUCCESS; }
