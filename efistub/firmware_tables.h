// The firmware's tables and the protocol interfaces the stub calls, in the
// UEFI layouts. Each record is written once over the firmware's natural word
// W: uint64_t gives the layout of 64-bit firmware, uint32_t that of 32-bit
// firmware. Pointers and UINTN fields are W-wide; function slots hold the
// function's address. UEFI aligns every field naturally (a u64 on 8 bytes on
// both kinds of firmware), which is what the compiler does here too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efistub/efi_base.h"
#include "image/record_layout.h"

// Asserts a field offset in both layouts of a W-parameterised record.
#define EFI_FIELD_AT(record, field, offset64, offset32)     \
  RECORD_FIELD_AT(record<uint64_t>, field, offset64);       \
  RECORD_FIELD_AT(record<uint32_t>, field, offset32)
// Checks the whole size in both layouts, tail padding included, so a slot added or dropped after
// the last checked offset still trips an assertion. The closing semicolon is left to the use.
#define EFI_SIZE_IS(record, size64, size32)  \
  RECORD_SIZE_IS(record<uint64_t>, size64);  \
  RECORD_SIZE_IS(record<uint32_t>, size32)

// Leads the system, boot-services and runtime-services tables. Its fixed-width fields take 24
// bytes on both kinds of firmware, so the first W field after it is at 0x18 in either layout.
struct efi_table_header {
  uint64_t signature;
  uint32_t revision;
  uint32_t header_size;
  uint32_t crc32;
  uint32_t reserved;
};
RECORD_SIZE_IS(efi_table_header, 24);

// Seen as a little-endian u64, the first character is the lowest byte: 0x49 is the leading I.
constexpr uint64_t efi_system_table_signature = 0x5453595320494249ull;  // "IBI SYST"
constexpr uint64_t dxe_services_signature = 0x565245535f455844ull;      // "DXE_SERV"

// The u32 revision shifts the layouts apart: on 64-bit firmware it ends at 0x24 and four bytes of
// padding put console_in_handle at 0x28, while on 32-bit firmware it ends at 0x20 and the handle
// follows directly.
template <typename W>
struct efi_system_table {
  efi_table_header header;
  W firmware_vendor;  // UTF-16 text
  uint32_t firmware_revision;
  W console_in_handle;
  W con_in;
  W console_out_handle;
  W con_out;
  W standard_error_handle;
  W std_err;
  W runtime_services;
  W boot_services;
  // Counts entries of configuration_table, not bytes; the stride between them is the size of
  // efi_configuration_entry in the same W.
  W number_of_table_entries;
  W configuration_table;
};
EFI_FIELD_AT(efi_system_table, firmware_vendor, 0x18, 0x18);
EFI_FIELD_AT(efi_system_table, firmware_revision, 0x20, 0x1c);
EFI_FIELD_AT(efi_system_table, con_in, 0x30, 0x24);
EFI_FIELD_AT(efi_system_table, con_out, 0x40, 0x2c);
EFI_FIELD_AT(efi_system_table, runtime_services, 0x58, 0x38);
EFI_FIELD_AT(efi_system_table, boot_services, 0x60, 0x3c);
EFI_FIELD_AT(efi_system_table, number_of_table_entries, 0x68, 0x40);
EFI_FIELD_AT(efi_system_table, configuration_table, 0x70, 0x44);
EFI_SIZE_IS(efi_system_table, 0x78, 0x48);

// One entry of the configuration-table array: 24 bytes on 64-bit firmware,
// 20 on 32-bit firmware (the GUID has byte alignment).
template <typename W>
struct __attribute__((packed)) efi_configuration_entry {
  efi_guid vendor_guid;
  // Packing gives the record an alignment of one byte, so the compiler assumes nothing about where
  // this word lies.
  W vendor_table;
};
EFI_FIELD_AT(efi_configuration_entry, vendor_table, 16, 16);
EFI_SIZE_IS(efi_configuration_entry, 24, 20);

