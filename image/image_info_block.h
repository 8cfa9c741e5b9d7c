// The read-only block that tells outside loaders what the image accepts.
#pragma once

#include "image/record_layout.h"

struct __attribute__((packed)) image_info_block {
  uint32_t info_magic;
  uint32_t info_fixed_length;
  uint32_t info_total_length;
  uint32_t highest_node_type;
};

constexpr uint32_t image_info_magic = 0x78657651;  // "Qvex"

RECORD_FIELD_AT(image_info_block, info_magic, 0x00);
RECORD_FIELD_AT(image_info_block, info_fixed_length, 0x04);
RECORD_FIELD_AT(image_info_block, info_total_length, 0x08);
RECORD_FIELD_AT(image_info_block, highest_node_type, 0x0c);
RECORD_SIZE_IS(image_info_block, 16);
