// Unpacking the kernel payload: decode the zstd frame, place the ELF
// segments, apply the relocation lists.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Physical address the kernel proper is linked at; also the virtual base at
// which no relocation is needed.
constexpr uint64_t kernel_link_base = 0x1000000;
// Added to a sign-extended relocation word to reach the field's offset.
constexpr uint64_t relocation_bias = 0x7f000000;

using error_callback = void (*)(const char* message);

// Where a payload and its build-time facts are.
struct kernel_payload_view {
  const uint8_t* payload;        // the zstd frame, then the u32 size trailer
  uint32_t payload_length;       // kernel_payload_length
  uint32_t unpacked_size;        // kernel_unpacked_size
  uint64_t target_limit;         // relocation_target_limit
};

// The image's own payload (defined in the image only).
extern "C" uint64_t unpack_kernel_payload(uint64_t output, uint64_t virt, error_callback callback);

// Returns the entry's offset from output, or ~0 after a decoding failure
// that the callback returned from.
uint64_t unpack_payload_view(const kernel_payload_view& payload, uint64_t output, uint64_t virt,
                             error_callback callback);

// Hands the callback the message for a zstd error result; returns ~0.
uint64_t zstd_failure_to_callback(size_t result, error_callback callback);