// After the header come 44 slots in the order UEFI fixes, so slot i lies at 24 + 8i or 24 + 4i.
// allocate_pool is slot 5: 24 + 40 = 0x40 and 24 + 20 = 0x2c. Even a slot nobody calls must stay,
// since removing it would send calls through later slots to the wrong function.
template <typename W>
struct efi_boot_services {
  efi_table_header header;
  W raise_tpl;
  W restore_tpl;
  W allocate_pages;
  W free_pages;
  W get_memory_map;
  W allocate_pool;
  W free_pool;
  W create_event;
  W set_timer;
  W wait_for_event;
  W signal_event;
  W close_event;
  W check_event;
  W install_protocol_interface;
  W reinstall_protocol_interface;
  W uninstall_protocol_interface;
  W handle_protocol;
  W reserved;
  W register_protocol_notify;
  W locate_handle;
  W locate_device_path;
  W install_configuration_table;
  W load_image;
  W start_image;
  W exit;
  W unload_image;
  W exit_boot_services;
  W get_next_monotonic_count;
  W stall;
  W set_watchdog_timer;
  W connect_controller;
  W disconnect_controller;
  W open_protocol;
  W close_protocol;
  W open_protocol_information;
  W protocols_per_handle;
  W locate_handle_buffer;
  W locate_protocol;
  W install_multiple_protocol_interfaces;
  W uninstall_multiple_protocol_interfaces;
  W calculate_crc32;
  W copy_mem;
  W set_mem;
  W create_event_ex;
};
EFI_FIELD_AT(efi_boot_services, allocate_pages, 0x28, 0x20);
EFI_FIELD_AT(efi_boot_services, free_pages, 0x30, 0x24);
EFI_FIELD_AT(efi_boot_services, get_memory_map, 0x38, 0x28);
EFI_FIELD_AT(efi_boot_services, allocate_pool, 0x40, 0x2c);
EFI_FIELD_AT(efi_boot_services, free_pool, 0x48, 0x30);
EFI_FIELD_AT(efi_boot_services, create_event, 0x50, 0x34);
EFI_FIELD_AT(efi_boot_services, set_timer, 0x58, 0x38);
EFI_FIELD_AT(efi_boot_services, wait_for_event, 0x60, 0x3c);
EFI_FIELD_AT(efi_boot_services, close_event, 0x70, 0x44);
EFI_FIELD_AT(efi_boot_services, handle_protocol, 0x98, 0x58);
EFI_FIELD_AT(efi_boot_services, locate_handle, 0xb0, 0x64);
EFI_FIELD_AT(efi_boot_services, locate_device_path, 0xb8, 0x68);
EFI_FIELD_AT(efi_boot_services, install_configuration_table, 0xc0, 0x6c);
EFI_FIELD_AT(efi_boot_services, exit, 0xd8, 0x78);
EFI_FIELD_AT(efi_boot_services, exit_boot_services, 0xe8, 0x80);
EFI_FIELD_AT(efi_boot_services, stall, 0xf8, 0x88);
EFI_FIELD_AT(efi_boot_services, disconnect_controller, 0x110, 0x94);
EFI_FIELD_AT(efi_boot_services, locate_protocol, 0x140, 0xac);
EFI_FIELD_AT(efi_boot_services, create_event_ex, 0x170, 0xc4);
EFI_SIZE_IS(efi_boot_services, 0x178, 0xc8);

// Fourteen slots follow the header: 24 + 14 * 8 = 0x88 and 24 + 14 * 4 = 0x50. Unlike the boot
// services, these remain available after ExitBootServices.
template <typename W>
struct efi_runtime_services {
  efi_table_header header;
  W get_time;
  W set_time;
  W get_wakeup_time;
  W set_wakeup_time;
  W set_virtual_address_map;
  W convert_pointer;
  W get_variable;
  W get_next_variable_name;
  W set_variable;
  W get_next_high_monotonic_count;
  W reset_system;
  W update_capsule;
  W query_capsule_capabilities;
  W query_variable_info;
};
EFI_FIELD_AT(efi_runtime_services, get_variable, 0x48, 0x30);
EFI_FIELD_AT(efi_runtime_services, set_variable, 0x58, 0x38);
EFI_SIZE_IS(efi_runtime_services, 0x88, 0x50);

template <typename W>
struct efi_simple_text_output {
  W reset;
  W output_string;
  W test_string;
  W query_mode;
  W set_mode;
  W set_attribute;
  W clear_screen;
  W set_cursor_position;
  W enable_cursor;
  // The one slot here that is not a function: it points to the console's current mode data.
  W mode;
};
EFI_FIELD_AT(efi_simple_text_output, output_string, 8, 4);
EFI_SIZE_IS(efi_simple_text_output, 0x50, 0x28);

// Only the 32-bit layout needs padding before image_size: image_base ends at 0x24 and the u64
// moves up to 0x28. There unload ends at 0x3c, and the same alignment rounds the record up to
// 0x40.
template <typename W>
struct efi_loaded_image {
  uint32_t revision;
  W parent_handle;
  W system_table;
  W device_handle;
  W file_path;
  W reserved;
  uint32_t load_options_size;
  W load_options;
  W image_base;
  uint64_t image_size;
  uint32_t image_code_type;
  uint32_t image_data_type;
  W unload;
};
EFI_FIELD_AT(efi_loaded_image, device_handle, 0x18, 0xc);
EFI_FIELD_AT(efi_loaded_image, file_path, 0x20, 0x10);
EFI_FIELD_AT(efi_loaded_image, load_options_size, 0x30, 0x18);
EFI_FIELD_AT(efi_loaded_image, load_options, 0x38, 0x1c);
EFI_FIELD_AT(efi_loaded_image, image_base, 0x40, 0x20);
EFI_FIELD_AT(efi_loaded_image, image_size, 0x48, 0x28);
EFI_FIELD_AT(efi_loaded_image, unload, 0x58, 0x38);
EFI_SIZE_IS(efi_loaded_image, 0x60, 0x40);

