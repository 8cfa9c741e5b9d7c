// Until the bitmap itself is built, only maps without unaccepted memory are
// served. Handing unaccepted memory to the kernel proper as RAM, untracked,
// would have it touch memory the platform has not given it, so a map that
// holds some is refused before the exit and, should it appear only in the
// final map, stops the processor there.
#include "efistub/acceptance_bitmap.h"

#include "arch/machine.h"

extern "C" efi_status install_acceptance_bitmap(uint32_t n, memory_map_buffer* map) {
  for (uint32_t i = 0; i < n; i++)
    if (map_descriptor(map, i)->type == EfiUnacceptedMemoryType) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

extern "C" void mark_unaccepted_range(uint64_t, uint64_t) { machine_halt_forever(); }
