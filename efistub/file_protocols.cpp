/*
 * Wraps the firmware's file-related protocol functions so that callers need not know the
 * firmware's width. Each wrapper picks the 64-bit or 32-bit layout of the protocol record, reads
 * the function's address from it and makes the call in the matching form. On the 32-bit road
 * arguments become words, and the upper half of variables the firmware fills is cleared before the
 * call.
 */
#include "efistub/file_protocols.h"

#include "efistub/firmware_call_forms.h"

namespace {

using w64 = uint64_t;
using w32 = uint32_t;

using word::high;
using word::low;
using word::natural;
using word::pointer;

// The layout decides where a function is found: read is at 0x20 in the 64-bit record and at 0x14
// in the 32-bit one.
template <typename W>
const efi_file_protocol<W>& file_view(void* file) {
  return protocol_view<efi_file_protocol, W>(file);
}

}  // namespace

efi_status efi_load_file(void* load_file2, const void* file_path, bool boot_policy, uint64_t* buffer_size,
                         void* buffer) {
  const uint8_t policy = boot_policy ? 1 : 0;
  if (firmware_is_native())
    return call_native(protocol_view<efi_load_file2_protocol, w64>(load_file2).load_file, load_file2, file_path,
                       policy, buffer_size, buffer);
  clear_upper_half(buffer_size);
  return call_mixed(protocol_view<efi_load_file2_protocol, w32>(load_file2).load_file, pointer(load_file2),
                    pointer(file_path), policy, pointer(buffer_size), pointer(buffer));
}

// call_mixed would not do here, because it widens a status: a path at 0x80001000 would come back
// as 0x8000000000001000.
void* efi_convert_text_to_device_path(void* from_text, const uint16_t* text) {
  if (firmware_is_native())
    return reinterpret_cast<void*>(static_cast<uintptr_t>(call_native(
        protocol_view<efi_device_path_from_text_protocol, w64>(from_text).convert_text_to_device_path, text)));
  // A pointer comes back, not a status: only its low half is meaningful.
  const uint32_t path = static_cast<uint32_t>(
      firmware_call_32(protocol_view<efi_device_path_from_text_protocol, w32>(from_text).convert_text_to_device_path,
                       pointer(text), 0, 0, 0, 0, 0, 0, 0));
  return reinterpret_cast<void*>(static_cast<uintptr_t>(path));
}

efi_status efi_open_volume(void* file_system, void** root) {
  if (firmware_is_native())
    return call_native(protocol_view<efi_simple_file_system_protocol, w64>(file_system).open_volume, file_system,
                       root);
  // Without this, stale upper bits would stay joined to the 32-bit address the firmware writes.
  clear_upper_half(root);
  return call_mixed(protocol_view<efi_simple_file_system_protocol, w32>(file_system).open_volume,
                    pointer(file_system), pointer(root));
}

efi_status efi_file_open(void* file, void** opened, const uint16_t* name, uint64_t mode, uint64_t attributes) {
  if (firmware_is_native()) return call_native(file_view<w64>(file).open, file, opened, name, mode, attributes);
  clear_upper_half(opened);
  // Seven words in all, since mode and attributes are 64-bit values passed by value: a mode of 1
  // goes as 1, then 0.
  return call_mixed(file_view<w32>(file).open, pointer(file), pointer(opened), pointer(name), low(mode), high(mode),
                    low(attributes), high(attributes));
}

efi_status efi_file_close(void* file) {
  if (firmware_is_native()) return call_native(file_view<w64>(file).close, file);
  return call_mixed(file_view<w32>(file).close, pointer(file));
}

efi_status efi_file_read(void* file, uint64_t* size, void* buffer) {
  if (firmware_is_native()) return call_native(file_view<w64>(file).read, file, size, buffer);
  // size carries the buffer's capacity in and the byte count out; clearing keeps the low half, so
  // a capacity below 4 GiB survives.
  clear_upper_half(size);
  return call_mixed(file_view<w32>(file).read, pointer(file), pointer(size), pointer(buffer));
}

efi_status efi_file_get_info(void* file, const efi_guid* type, uint64_t* size, void* buffer) {
  if (firmware_is_native()) return call_native(file_view<w64>(file).get_info, file, type, size, buffer);
  clear_upper_half(size);
  return call_mixed(file_view<w32>(file).get_info, pointer(file), pointer(type), pointer(size), pointer(buffer));
}