// The same on both kinds of firmware; the map's stride is the descriptor
// size the firmware reports, which may exceed this record.
struct efi_memory_descriptor {
  // Four bytes of padding follow on both kinds of firmware, which puts physical_start at 8.
  // Stepping through a map by sizeof would go wrong as soon as the firmware reports, say, 48 bytes
  // per descriptor instead of 40.
  uint32_t type;
  uint64_t physical_start;
  uint64_t virtual_start;
  // In units of 4 KiB whatever page size the processor uses, so 256 pages are 1 MiB.
  uint64_t number_of_pages;
  uint64_t attribute;
};
RECORD_FIELD_AT(efi_memory_descriptor, physical_start, 0x08);
RECORD_FIELD_AT(efi_memory_descriptor, virtual_start, 0x10);
RECORD_FIELD_AT(efi_memory_descriptor, number_of_pages, 0x18);
RECORD_FIELD_AT(efi_memory_descriptor, attribute, 0x20);
RECORD_SIZE_IS(efi_memory_descriptor, 40);

// Memory attributes.
constexpr uint64_t EFI_MEMORY_WB = 0x8;
// The attributes are single bits of one word and combine by OR. XP forbids execution and RO
// forbids writes, so both together are 0x24000.
constexpr uint64_t EFI_MEMORY_XP = 0x4000;
constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr uint64_t EFI_MEMORY_RO = 0x20000;
constexpr uint64_t EFI_MEMORY_SP = 0x40000;

template <typename W>
struct efi_rng_protocol {
  W get_info;
  W get_rng;
};
EFI_FIELD_AT(efi_rng_protocol, get_rng, 8, 4);

// Set turns the given attribute bits on for a range and clear turns them off, each leaving other
// bits alone; swapping one attribute for another therefore takes both calls.
template <typename W>
struct efi_memory_attribute_protocol {
  W get_memory_attributes;
  W set_memory_attributes;
  W clear_memory_attributes;
};
EFI_FIELD_AT(efi_memory_attribute_protocol, set_memory_attributes, 8, 4);
EFI_FIELD_AT(efi_memory_attribute_protocol, clear_memory_attributes, 0x10, 8);

template <typename W>
struct efi_graphics_output_protocol {
  W query_mode;
  W set_mode;
  W blt;
  // The address of an efi_graphics_output_mode in the same W, not a function; it is followed to
  // read the current mode.
  W mode;
};
EFI_FIELD_AT(efi_graphics_output_protocol, mode, 0x18, 0xc);

template <typename W>
struct efi_graphics_output_mode {
  // A count: valid mode numbers run from 0 to max_mode - 1.
  uint32_t max_mode;
  uint32_t mode;
  W info;
  W size_of_info;
  uint64_t frame_buffer_base;
  W frame_buffer_size;
};
EFI_FIELD_AT(efi_graphics_output_mode, info, 8, 8);
EFI_FIELD_AT(efi_graphics_output_mode, frame_buffer_base, 0x18, 0x10);
EFI_FIELD_AT(efi_graphics_output_mode, frame_buffer_size, 0x20, 0x18);

// The memory acceptance protocol: its first function accepts everything.
template <typename W>
struct efi_memory_acceptance_protocol {
  W allow_unaccepted_memory;
};

// GUIDs of the protocols and tables the stub core uses.
constexpr efi_guid loaded_image_protocol_guid =
    make_efi_guid(0x5b1b31a1, 0x9562, 0x11d2, 0x8e3f00a0c969723bull);
// Names an entry of the configuration table, not a protocol on a handle, so it is to be matched
// against vendor_guid.
constexpr efi_guid dxe_services_table_guid =
    make_efi_guid(0x05ad34ba, 0x6f02, 0x4214, 0x952e4da0398e2bb9ull);
constexpr efi_guid memory_attribute_protocol_guid =
    make_efi_guid(0xf4560cf6, 0x40ec, 0x4b4a, 0xa192bf1d57d0b189ull);
constexpr efi_guid rng_protocol_guid =
    make_efi_guid(0x3152bca5, 0xeade, 0x433d, 0x862ec01cdc291f44ull);
constexpr efi_guid graphics_output_protocol_guid =
    make_efi_guid(0x9042a9de, 0x23dc, 0x4a38, 0x96fb7aded080516aull);
constexpr efi_guid acceptance_protocol_guid =
    make_efi_guid(0xc5a010fe, 0x38a7, 0x4531, 0x8a4a0500d2fd1649ull);
constexpr efi_guid tcg2_protocol_guid =
    make_efi_guid(0x607f766c, 0x7455, 0x42be, 0x930be4d76db2720full);
constexpr efi_guid cc_measurement_protocol_guid =
    make_efi_guid(0x96751a3d, 0x72f4, 0x41a6, 0xa794ed5d0e67ae6bull);
constexpr efi_guid acceptance_bitmap_guid =
    make_efi_guid(0xd5d1de3c, 0x105c, 0x44f9, 0x9ea9bcef98120031ull);
