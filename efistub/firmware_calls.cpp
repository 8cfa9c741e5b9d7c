/*
 * Carries each request of the stub to a function in the firmware's own tables, in the call form
 * the firmware's word size needs. Apart from the two Apple calls, a wrapper first asks
 * firmware_is_native(): 64-bit firmware gets the arguments through call_native, 32-bit firmware
 * gets them as 32-bit words through call_mixed. The function pointer comes from the w64 or w32
 * layout to match. In the mixed form a pointer or natural-width value takes one word, a 64-bit
 * value takes two, low half first, and natural-width outputs have their upper halves cleared
 * before the call.
 */
#include "efistub/firmware_calls.h"

#include "efistub/device_protocols.h"

namespace {

using w64 = uint64_t;
using w32 = uint32_t;

// The two widths lay out the same table at different offsets, so a wrapper evaluates just the view
// of the branch it has taken. Reading a slot through the other view would fetch the wrong bytes as
// a function address.
const efi_boot_services<w64>& bs64() { return boot_services<w64>(); }
const efi_boot_services<w32>& bs32() { return boot_services<w32>(); }
const efi_runtime_services<w64>& rt64() { return runtime_services<w64>(); }
const efi_runtime_services<w32>& rt32() { return runtime_services<w32>(); }

using word::high;
using word::low;
using word::natural;
using word::pointer;

}  // namespace

// The address travels through memory, so it stays one argument and needs no splitting, unlike the
// by-value address in efi_free_pages. The firmware fills all 64 bits of *memory, and nothing is
// cleared beforehand, which also keeps any input address the caller placed there.
efi_status efi_allocate_pages(uint32_t allocate_type, uint32_t memory_type, uint64_t pages,
                              uint64_t* memory) {
  // memory points at an EFI_PHYSICAL_ADDRESS, 64 bits on both kinds.
  if (firmware_is_native())
    return call_native(bs64().allocate_pages, allocate_type, memory_type, pages, memory);
  // A pointer gets a single 32-bit word here, so what it points at has to lie below 4 GiB. That
  // holds for each pointer handed to call_mixed in these wrappers.
  return call_mixed(bs32().allocate_pages, allocate_type, memory_type, natural(pages), pointer(memory));
}

efi_status efi_free_pages(uint64_t memory, uint64_t pages) {
  if (firmware_is_native()) return call_native(bs64().free_pages, memory, pages);
  // The address is 64 bits wide even for 32-bit firmware and takes two words: 0x123456000 goes as
  // 0x23456000, then 0x1. Passing it as one word would shift the page count into the place of the
  // upper half.
  return call_mixed(bs32().free_pages, low(memory), high(memory), natural(pages));
}

efi_status efi_get_memory_map(uint64_t* map_size, void* map, uint64_t* map_key,
                              uint64_t* descriptor_size, uint32_t* descriptor_version) {
  if (firmware_is_native())
    return call_native(bs64().get_memory_map, map_size, map, map_key, descriptor_size,
                       descriptor_version);
  // The size is both input and output. Clearing the upper half leaves the caller's buffer size in
  // the low half, where 32-bit firmware reads it and writes the new size back.
  clear_upper_half(map_size);
  // The firmware writes four bytes of this eight-byte variable. A stale 0xffffffff00000000 would
  // otherwise read back as 0xffffffff00000030 after the firmware stored 0x30. The descriptor
  // version is a uint32_t and has no upper half to clear.
  clear_upper_half(map_key);
  clear_upper_half(descriptor_size);
  return call_mixed(bs32().get_memory_map, pointer(map_size), pointer(map), pointer(map_key),
                    pointer(descriptor_size), pointer(descriptor_version));
}

efi_status efi_allocate_pool(uint32_t memory_type, uint64_t size, void** buffer) {
  if (firmware_is_native()) return call_native(bs64().allocate_pool, memory_type, size, buffer);
  // The pool address comes back as four bytes, so without this the caller's void* would keep old
  // bits in its upper half and point elsewhere.
  clear_upper_half(buffer);
  return call_mixed(bs32().allocate_pool, memory_type, natural(size), pointer(buffer));
}

efi_status efi_free_pool(void* buffer) {
  if (firmware_is_native()) return call_native(bs64().free_pool, buffer);
  return call_mixed(bs32().free_pool, pointer(buffer));
}

