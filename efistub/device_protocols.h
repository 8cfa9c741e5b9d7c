// The firmware records of the stub's device work (graphics output, UGA,
// PCI I/O, console input and timer events, DXE memory-space services,
// SMBIOS, and one vendor's protocols), in the UEFI and PI layouts, written
// once over the firmware's word W as in firmware_tables.h.
#pragma once

#include <stdint.h>

#include "efistub/firmware_tables.h"

// Graphics output: the mode information is the same on both kinds.
struct efi_pixel_bitmask {
  uint32_t red_mask;
  uint32_t green_mask;
  uint32_t blue_mask;
  uint32_t reserved_mask;
};

struct efi_graphics_output_mode_information {
  uint32_t version;
  uint32_t horizontal_resolution;
  uint32_t vertical_resolution;
  uint32_t pixel_format;
  efi_pixel_bitmask pixel_information;
  uint32_t pixels_per_scan_line;
};
RECORD_FIELD_AT(efi_graphics_output_mode_information, pixel_format, 0x0c);
RECORD_FIELD_AT(efi_graphics_output_mode_information, pixel_information, 0x10);
RECORD_FIELD_AT(efi_graphics_output_mode_information, pixels_per_scan_line, 0x20);
RECORD_SIZE_IS(efi_graphics_output_mode_information, 0x24);

enum : uint32_t {
  PixelRedGreenBlueReserved8BitPerColor = 0,
  PixelBlueGreenRedReserved8BitPerColor = 1,
  PixelBitMask = 2,
  PixelBltOnly = 3,
};

EFI_FIELD_AT(efi_graphics_output_protocol, set_mode, 8, 4);
EFI_SIZE_IS(efi_graphics_output_mode, 0x28, 0x20);

template <typename W>
struct efi_uga_draw_protocol {
  W get_mode;  // (this, &width, &height, &depth, &refresh), u32 each
  W set_mode;
  W blt;
};

// Console input and the events key_or_timeout waits on.
template <typename W>
struct efi_simple_text_input {
  W reset;
  W read_key_stroke;
  W wait_for_key;  // an event
};
EFI_FIELD_AT(efi_simple_text_input, wait_for_key, 0x10, 8);

struct efi_input_key {
  uint16_t scan_code;
  uint16_t unicode_char;
};

constexpr uint32_t EVT_TIMER = 0x80000000;
constexpr uint32_t TimerRelative = 2;

// PCI I/O. Pci.Read and Pci.Write are the two halves of one access record.
template <typename W>
struct efi_pci_io_protocol {
  W poll_mem;
  W poll_io;
  W mem_read;
  W mem_write;
  W io_read;
  W io_write;
  W pci_read;
  W pci_write;
  W copy_mem;
  W map;
  W unmap;
  W allocate_buffer;
  W free_buffer;
  W flush;
  W get_location;
  W attributes;
  W get_bar_attributes;
  W set_bar_attributes;
  uint64_t rom_size;
  W rom_image;
};
EFI_FIELD_AT(efi_pci_io_protocol, pci_read, 0x30, 0x18);
EFI_FIELD_AT(efi_pci_io_protocol, pci_write, 0x38, 0x1c);
EFI_FIELD_AT(efi_pci_io_protocol, get_location, 0x70, 0x38);
EFI_FIELD_AT(efi_pci_io_protocol, rom_size, 0x90, 0x48);
EFI_FIELD_AT(efi_pci_io_protocol, rom_image, 0x98, 0x50);

constexpr uint32_t EfiPciIoWidthUint16 = 1;

// PI DXE services: the memory-space (GCD) operations.
template <typename W>
struct efi_dxe_services {
  efi_table_header header;
  W add_memory_space;
  W allocate_memory_space;
  W free_memory_space;
  W remove_memory_space;
  W get_memory_space_descriptor;  // (base u64, &descriptor)
  W set_memory_space_attributes;  // (base u64, length u64, attributes u64)
};
EFI_FIELD_AT(efi_dxe_services, get_memory_space_descriptor, 0x38, 0x28);
EFI_FIELD_AT(efi_dxe_services, set_memory_space_attributes, 0x40, 0x2c);

template <typename W>
struct efi_gcd_memory_space_descriptor {
  uint64_t base_address;
  uint64_t length;
  uint64_t capabilities;
  uint64_t attributes;
  uint32_t gcd_memory_type;
  W image_handle;
  W device_handle;
};
EFI_FIELD_AT(efi_gcd_memory_space_descriptor, gcd_memory_type, 0x20, 0x20);
EFI_FIELD_AT(efi_gcd_memory_space_descriptor, device_handle, 0x30, 0x28);
EFI_SIZE_IS(efi_gcd_memory_space_descriptor, 0x38, 0x30);

constexpr uint32_t EfiGcdMemoryTypeSystemMemory = 2;

// SMBIOS (PI): only GetNext is used.
template <typename W>
struct efi_smbios_protocol {
  W add;
  W update_string;
  W remove;
  W get_next;  // (this, &handle u16, &type u8, &record, &producer)
  uint8_t major_version;
  uint8_t minor_version;
};
EFI_FIELD_AT(efi_smbios_protocol, get_next, 0x18, 0xc);

// The start of every SMBIOS structure.
struct __attribute__((packed)) smbios_header {
  uint8_t type;
  uint8_t length;  // of the formatted area; the string set follows it
  uint16_t handle;
};
constexpr uint16_t smbios_handle_first = 0xfffe;
constexpr uint8_t smbios_type_system_information = 1;
constexpr uint8_t smbios_product_name_offset = 5;

// One vendor's device-properties protocol: a natural-width version, then
// four functions of which only get-all (this, buffer, &u32 size) is used.
template <typename W>
struct device_properties_protocol {
  W version;
  W get;
  W set;
  W del;
  W get_all;
};
EFI_FIELD_AT(device_properties_protocol, get_all, 0x20, 0x10);
constexpr uint64_t device_properties_version = 0x10000;

// The same vendor's OS identification, on 64-bit firmware only; its two
// functions take one 8-bit text and no interface.
struct apple_set_os_protocol {
  uint64_t version;
  uint64_t set_os_version;
  uint64_t set_os_vendor;
};
RECORD_FIELD_AT(apple_set_os_protocol, set_os_vendor, 0x10);

constexpr efi_guid uga_draw_protocol_guid = make_efi_guid(0x982c298b, 0xf4fa, 0x41cb, 0xb83877aa688fb839ull);
constexpr efi_guid console_out_device_guid = make_efi_guid(0xd3b36f2c, 0xd551, 0x11d4, 0x9a460090273fc14dull);
constexpr efi_guid pci_io_protocol_guid = make_efi_guid(0x4cf5b200, 0x68b8, 0x4ca5, 0x9eecb23e3f50029aull);
constexpr efi_guid smbios_protocol_guid = make_efi_guid(0x03583ff6, 0xcb36, 0x4940, 0x947eb9b39f4afaf7ull);
constexpr efi_guid device_properties_protocol_guid =
    make_efi_guid(0x91bd12fe, 0xf6c3, 0x44fb, 0xa5b75122ab303ae0ull);
constexpr efi_guid apple_set_os_protocol_guid = make_efi_guid(0xc5c5da95, 0x7d5c, 0x45e6, 0xb2f13fd52bb10077ull);
