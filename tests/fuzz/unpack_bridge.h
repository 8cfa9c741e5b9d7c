// The unpacker behind a plain interface, for targets that also include the
// payload builder (whose header names the same constants).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct unpack_outcome {
  bool stopped = false;     // a fatal stop, with its message
  bool called_back = false; // the error callback, with its message
  std::string message;
  uint64_t entry_offset = 0;
};

// Unpacks payload (frame and trailer) into output at the virtual base virt,
// on a fresh scratch heap.
unpack_outcome unpack_payload_into(const std::vector<uint8_t>& payload, uint32_t unpacked_size, uint64_t target_limit,
                                   uint8_t* output, uint64_t virt);