efi_status efi_handle_protocol(efi_handle handle, const efi_guid* protocol, void** interface) {
  if (firmware_is_native()) return call_native(bs64().handle_protocol, handle, protocol, interface);
  // Clearing comes before the call, so the pointer is already complete when the firmware has
  // stored its 32-bit interface address.
  clear_upper_half(interface);
  return call_mixed(bs32().handle_protocol, pointer(handle), pointer(protocol), pointer(interface));
}

efi_status efi_locate_handle(uint32_t search_type, const efi_guid* protocol, void* search_key,
                             uint64_t* buffer_size, void* buffer) {
  if (firmware_is_native())
    return call_native(bs64().locate_handle, search_type, protocol, search_key, buffer_size, buffer);
  // On input this is the size of the buffer in bytes, on output the size used or needed. Ten
  // handles give 80 on 64-bit firmware and 40 on 32-bit firmware, so a caller has to divide by
  // firmware_handle_width(), not by sizeof(efi_handle).
  clear_upper_half(buffer_size);
  // The buffer is passed as it is and stays packed in 4-byte handles; firmware_handle_at widens
  // them on reading.
  return call_mixed(bs32().locate_handle, search_type, pointer(protocol), pointer(search_key),
                    pointer(buffer_size), pointer(buffer));
}

efi_status efi_locate_device_path(const efi_guid* protocol, void** device_path, efi_handle* device) {
  if (firmware_is_native())
    return call_native(bs64().locate_device_path, protocol, device_path, device);
  // The path pointer is read and advanced by the firmware, both in 32 bits.
  clear_upper_half(device_path);
  // The device is purely an output, while the path above is also an input whose low half has to
  // survive the clearing.
  clear_upper_half(device);
  return call_mixed(bs32().locate_device_path, pointer(protocol), pointer(device_path), pointer(device));
}

efi_status efi_install_configuration_table(const efi_guid* guid, void* table) {
  if (firmware_is_native()) return call_native(bs64().install_configuration_table, guid, table);
  // The firmware keeps the table's address rather than a copy, so the table has to stay in place
  // after this returns.
  return call_mixed(bs32().install_configuration_table, pointer(guid), pointer(table));
}

efi_status efi_exit(efi_handle image, efi_status exit_status, uint64_t data_size, uint16_t* data) {
  if (firmware_is_native()) return call_native(bs64().exit, image, exit_status, data_size, data);
  // An error status carries its flag in the top bit, so it needs its own narrowing: taking just
  // the low half of 0x8000000000000009 would leave 9, with the error flag lost.
  return call_mixed(bs32().exit, pointer(image), narrow_status_32(exit_status), natural(data_size),
                    pointer(data));
}

efi_status efi_exit_boot_services(efi_handle image, uint64_t map_key) {
  if (firmware_is_native()) return call_native(bs64().exit_boot_services, image, map_key);
  // The key is the one efi_get_memory_map returned. Its upper half was cleared there, so it fits
  // the single word used here. A change to the memory map after that call makes the key stale and
  // the firmware refuses the exit.
  return call_mixed(bs32().exit_boot_services, pointer(image), natural(map_key));
}

efi_status efi_stall(uint64_t microseconds) {
  if (firmware_is_native()) return call_native(bs64().stall, microseconds);
  // One word holds at most 4294967295 microseconds, about 71 minutes, so longer waits need several
  // calls on 32-bit firmware.
  return call_mixed(bs32().stall, natural(microseconds));
}

efi_status efi_disconnect_controller(efi_handle controller, efi_handle driver, efi_handle child) {
  if (firmware_is_native()) return call_native(bs64().disconnect_controller, controller, driver, child);
  return call_mixed(bs32().disconnect_controller, pointer(controller), pointer(driver), pointer(child));
}

efi_status efi_locate_protocol(const efi_guid* protocol, void* registration, void** interface) {
  if (firmware_is_native()) return call_native(bs64().locate_protocol, protocol, registration, interface);
  // The registration is an input passed by value; the interface alone is written by the firmware
  // and needs clearing.
  clear_upper_half(interface);
  return call_mixed(bs32().locate_protocol, pointer(protocol), pointer(registration), pointer(interface));
}

