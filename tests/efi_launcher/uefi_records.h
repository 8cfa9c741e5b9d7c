// The UEFI records the launcher uses, in the natural layout of the target it
// is built for (i686: 4-byte pointers and UINTN, 8-byte alignment of u64 as
// the UEFI calling convention has it). Built for a *-windows target, whose
// default calling convention is the firmware's, so the function pointers
// need no attribute. Only the members the launcher calls are typed; the
// others keep their slots as opaque pointers.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace uefi {

using status = uintptr_t;
using handle = void*;

constexpr status error_bit = uintptr_t{1} << (sizeof(uintptr_t) * 8 - 1);
constexpr status success = 0;
constexpr status load_error = error_bit | 1;
constexpr status invalid_parameter = error_bit | 2;
constexpr status unsupported = error_bit | 3;
constexpr status buffer_too_small = error_bit | 5;
constexpr status out_of_resources = error_bit | 9;

struct guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

struct table_header {
  uint64_t signature;
  uint32_t revision;
  uint32_t header_size;
  uint32_t crc32;
  uint32_t reserved;
};

struct simple_text_output {
  void* reset;
  status (*output_string)(simple_text_output* self, const char16_t* text);
};

// The memory types and allocation kinds the launcher asks for.
enum : uint32_t {
  allocate_any_pages = 0,
  allocate_address = 2,
  loader_code = 1,
  loader_data = 2,
  conventional_memory = 7,
  acpi_reclaim_memory = 9,
};

struct memory_descriptor {
  uint32_t type;
  uint64_t physical_start;
  uint64_t virtual_start;
  uint64_t page_count;
  uint64_t attribute;
};

struct boot_services {
  table_header header;
  void* raise_tpl;
  void* restore_tpl;
  status (*allocate_pages)(uint32_t kind, uint32_t memory_type, uintptr_t pages, uint64_t* address);
  status (*free_pages)(uint64_t address, uintptr_t pages);
  status (*get_memory_map)(uintptr_t* map_bytes, memory_descriptor* map, uintptr_t* map_key,
                           uintptr_t* descriptor_size, uint32_t* descriptor_version);
  status (*allocate_pool)(uint32_t memory_type, uintptr_t bytes, void** buffer);
  status (*free_pool)(void* buffer);
  void* event_services[6];
  void* protocol_interface_services[3];
  status (*handle_protocol)(handle owner, const guid* protocol, void** interface);
};

struct system_table {
  table_header header;
  const char16_t* firmware_vendor;
  uint32_t firmware_revision;
  handle console_in_handle;
  void* console_in;
  handle console_out_handle;
  simple_text_output* console_out;
  handle standard_error_handle;
  simple_text_output* standard_error;
  void* runtime_services;
  boot_services* boot;
  uintptr_t table_entry_count;
  void* configuration_table;
};

struct loaded_image {
  uint32_t revision;
  handle parent_handle;
  system_table* system;
  handle device_handle;
  void* file_path;
  void* reserved;
  uint32_t load_options_size;
  void* load_options;
  void* image_base;
  uint64_t image_size;
  uint32_t image_code_type;
  uint32_t image_data_type;
  void* unload;
};

struct file {
  uint64_t revision;
  status (*open)(file* self, file** opened, const char16_t* name, uint64_t mode, uint64_t attributes);
  status (*close)(file* self);
  void* remove;
  status (*read)(file* self, uintptr_t* bytes, void* buffer);
  void* write;
  status (*get_position)(file* self, uint64_t* position);
  status (*set_position)(file* self, uint64_t position);
};

struct simple_file_system {
  uint64_t revision;
  status (*open_volume)(simple_file_system* self, file** root);
};

constexpr uint64_t file_mode_read = 1;
// SetPosition to this moves to the end of the file.
constexpr uint64_t file_position_end = ~uint64_t{0};

constexpr guid loaded_image_protocol = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid simple_file_system_protocol = {0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

#if defined(__i386__)
// The 32-bit layouts, as 32-bit firmware hands them out.
static_assert(offsetof(boot_services, allocate_pages) == 0x20);
static_assert(offsetof(boot_services, get_memory_map) == 0x28);
static_assert(offsetof(boot_services, allocate_pool) == 0x2c);
static_assert(offsetof(boot_services, handle_protocol) == 0x58);
static_assert(offsetof(system_table, console_out) == 0x2c);
static_assert(offsetof(system_table, boot) == 0x3c);
static_assert(offsetof(loaded_image, device_handle) == 0x0c);
static_assert(offsetof(loaded_image, load_options_size) == 0x18);
static_assert(offsetof(loaded_image, load_options) == 0x1c);
static_assert(offsetof(loaded_image, image_size) == 0x28);
static_assert(offsetof(memory_descriptor, physical_start) == 0x08);
static_assert(sizeof(memory_descriptor) == 0x28);
static_assert(offsetof(file, open) == 0x08);
static_assert(offsetof(file, read) == 0x14);
static_assert(offsetof(file, get_position) == 0x1c);
static_assert(offsetof(file, set_position) == 0x20);
static_assert(offsetof(simple_file_system, open_volume) == 0x08);
#endif

}  // namespace uefi
