// Random bytes from the firmware: for the placement seed, and the seed table
// handed to the kernel proper.
#pragma once

#include <stdint.h>

#include "efistub/efi_base.h"
#include "image/record_layout.h"

struct __attribute__((packed)) seed_table_record {
  uint32_t seed_length;
  uint8_t seed_data[];
};
RECORD_FIELD_AT(seed_table_record, seed_data, 4);

// Fresh firmware bytes asked for, and the largest earlier-stage seed carried
// over.
constexpr uint32_t fresh_seed_bytes = 32;
constexpr uint32_t carried_seed_limit = 512;

// 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b: the seed table, and the vendor of the
// "RandomSeed" variable.
constexpr efi_guid seed_table_guid = make_efi_guid(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81e58aadf180f57bull);
constexpr efi_guid EFI_RNG_ALGORITHM_RAW = make_efi_guid(0xe43176d7, 0xb6e8, 0x4827, 0xb7847ffdc4b68561ull);

// Bytes of an earlier stage's table that are carried over: its length when
// at most 512, else none.
uint32_t carried_seed_bytes(const seed_table_record* earlier);

// Pool bytes for a record of these parts; all ones when the record's length
// would not fit a signed 32-bit count, so that the request fails.
uint64_t seed_record_request_bytes(uint64_t fresh, uint64_t variable, uint64_t carried);

extern "C" {
efi_status rng_protocol_fill(uint64_t bytes, void* buffer);
efi_status publish_seed_table();
}
