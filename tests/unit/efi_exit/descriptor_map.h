// A firmware memory map as the firmware hands it over: a memory_map_buffer
// whose descriptors lie a configurable stride apart, the bytes past each
// descriptor's own 40 filled with a pattern nobody may read as a field.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "efistub/memory_map_buffer.h"

struct descriptor_spec {
  uint32_t type;
  uint64_t start, pages;
  uint64_t attribute = 0;
};

class descriptor_map {
 public:
  explicit descriptor_map(uint64_t stride = sizeof(efi_memory_descriptor)) : stride_(stride) {}
  descriptor_map(std::initializer_list<descriptor_spec> specs, uint64_t stride = sizeof(efi_memory_descriptor))
      : stride_(stride) {
    for (auto& s : specs) add(s);
  }

  void add(const descriptor_spec& s) {
    size_t at = body_.size();
    body_.resize(at + stride_, 0xa5);
    efi_memory_descriptor d;
    std::memset(&d, 0xa5, sizeof d);  // the padding after type too
    d.type = s.type;
    d.physical_start = s.start;
    d.virtual_start = 0x5a5a5a5a5a5a5a5aull;
    d.number_of_pages = s.pages;
    d.attribute = s.attribute;
    std::memcpy(body_.data() + at, &d, sizeof d);
    count_++;
  }

  uint64_t count() const { return count_; }
  uint64_t stride() const { return stride_; }

  // The memory_map_buffer around the descriptors, as GetMemoryMap leaves it.
  memory_map_buffer* buffer() {
    bytes_.assign(sizeof(memory_map_buffer) + body_.size(), 0);
    auto* map = reinterpret_cast<memory_map_buffer*>(bytes_.data());
    map->map_bytes = body_.size();
    map->buffer_bytes = body_.size();
    map->descriptor_size = stride_;
    map->descriptor_version = 1;
    if (!body_.empty()) std::memcpy(map->descriptors, body_.data(), body_.size());
    return map;
  }

 private:
  uint64_t stride_;
  uint64_t count_ = 0;
  std::vector<uint8_t> body_;
  std::vector<uint8_t> bytes_;
};
