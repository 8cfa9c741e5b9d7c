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
