// The firmware services of firmware_services.h, through the call forms.
#include "efistub/firmware_services.h"

#include "efistub/firmware_calls.h"

namespace {

template <typename W>
void write_console(const uint16_t* text) {
  // The table field is an integer of W's width; passing through uintptr_t zero-extends a 32-bit
  // firmware address before it becomes a pointer.
  void* con_out = reinterpret_cast<void*>(static_cast<uintptr_t>(system_table<W>().con_out));
  efi_text_output_string(con_out, text);
}

template <typename W>
void read_load_options(const void* loaded_image, const uint16_t** options, uint32_t* option_bytes) {
  // load_options_size counts bytes, not UTF-16 units, so three units report 6. The caller gets the
  // address of the firmware's own text; nothing is copied here.
  const auto& image = protocol_view<efi_loaded_image, W>(loaded_image);
  *options = reinterpret_cast<const uint16_t*>(static_cast<uintptr_t>(image.load_options));
  *option_bytes = image.load_options_size;
}

}  // namespace

extern "C" {

efi_status stub_allocate_pool(uint32_t memory_type, uint64_t size, void** buffer) {
  return efi_allocate_pool(memory_type, size, buffer);
}

void stub_free_pool(void* buffer) { efi_free_pool(buffer); }

void console_write_wide(const uint16_t* text) {
  if (firmware_is_native())
    write_console<uint64_t>(text);
  else
    write_console<uint32_t>(text);
}

void loaded_image_load_options(const void* loaded_image, const uint16_t** options, uint32_t* option_bytes) {
  // The layout has to be picked at run time: load_options sits at 0x38 on 64-bit firmware and at
  // 0x1c on 32-bit firmware.
  if (firmware_is_native())
    read_load_options<uint64_t>(loaded_image, options, option_bytes);
  else
    read_load_options<uint32_t>(loaded_image, options, option_bytes);
}

}  // extern "C"
