#include "efistub/load_options.h"

#include "efistub/firmware_services.h"
#include "efistub/stub_console.h"
#include "lib/char_class.h"
#include "lib/stub_format.h"
#include "lib/unaligned.h"

extern "C" {
bool warned_load_option_descriptor;
bool warned_optional_data_workaround;
}

namespace {

constexpr uint32_t load_options_event = 1;
constexpr int command_line_bytes = 2047;  // the header's command_line_limit

// EFI_LOAD_OPTION: u32 Attributes, u16 FilePathListLength, then the
// Description (UTF-16 up to a 0 unit), the device-path list and the
// OptionalData.
constexpr uint32_t load_option_known_attributes = 0x1f09;  // ACTIVE, HIDDEN, CATEGORY
constexpr uint32_t description_offset = 6;
constexpr uint32_t device_path_header_bytes = 4;
constexpr uint8_t end_of_path_type = 0x7f;  // the top bit of the type is not looked at
constexpr uint8_t end_of_path_subtype = 0xff;

bool is_high_surrogate(uint16_t unit) { return (unit & 0xfc00) == 0xd800; }
bool is_low_surrogate(uint16_t unit) { return (unit & 0xfc00) == 0xdc00; }

// Where the OptionalData of a whole record starts, or 0 when the bytes are
// not one.
uint32_t optional_data_offset(const uint8_t* data, uint32_t size) {
  if (data == nullptr || size < description_offset) return 0;
  if (read_u32(data) & ~load_option_known_attributes) return 0;
  uint32_t list_bytes = read_u16(data + 4);
  uint32_t position = description_offset;
  for (;;) {
    if (size - position < 2) return 0;
    uint16_t unit = read_u16(data + position);
    position += 2;
    if (unit == 0) break;
  }
  uint32_t list_start = position;
  for (;;) {
    if (size - position < device_path_header_bytes) return 0;
    uint8_t type = data[position];
    uint8_t subtype = data[position + 1];
    uint16_t node_bytes = read_u16(data + position + 2);
    if (node_bytes < device_path_header_bytes || node_bytes > size - position) return 0;
    position += node_bytes;
    if ((type & end_of_path_type) == end_of_path_type && subtype == end_of_path_subtype) break;
  }
  if (position != list_start + list_bytes) return 0;
  return position;
}

// Bytes of UTF-8 the options convert to: up to a 0 unit or LF, a final
// high surrogate dropped, and a line above the limit cut before its last
// blank outside double quotes (to nothing when there is none).
int command_line_length(const void* options, uint32_t units) {
  int count = 0;
  int cut = 0;
  bool quoted = false;
  for (uint32_t i = 0; i < units; ++i) {
    uint16_t c = utf16_unit(options, i);
    if (c < 0x80) {
      if (c == 0 || c == '\n') return count;
      if (c == '"')
        quoted = !quoted;
      else if (!quoted && (char_class_table[c] & char_class_space))
        cut = count;
      count += 1;
    } else {
      count += c < 0x800 ? 2 : 3;
    }
    if (is_high_surrogate(c)) {
      if (i + 1 == units) return count - 3;
      if (is_low_surrogate(utf16_unit(options, i + 1))) {
        count += 1;
        ++i;
      }
    }
    if (count > command_line_bytes) {
      console_print_levelled(STUB_LEVEL_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", cut);
      return cut;
    }
  }
  return count;
}

}  // namespace

extern "C" {

void unwrap_whole_load_option(const uint16_t** options, uint32_t* option_bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(*options);
  uint32_t size = *option_bytes;
  uint32_t offset = optional_data_offset(data, size);
  if (offset == 0) return;
  if (!warned_load_option_descriptor) {
    console_print_levelled(STUB_LEVEL_WARNING "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    warned_load_option_descriptor = true;
  }
  if (!warned_optional_data_workaround) {
    console_print_levelled(STUB_LEVEL_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
    warned_optional_data_workaround = true;
  }
  uint32_t rest = size - offset;
  *options = rest != 0 ? reinterpret_cast<const uint16_t*>(data + offset) : nullptr;
  *option_bytes = rest;
}

char* load_options_to_command_line(const void* loaded_image, int* command_line_size) {
  const uint16_t* options = nullptr;
  uint32_t option_bytes = 0;
  loaded_image_load_options(loaded_image, &options, &option_bytes);
  // The raw bytes, before any unwrapping; a size without options names
  // nothing to measure.
  if (options != nullptr && option_bytes != 0)
    measure_boot_event(reinterpret_cast<uint64_t>(options), option_bytes, load_options_event);
  unwrap_whole_load_option(&options, &option_bytes);

  int length = options != nullptr ? command_line_length(options, option_bytes / 2) : 0;
  void* pool = nullptr;
  if (stub_allocate_pool(EfiLoaderData, static_cast<uint64_t>(length) + 1, &pool) != EFI_SUCCESS) return nullptr;
  auto* line = static_cast<char*>(pool);
  stub_snprintf(line, static_cast<uint64_t>(length) + 1, "%.*ls", length, options);
  *command_line_size = length + 1;
  return line;
}

}  // extern "C"