efi_status efi_get_variable(const uint16_t* name, const efi_guid* vendor, uint32_t* attributes,
                            uint64_t* data_size, void* data) {
  if (firmware_is_native())
    return call_native(rt64().get_variable, name, vendor, attributes, data_size, data);
  // As with the memory map size, the low half carries the caller's buffer size in and the data
  // size out. The attributes are a uint32_t, so they are left alone.
  clear_upper_half(data_size);
  return call_mixed(rt32().get_variable, pointer(name), pointer(vendor), pointer(attributes),
                    pointer(data_size), pointer(data));
}

efi_status efi_set_variable(const uint16_t* name, const efi_guid* vendor, uint32_t attributes,
                            uint64_t data_size, const void* data) {
  if (firmware_is_native())
    return call_native(rt64().set_variable, name, vendor, attributes, data_size, data);
  // Here the attributes and the size are values, not addresses as in efi_get_variable, so there is
  // nothing to clear and each fills one word.
  return call_mixed(rt32().set_variable, pointer(name), pointer(vendor), attributes, natural(data_size),
                    pointer(data));
}

efi_status efi_text_output_string(void* con_out, const uint16_t* text) {
  if (firmware_is_native())
    return call_native(protocol_view<efi_simple_text_output, w64>(con_out).output_string, con_out, text);
  // con_out serves twice: its record, read in the 32-bit layout, supplies the function, and its
  // address is the first argument. The other protocol wrappers follow this pattern, except those
  // for the DXE services table and the Apple calls.
  return call_mixed(protocol_view<efi_simple_text_output, w32>(con_out).output_string, pointer(con_out),
                    pointer(text));
}

efi_status efi_rng_get_rng(void* rng, const efi_guid* algorithm, uint64_t size, void* buffer) {
  if (firmware_is_native())
    return call_native(protocol_view<efi_rng_protocol, w64>(rng).get_rng, rng, algorithm, size, buffer);
  // The byte count is natural-width and takes one word, in contrast to the 64-bit lengths of the
  // memory attribute calls below.
  return call_mixed(protocol_view<efi_rng_protocol, w32>(rng).get_rng, pointer(rng), pointer(algorithm),
                    natural(size), pointer(buffer));
}

efi_status efi_memory_attribute_get(void* protocol, uint64_t base, uint64_t length,
                                    uint64_t* attributes) {
  if (firmware_is_native())
    return call_native(protocol_view<efi_memory_attribute_protocol, w64>(protocol).get_memory_attributes,
                       protocol, base, length, attributes);
  // Attributes are a UINT64 on both kinds: nothing to clear.
  return call_mixed(protocol_view<efi_memory_attribute_protocol, w32>(protocol).get_memory_attributes,
                    pointer(protocol), low(base), high(base), low(length), high(length),
                    pointer(attributes));
}

// The range and the attributes are 64-bit values on both kinds of firmware, so the mixed call
// grows from four arguments to seven words.
efi_status efi_memory_attribute_set(void* protocol, uint64_t base, uint64_t length,
                                    uint64_t attributes) {
  if (firmware_is_native())
    return call_native(protocol_view<efi_memory_attribute_protocol, w64>(protocol).set_memory_attributes,
                       protocol, base, length, attributes);
  // Each pair has to stay low half first and in this order. A base of 0x140000000 goes as
  // 0x40000000, 0x1; swapping the halves would name a different range.
  return call_mixed(protocol_view<efi_memory_attribute_protocol, w32>(protocol).set_memory_attributes,
                    pointer(protocol), low(base), high(base), low(length), high(length), low(attributes),
                    high(attributes));
}

// Takes the same words as efi_memory_attribute_set and differs in the slot called, so a change to
// the splitting in one belongs in the other too.
efi_status efi_memory_attribute_clear(void* protocol, uint64_t base, uint64_t length,
                                      uint64_t attributes) {
  if (firmware_is_native())
    return call_native(protocol_view<efi_memory_attribute_protocol, w64>(protocol).clear_memory_attributes,
                       protocol, base, length, attributes);
  return call_mixed(protocol_view<efi_memory_attribute_protocol, w32>(protocol).clear_memory_attributes,
                    pointer(protocol), low(base), high(base), low(length), high(length), low(attributes),
                    high(attributes));
}

efi_status efi_allow_unaccepted_memory(void* acceptance_protocol) {
  if (firmware_is_native())
    return call_native(protocol_view<efi_memory_acceptance_protocol, w64>(acceptance_protocol).allow_unaccepted_memory,
                       acceptance_protocol);
  return call_mixed(protocol_view<efi_memory_acceptance_protocol, w32>(acceptance_protocol).allow_unaccepted_memory,
                    pointer(acceptance_protocol));
}

