// The frame buffer described to the kernel proper in the block's
// display_record: a graphics-output instance and its mode (as the
// "video=efifb:" request asks), else the older UGA-draw protocol.
#pragma once

#include <stdint.h>

#include "efistub/device_protocols.h"
#include "efistub/efi_base.h"
#include "image/boot_parameter_block.h"

extern "C" {
// From a graphics-output instance; handle_buffer_bytes is the size the
// firmware asked for. 0 also when a requested mode could not be set;
// EFI_NOT_FOUND when no usable instance exists, else the status of a failed
// allocation or handle lookup.
efi_status configure_framebuffer(boot_parameter_block* block, const efi_guid* graphics_output_guid,
                                 uint64_t handle_buffer_bytes);
// From a UGA-draw instance when one reports a mode.
void uga_display_fallback(boot_parameter_block* block);

// 32 for every format but the bit-mask one, whose depth is the span from
// the lowest to the highest bit of the four masks together (0 without bits).
uint8_t bits_per_pixel_of_format(uint32_t pixel_format, efi_pixel_bitmask masks);
// Position of the lowest set bit and the span up to the highest; 0 and 0
// for a zero mask.
void mask_to_field(uint32_t mask, uint8_t* position, uint8_t* size);
// A key from the console input, or EFI_TIMEOUT after timeout_us
// microseconds; EFI_UNSUPPORTED without console input.
efi_status key_or_timeout(uint64_t timeout_us, efi_input_key* key);
}
