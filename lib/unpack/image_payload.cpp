// The payload this image carries and the facts the build derived from it.
#include "lib/unpack/payload_unpack.h"
#include "payload_constants.h"

// extern keeps the constants visible to the EFI stub and the randomisation.
extern "C" {
extern const uint8_t kernel_payload_start[];
extern const uint32_t kernel_payload_length = KERNEL_PAYLOAD_LENGTH;
extern const uint32_t kernel_unpacked_size = KERNEL_UNPACKED_SIZE;
extern const uint64_t kernel_footprint_size = KERNEL_FOOTPRINT_SIZE;
extern const uint64_t kernel_code_span = KERNEL_CODE_SPAN;
extern const uint64_t relocation_target_limit = RELOCATION_TARGET_LIMIT;
}

extern "C" uint64_t unpack_kernel_payload(uint64_t output, uint64_t virt, error_callback callback) {
  kernel_payload_view view{kernel_payload_start, kernel_payload_length, kernel_unpacked_size,
                           relocation_target_limit};
  return unpack_payload_view(view, output, virt, callback);
}
