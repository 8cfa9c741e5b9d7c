// The protocols through which the stub reads files: LoadFile2 on a device
// path, the device-path-from-text conversion, the simple file system and
// its file handles. Records in both layouts (firmware_tables.h), one
// wrapper per function in both call forms (firmware_call_forms.h).
#pragma once

#include <stdint.h>

#include "efistub/firmware_tables.h"

// One device-path node's header; nodes follow each other unaligned.
struct __attribute__((packed)) efi_device_path_node {
  uint8_t type;
  uint8_t subtype;
  uint16_t length;  // of the whole node, header included
};
RECORD_SIZE_IS(efi_device_path_node, 4);

constexpr uint8_t device_path_type_media = 4;
constexpr uint8_t device_path_subtype_vendor_media = 3;
constexpr uint8_t device_path_subtype_file_path = 4;
constexpr uint8_t device_path_type_end = 0x7f;
constexpr uint8_t device_path_subtype_end_entire = 0xff;

template <typename W>
struct efi_load_file2_protocol {
  W load_file;
};

template <typename W>
struct efi_device_path_from_text_protocol {
  W convert_text_to_device_node;
  W convert_text_to_device_path;
};
EFI_FIELD_AT(efi_device_path_from_text_protocol, convert_text_to_device_path, 8, 4);

template <typename W>
struct efi_simple_file_system_protocol {
  uint64_t revision;
  W open_volume;
};
EFI_FIELD_AT(efi_simple_file_system_protocol, open_volume, 8, 8);

template <typename W>
struct efi_file_protocol {
  uint64_t revision;
  W open;
  W close;
  W delete_file;
  W read;
  W write;
  W get_position;
  W set_position;
  W get_info;
  W set_info;
  W flush;
};
EFI_FIELD_AT(efi_file_protocol, open, 8, 8);
EFI_FIELD_AT(efi_file_protocol, close, 0x10, 0xc);
EFI_FIELD_AT(efi_file_protocol, read, 0x20, 0x14);
EFI_FIELD_AT(efi_file_protocol, get_info, 0x40, 0x24);
EFI_SIZE_IS(efi_file_protocol, 0x58, 0x30);

struct efi_time {
  uint16_t year;
  uint8_t month, day, hour, minute, second, pad1;
  uint32_t nanosecond;
  int16_t time_zone;
  uint8_t daylight, pad2;
};
RECORD_SIZE_IS(efi_time, 16);

// EFI_FILE_INFO's fixed part; the UTF-16 file name follows it.
struct efi_file_info {
  uint64_t size;
  uint64_t file_size;
  uint64_t physical_size;
  efi_time create_time;
  efi_time last_access_time;
  efi_time modification_time;
  uint64_t attribute;
};
RECORD_FIELD_AT(efi_file_info, file_size, 8);
RECORD_FIELD_AT(efi_file_info, attribute, 72);
RECORD_SIZE_IS(efi_file_info, 80);

constexpr uint64_t efi_file_mode_read = 1;

constexpr efi_guid load_file2_protocol_guid = make_efi_guid(0x4006c0c1, 0xfcb3, 0x403e, 0x996d4a6c8724e06dull);
constexpr efi_guid device_path_from_text_protocol_guid =
    make_efi_guid(0x05c99a21, 0xc70f, 0x4ad2, 0x8a5f35df3343f51eull);
constexpr efi_guid simple_file_system_protocol_guid =
    make_efi_guid(0x964e5b22, 0x6459, 0x11d2, 0x8e3900a0c969723bull);
constexpr efi_guid file_info_guid = make_efi_guid(0x09576e92, 0x6d3f, 0x11d2, 0x8e3900a0c969723bull);
// ZOBRI_EFI_INITRD_MEDIA_GUID: the vendor-media node of the initrd's
// LoadFile2 device path and the GUID of the initrd's configuration table.
constexpr efi_guid initrd_media_guid = make_efi_guid(0x5568e427, 0x68fc, 0x4f3d, 0xac74ca555231cc68ull);

efi_status efi_load_file(void* load_file2, const void* file_path, bool boot_policy, uint64_t* buffer_size,
                         void* buffer);
// The converted path (firmware pool), or null.
void* efi_convert_text_to_device_path(void* from_text, const uint16_t* text);
efi_status efi_open_volume(void* file_system, void** root);
efi_status efi_file_open(void* file, void** opened, const uint16_t* name, uint64_t mode, uint64_t attributes);
efi_status efi_file_close(void* file);
efi_status efi_file_read(void* file, uint64_t* size, void* buffer);
efi_status efi_file_get_info(void* file, const efi_guid* type, uint64_t* size, void* buffer);