// ---- the stub's device work ----------------------------------------------------

efi_status efi_create_event(uint32_t type, uint64_t notify_tpl, void* notify_function, void* notify_context,
                            void** event) {
  if (firmware_is_native())
    return call_native(bs64().create_event, type, notify_tpl, notify_function, notify_context, event);
  // The new event comes back as a 32-bit pointer. The caller later passes it to efi_set_timer and
  // efi_close_event, which need the whole void* to be right.
  clear_upper_half(event);
  return call_mixed(bs32().create_event, type, natural(notify_tpl), pointer(notify_function),
                    pointer(notify_context), pointer(event));
}

efi_status efi_set_timer(void* event, uint32_t type, uint64_t trigger_time) {
  if (firmware_is_native()) return call_native(bs64().set_timer, event, type, trigger_time);
  // The trigger time is a 64-bit value in both forms: 6000000000 is split into 0x65a0bc00 and 0x1.
  // The type before it is already a single word.
  return call_mixed(bs32().set_timer, pointer(event), type, low(trigger_time), high(trigger_time));
}

efi_status efi_wait_for_event(uint64_t event_count, const void* events, uint64_t* index) {
  if (firmware_is_native()) return call_native(bs64().wait_for_event, event_count, events, index);
  // The index is natural-width, so a stale upper half would turn a small index into a huge one.
  // The events array is not converted here: its elements have to be 4 bytes wide already on 32-bit
  // firmware.
  clear_upper_half(index);
  return call_mixed(bs32().wait_for_event, natural(event_count), pointer(events), pointer(index));
}

efi_status efi_close_event(void* event) {
  if (firmware_is_native()) return call_native(bs64().close_event, event);
  return call_mixed(bs32().close_event, pointer(event));
}

efi_status efi_read_key_stroke(void* con_in, efi_input_key* key) {
  if (firmware_is_native())
    return call_native(protocol_view<efi_simple_text_input, w64>(con_in).read_key_stroke, con_in, key);
  return call_mixed(protocol_view<efi_simple_text_input, w32>(con_in).read_key_stroke, pointer(con_in),
                    pointer(key));
}

efi_status efi_gop_query_mode(void* gop, uint32_t mode, uint64_t* size_of_info,
                              efi_graphics_output_mode_information** info) {
  if (firmware_is_native())
    return call_native(protocol_view<efi_graphics_output_protocol, w64>(gop).query_mode, gop, mode, size_of_info,
                       info);
  clear_upper_half(size_of_info);
  // info receives a pointer to a record owned by the firmware. The cast treats that typed pointer
  // as a plain void* so the same clearing applies to it; the record itself is not touched.
  clear_upper_half(reinterpret_cast<void**>(info));
  return call_mixed(protocol_view<efi_graphics_output_protocol, w32>(gop).query_mode, pointer(gop), mode,
                    pointer(size_of_info), pointer(info));
}

efi_status efi_gop_set_mode(void* gop, uint32_t mode) {
  if (firmware_is_native()) return call_native(protocol_view<efi_graphics_output_protocol, w64>(gop).set_mode, gop, mode);
  return call_mixed(protocol_view<efi_graphics_output_protocol, w32>(gop).set_mode, pointer(gop), mode);
}

// The four outputs are uint32_t on both kinds of firmware, so the mixed branch passes their
// addresses without clearing anything.
efi_status efi_uga_get_mode(void* uga, uint32_t* width, uint32_t* height, uint32_t* depth, uint32_t* refresh) {
  if (firmware_is_native())
    return call_native(protocol_view<efi_uga_draw_protocol, w64>(uga).get_mode, uga, width, height, depth, refresh);
  return call_mixed(protocol_view<efi_uga_draw_protocol, w32>(uga).get_mode, pointer(uga), pointer(width),
                    pointer(height), pointer(depth), pointer(refresh));
}

efi_status efi_pci_io_read(void* pci_io, uint32_t width, uint32_t offset, uint64_t count, void* buffer) {
  if (firmware_is_native())
    return call_native(protocol_view<efi_pci_io_protocol, w64>(pci_io).pci_read, pci_io, width, offset, count, buffer);
  // Width and offset are 32-bit in both forms and pass unchanged; the count alone is natural-width
  // and is narrowed to one word.
  return call_mixed(protocol_view<efi_pci_io_protocol, w32>(pci_io).pci_read, pointer(pci_io), width, offset,
                    natural(count), pointer(buffer));
}

