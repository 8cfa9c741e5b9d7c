// One function per firmware service the stub uses, each in both call forms
// (firmware_call_forms.h), chosen by native_firmware_calls. Arguments have
// the widths of the UEFI prototypes; UINTN values and UINTN-wide
// out-parameters are held in 64 bits on our side.
#pragma once

#include <stdint.h>

#include "efistub/firmware_call_forms.h"

// Boot services.
efi_status efi_allocate_pages(uint32_t allocate_type, uint32_t memory_type, uint64_t pages,
                              uint64_t* memory);
efi_status efi_free_pages(uint64_t memory, uint64_t pages);
efi_status efi_get_memory_map(uint64_t* map_size, void* map, uint64_t* map_key,
                              uint64_t* descriptor_size, uint32_t* descriptor_version);
efi_status efi_allocate_pool(uint32_t memory_type, uint64_t size, void** buffer);
efi_status efi_free_pool(void* buffer);
efi_status efi_handle_protocol(efi_handle handle, const efi_guid* protocol, void** interface);
// buffer receives handles of the firmware's width: 8 bytes each on 64-bit
// firmware, 4 on 32-bit firmware (firmware_handle_width).
efi_status efi_locate_handle(uint32_t search_type, const efi_guid* protocol, void* search_key,
                             uint64_t* buffer_size, void* buffer);
efi_status efi_locate_device_path(const efi_guid* protocol, void** device_path, efi_handle* device);
efi_status efi_install_configuration_table(const efi_guid* guid, void* table);
efi_status efi_exit(efi_handle image, efi_status exit_status, uint64_t data_size, uint16_t* data);
efi_status efi_exit_boot_services(efi_handle image, uint64_t map_key);
efi_status efi_stall(uint64_t microseconds);
efi_status efi_disconnect_controller(efi_handle controller, efi_handle driver, efi_handle child);
efi_status efi_locate_protocol(const efi_guid* protocol, void* registration, void** interface);

// Runtime services.
efi_status efi_get_variable(const uint16_t* name, const efi_guid* vendor, uint32_t* attributes,
                            uint64_t* data_size, void* data);
efi_status efi_set_variable(const uint16_t* name, const efi_guid* vendor, uint32_t attributes,
                            uint64_t data_size, const void* data);

// Protocol functions.
efi_status efi_text_output_string(void* con_out, const uint16_t* text);
efi_status efi_rng_get_rng(void* rng, const efi_guid* algorithm, uint64_t size, void* buffer);
efi_status efi_memory_attribute_get(void* protocol, uint64_t base, uint64_t length,
                                    uint64_t* attributes);
efi_status efi_memory_attribute_set(void* protocol, uint64_t base, uint64_t length,
                                    uint64_t attributes);
efi_status efi_memory_attribute_clear(void* protocol, uint64_t base, uint64_t length,
                                      uint64_t attributes);
efi_status efi_allow_unaccepted_memory(void* acceptance_protocol);

// Bytes per handle in a LocateHandle buffer.
inline uint32_t firmware_handle_width() { return firmware_is_native() ? 8 : 4; }
// Handle i of a LocateHandle buffer, zero-extended on 32-bit firmware.
inline efi_handle firmware_handle_at(const void* buffer, uint64_t i) {
  if (firmware_is_native()) return static_cast<efi_handle const*>(buffer)[i];
  return reinterpret_cast<efi_handle>(static_cast<uintptr_t>(static_cast<const uint32_t*>(buffer)[i]));
}

// Boot services and protocol functions of the stub's device work
// (device_protocols.h holds their records).
efi_status efi_create_event(uint32_t type, uint64_t notify_tpl, void* notify_function, void* notify_context,
                            void** event);
efi_status efi_set_timer(void* event, uint32_t type, uint64_t trigger_time);
// events holds event_count events of the firmware's width.
efi_status efi_wait_for_event(uint64_t event_count, const void* events, uint64_t* index);
efi_status efi_close_event(void* event);
struct efi_input_key;
efi_status efi_read_key_stroke(void* con_in, efi_input_key* key);
struct efi_graphics_output_mode_information;
efi_status efi_gop_query_mode(void* gop, uint32_t mode, uint64_t* size_of_info,
                              efi_graphics_output_mode_information** info);
efi_status efi_gop_set_mode(void* gop, uint32_t mode);
efi_status efi_uga_get_mode(void* uga, uint32_t* width, uint32_t* height, uint32_t* depth, uint32_t* refresh);
efi_status efi_pci_io_read(void* pci_io, uint32_t width, uint32_t offset, uint64_t count, void* buffer);
efi_status efi_pci_io_write(void* pci_io, uint32_t width, uint32_t offset, uint64_t count, void* buffer);
efi_status efi_pci_io_get_location(void* pci_io, uint64_t* segment, uint64_t* bus, uint64_t* device,
                                   uint64_t* function);
// descriptor is an efi_gcd_memory_space_descriptor of the firmware's layout.
efi_status efi_dxe_get_memory_space_descriptor(void* dxe, uint64_t address, void* descriptor);
efi_status efi_dxe_set_memory_space_attributes(void* dxe, uint64_t base, uint64_t length, uint64_t attributes);
efi_status efi_smbios_get_next(void* smbios, uint16_t* handle, uint8_t* type, void** record);
efi_status efi_device_properties_get_all(void* properties, void* buffer, uint32_t* size);
// 64-bit firmware only.
efi_status efi_apple_set_os_vendor(void* set_os, const char* vendor);
efi_status efi_apple_set_os_version(void* set_os, const char* version);
