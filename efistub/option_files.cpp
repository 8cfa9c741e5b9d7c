// A file name runs from just after the option to a NUL, LF or space. It is
// first tried as a device-path text, which may lead to another volume, and
// otherwise taken as a path on the volume the image came from.
#include "efistub/option_files.h"

#include "efistub/boot_services_helpers.h"
#include "efistub/file_protocols.h"
#include "efistub/firmware_calls.h"
#include "efistub/firmware_services.h"
#include "efistub/load_options.h"
#include "efistub/stub_console.h"
#include "lib/string_routines.h"
#include "lib/stub_options.h"

extern "C" {
void* device_path_from_text_interface;
}

namespace {

constexpr uint64_t read_chunk = 0x100000;
constexpr uint32_t name_units = 256;
constexpr uint32_t longest_option_name = name_units - 1;
constexpr uint32_t device_path_header = sizeof(efi_device_path_node);
// A path copied from a device-path node leaves the area's last unit 0.
constexpr uint32_t longest_node_path_bytes = 2 * (name_units - 1);

// GetInfo's record; the file name taken from the options is built in its
// name area.
struct file_info_buffer {
  efi_file_info info;
  uint16_t name[name_units];
};
RECORD_SIZE_IS(file_info_buffer, 592);

template <typename W>
efi_handle device_handle_in(const void* loaded_image) {
  return reinterpret_cast<efi_handle>(
      static_cast<uintptr_t>(protocol_view<efi_loaded_image, W>(loaded_image).device_handle));
}
efi_handle image_device_handle(const void* loaded_image) {
  return firmware_is_native() ? device_handle_in<uint64_t>(loaded_image) : device_handle_in<uint32_t>(loaded_image);
}

uint64_t pages_for(uint64_t bytes) { return bytes / efi_page_size + ((bytes % efi_page_size) != 0); }
void* at_address(uint64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

// The volume that the name, read as a device-path text, leads to; the
// path's file part replaces the name. EFI_UNSUPPORTED or EFI_NOT_FOUND when
// the text leads to no file system.
efi_status open_volume_by_path(uint16_t* name, void** volume) {
  if (!device_path_from_text_interface &&
      efi_locate_protocol(&device_path_from_text_protocol_guid, nullptr, &device_path_from_text_interface) !=
          EFI_SUCCESS) {
    device_path_from_text_interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  void* path = efi_convert_text_to_device_path(device_path_from_text_interface, name);
  // A text the firmware cannot convert names no device at all.
  if (!path) return EFI_NOT_FOUND;
  efi_handle device = nullptr;
  void* file_system = nullptr;
  if (efi_locate_device_path(&simple_file_system_protocol_guid, &path, &device) != EFI_SUCCESS ||
      efi_handle_protocol(device, &simple_file_system_protocol_guid, &file_system) != EFI_SUCCESS)
    return EFI_NOT_FOUND;

  const auto* node = static_cast<const efi_device_path_node*>(path);
  if (node->type != device_path_type_media || node->subtype != device_path_subtype_file_path) {
    console_print_levelled(STUB_LEVEL_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", node->type,
                           node->subtype);
    return EFI_LOAD_ERROR;
  }
  uint32_t text_bytes = node->length > device_path_header ? node->length - device_path_header : 0;
  if (text_bytes > longest_node_path_bytes) text_bytes = longest_node_path_bytes;
  BOOTLIB_NAME(memset)(name, 0, 2 * name_units);
  BOOTLIB_NAME(memcpy)(name, node + 1, text_bytes);

  efi_status status = efi_open_volume(file_system, volume);
  if (status != EFI_SUCCESS) console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to open volume\n");
  return status;
}

efi_status open_image_volume(const void* loaded_image, void** volume) {
  void* file_system = nullptr;
  efi_status status = efi_handle_protocol(image_device_handle(loaded_image), &simple_file_system_protocol_guid,
                                          &file_system);
  if (status != EFI_SUCCESS) {
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  status = efi_open_volume(file_system, volume);
  if (status != EFI_SUCCESS) console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to open volume\n");
  return status;
}

// Room for more bytes after total in *buffer: a larger run of pages when
// the last page's slack does not hold them, the old contents moved over.
efi_status make_room(uint64_t total, uint64_t more, uint64_t soft_limit, uint64_t hard_limit, uint64_t* buffer) {
  // A file size that wraps the total would leave the read without room.
  if (more > ~0ull - total) return EFI_OUT_OF_RESOURCES;
  const uint64_t needed = total + more;
  if (pages_for(needed) <= pages_for(total)) return EFI_SUCCESS;
  uint64_t fresh = 0;
  efi_status status;
  if (soft_limit < hard_limit) {
    status = allocate_below_limit(needed, &fresh, soft_limit);
    if (status == EFI_OUT_OF_RESOURCES) status = allocate_below_limit(needed, &fresh, hard_limit);
  } else {
    status = allocate_below_limit(needed, &fresh, hard_limit);
  }
  if (status != EFI_SUCCESS) return status;
  if (*buffer) {
    BOOTLIB_NAME(memcpy)(at_address(fresh), at_address(*buffer), total);
    free_page_range(total, *buffer);
  }
  *buffer = fresh;
  return EFI_SUCCESS;
}

efi_status read_whole_file(void* file, uint64_t position, uint64_t remaining, uint64_t chunk) {
  while (remaining > 0) {
    const uint64_t requested = remaining < chunk ? remaining : chunk;
    uint64_t count = requested;
    efi_status status = efi_file_read(file, &count, at_address(position));
    if (status != EFI_SUCCESS) return status;
    // A count above the request would carry the next read past the buffer,
    // and no bytes before the end would never finish.
    if (count == 0 || count > requested) return EFI_LOAD_ERROR;
    position += count;
    remaining -= count;
  }
  return EFI_SUCCESS;
}

void close_both(void* file, void* volume) {
  efi_file_close(file);
  efi_file_close(volume);
}

}  // namespace

extern "C" efi_status load_option_files(const void* loaded_image, const uint16_t* option, int option_bytes,
                                        uint64_t soft_limit, uint64_t hard_limit, uint64_t* address, uint64_t* size) {
  if (!address || !size) return EFI_INVALID_PARAMETER;
  const uint16_t* options = nullptr;
  uint32_t options_bytes = 0;
  loaded_image_load_options(loaded_image, &options, &options_bytes);
  unwrap_whole_load_option(&options, &options_bytes);
  const uint32_t units = options ? options_bytes / 2 : 0;
  const uint32_t option_units = static_cast<uint32_t>(option_bytes) / 2;
  const uint64_t chunk = no_chunk ? ~0ull : read_chunk;

  file_info_buffer info;
  uint64_t total = 0, buffer = 0;
  efi_status status = EFI_SUCCESS;
  for (uint32_t from = 0;;) {
    // i: the unit just after an occurrence; at least one must follow it.
    uint32_t i = from + option_units;
    while (i < units && compare_bytes(options + i - option_units, option, 2 * option_units) != 0) i++;
    if (i >= units) break;

    uint32_t next = i;
    while (next < units && (options[next] == '/' || options[next] == '\\')) next++;
    uint32_t copied = 0;
    while (next < units && copied < longest_option_name) {
      const uint16_t unit = options[next++];
      if (unit == 0 || unit == '\n' || unit == ' ') break;
      info.name[copied++] = unit;
    }
    info.name[copied] = 0;
    from = next;

    void* volume = nullptr;
    status = open_volume_by_path(info.name, &volume);
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_FOUND) status = open_image_volume(loaded_image, &volume);
    if (status != EFI_SUCCESS) break;

    for (uint32_t k = 0; k < name_units && info.name[k]; k++)
      if (info.name[k] == '/') info.name[k] = '\\';
    void* file = nullptr;
    status = efi_file_open(volume, &file, info.name, efi_file_mode_read, 0);
    if (status != EFI_SUCCESS) {
      console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to open file: %ls\n", info.name);
      efi_file_close(volume);
      break;
    }
    uint64_t info_bytes = sizeof info;
    status = efi_file_get_info(file, &file_info_guid, &info_bytes, &info);
    if (status != EFI_SUCCESS) {
      console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to get file info\n");
      close_both(file, volume);
      break;
    }
    const uint64_t file_size = info.info.file_size;
    status = make_room(total, file_size, soft_limit, hard_limit, &buffer);
    if (status != EFI_SUCCESS) {
      console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to allocate memory for files\n");
      close_both(file, volume);
      break;
    }
    status = read_whole_file(file, buffer + total, file_size, chunk);
    if (status != EFI_SUCCESS) {
      console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to read file\n");
      close_both(file, volume);
      free_page_range(total + file_size, buffer);
      return status;
    }
    close_both(file, volume);
    total += file_size;
  }
  if (status != EFI_SUCCESS) {
    free_page_range(total, buffer);
    return status;
  }
  *address = buffer;
  *size = total;
  return total != 0 ? EFI_SUCCESS : EFI_NOT_READY;
}
