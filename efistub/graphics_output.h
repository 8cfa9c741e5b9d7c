// The frame buffer described to the kernel proper in the block's
// display_record.
#pragma once

#include <stdint.h>

#include "efistub/efi_base.h"
#include "image/boot_parameter_block.h"

extern "C" {
// From a graphics-output instance; handle_buffer_bytes is the size the
// firmware asked for. EFI_NOT_FOUND when no usable instance exists.
efi_status configure_framebuffer(boot_parameter_block* block, const efi_guid* graphics_output_guid,
                                 uint64_t handle_buffer_bytes);
// From a UGA-draw instance when one reports a mode.
void uga_display_fallback(boot_parameter_block* block);
}
