// Only the road of a firmware without a usable adapter is built so far: no
// instance is chosen, and the display_record stays as the main flow zeroed
// it.
#include "efistub/graphics_output.h"

extern "C" efi_status configure_framebuffer(boot_parameter_block*, const efi_guid*, uint64_t) {
  return EFI_NOT_FOUND;
}

extern "C" void uga_display_fallback(boot_parameter_block*) {}
