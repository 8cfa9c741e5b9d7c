// Only the road of a firmware that offers no initrd is built so far: no
// LoadFile2 provider is asked for and no "initrd=" file is read, so the boot
// goes on without an initrd.
#include "efistub/initrd_loading.h"

extern "C" efi_status initrd_into_memory(void*, uint64_t, uint64_t, initrd_table**) { return EFI_SUCCESS; }