// Mirrors efi_pci_io_read word for word, with the buffer as the source and pci_write as the slot.
efi_status efi_pci_io_write(void* pci_io, uint32_t width, uint32_t offset, uint64_t count, void* buffer) {
  if (firmware_is_native())
    return call_native(protocol_view<efi_pci_io_protocol, w64>(pci_io).pci_write, pci_io, width, offset, count, buffer);
  return call_mixed(protocol_view<efi_pci_io_protocol, w32>(pci_io).pci_write, pointer(pci_io), width, offset,
                    natural(count), pointer(buffer));
}

efi_status efi_pci_io_get_location(void* pci_io, uint64_t* segment, uint64_t* bus, uint64_t* device,
                                   uint64_t* function) {
  if (firmware_is_native())
    return call_native(protocol_view<efi_pci_io_protocol, w64>(pci_io).get_location, pci_io, segment, bus, device,
                       function);
  // All four results are natural-width, so each needs its own clearing; one left out would give a
  // wrong number for that part of the location alone.
  clear_upper_half(segment);
  clear_upper_half(bus);
  clear_upper_half(device);
  clear_upper_half(function);
  return call_mixed(protocol_view<efi_pci_io_protocol, w32>(pci_io).get_location, pointer(pci_io), pointer(segment),
                    pointer(bus), pointer(device), pointer(function));
}

efi_status efi_dxe_get_memory_space_descriptor(void* dxe, uint64_t address, void* descriptor) {
  if (firmware_is_native())
    return call_native(protocol_view<efi_dxe_services, w64>(dxe).get_memory_space_descriptor, address, descriptor);
  // The table supplies the function but is not an argument: these are services, not protocol
  // members, so the address comes first. Adding dxe in front would shift every word after it.
  return call_mixed(protocol_view<efi_dxe_services, w32>(dxe).get_memory_space_descriptor, low(address),
                    high(address), pointer(descriptor));
}

efi_status efi_dxe_set_memory_space_attributes(void* dxe, uint64_t base, uint64_t length, uint64_t attributes) {
  if (firmware_is_native())
    return call_native(protocol_view<efi_dxe_services, w64>(dxe).set_memory_space_attributes, base, length,
                       attributes);
  // Three 64-bit values make six words, again without the table pointer.
  return call_mixed(protocol_view<efi_dxe_services, w32>(dxe).set_memory_space_attributes, low(base), high(base),
                    low(length), high(length), low(attributes), high(attributes));
}

// The handle is read as the place to continue from and overwritten with the next one, so the
// caller keeps it between calls. The last argument, an optional output, is passed as null; the
// cast gives it a void* type in the native form, and the mixed form sends a zero word.
efi_status efi_smbios_get_next(void* smbios, uint16_t* handle, uint8_t* type, void** record) {
  if (firmware_is_native())
    return call_native(protocol_view<efi_smbios_protocol, w64>(smbios).get_next, smbios, handle, type, record,
                       static_cast<void*>(nullptr));
  clear_upper_half(record);
  return call_mixed(protocol_view<efi_smbios_protocol, w32>(smbios).get_next, pointer(smbios), pointer(handle),
                    pointer(type), pointer(record), 0u);
}

// The size is a uint32_t even on 64-bit firmware, so the mixed form needs no clearing.
efi_status efi_device_properties_get_all(void* properties, void* buffer, uint32_t* size) {
  if (firmware_is_native())
    return call_native(protocol_view<device_properties_protocol, w64>(properties).get_all, properties, buffer, size);
  return call_mixed(protocol_view<device_properties_protocol, w32>(properties).get_all, pointer(properties),
                    pointer(buffer), pointer(size));
}

// There is no width check and no mixed form here, so the caller has to know that the firmware is
// 64-bit before calling. The string is the sole argument; the protocol pointer is not passed
// along.
efi_status efi_apple_set_os_vendor(void* set_os, const char* vendor) {
  return call_native(static_cast<const apple_set_os_protocol*>(set_os)->set_os_vendor, vendor);
}

// Has the same precondition as efi_apple_set_os_vendor.
efi_status efi_apple_set_os_version(void* set_os, const char* version) {
  return call_native(static_cast<const apple_set_os_protocol*>(set_os)->set_os_version, version);
}
