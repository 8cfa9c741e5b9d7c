/*
 * Runs the unpacker once per call and folds its ways of ending into one outcome: a normal return,
 * a thrown fatal stop or the error callback. The callback receives only a message, so its result
 * travels through file-level variables, which are shared by all calls; calls must therefore not
 * overlap.
 */
#include "unpack_bridge.h"

#include "console_capture.h"
#include "lib/unpack/bump_heap.h"
#include "lib/unpack/payload_unpack.h"

namespace {
std::string callback_message;
bool callback_called = false;
void record_callback(const char* message) {
  callback_called = true;
  callback_message = message;
}
}  // namespace

unpack_outcome unpack_payload_into(const std::vector<uint8_t>& payload, uint32_t unpacked_size, uint64_t target_limit,
                                   uint8_t* output, uint64_t virt) {
  // A fatal stop leaves its blocks allocated: every case starts afresh.
  bump_heap = {};
  bump_heap_setup_if_unset();
  callback_called = false;
  kernel_payload_view view{payload.data(), static_cast<uint32_t>(payload.size()), unpacked_size, target_limit};
  unpack_outcome outcome;
  try {
    outcome.entry_offset = unpack_payload_view(view, reinterpret_cast<uint64_t>(output), virt, record_callback);
  } catch (const fatal_stop& stop) {
    outcome.stopped = true;
    outcome.message = stop.message;
  }
  // Looked at after the try block, so a callback counts however the unpacker ended, and its
  // message replaces a stop's.
  if (callback_called) {
    outcome.called_back = true;
    outcome.message = callback_message;
  }
  return outcome;
}
