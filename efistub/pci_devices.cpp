/*
 * Two independent passes over the handles that offer the PCI I/O protocol, both fetched by the
 * same lookup helper. The capture pass copies each readable option ROM into a pool block and
 * appends it to the boot data list in the parameter block, where it stays for the kernel proper.
 * The quiesce pass disconnects drivers and then clears bus mastering on bridges. Both depend on
 * boot services for pool memory and protocol calls, so they must run before the exit. A device
 * that fails a step is skipped and the walk goes on.
 */
#include "efistub/pci_devices.h"

#include "efistub/device_protocols.h"
#include "efistub/firmware_calls.h"
#include "efistub/stub_console.h"
#include "image/boot_data_node.h"
#include "lib/string_routines.h"

namespace {

constexpr uint64_t largest_captured_rom = 0x1000000;
// Added to the ROM size for the pool request, and the only part of the block that is zeroed.
constexpr uint32_t rom_node_header_bytes = 0x40;  // node header and pci_rom_node

constexpr uint32_t config_vendor_id = 0x00;
constexpr uint32_t config_device_id = 0x02;
constexpr uint32_t config_command = 0x04;
// A 16-bit read here gives the subclass in the low byte and the base class in the high byte, so
// 0x0604 is base class 6, subclass 4.
constexpr uint32_t config_class = 0x0a;
constexpr uint16_t command_bus_master = 4;
constexpr uint16_t class_vga_display = 0x0300;
constexpr uint16_t class_pci_bridge = 0x0604;

// The interface, or null when it cannot be had.
void* pci_io_of(efi_handle handle) {
  void* pci_io = nullptr;
  if (efi_handle_protocol(handle, &pci_io_protocol_guid, &pci_io) != EFI_SUCCESS) return nullptr;
  return pci_io;
}

bool read_word(void* pci_io, uint32_t offset, uint16_t* value) {
  return efi_pci_io_read(pci_io, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

struct rom_view {
  uint64_t size;
  const void* image;
};

// The protocol record's layout follows the firmware's pointer width, not this code's, so the same
// fields are read through a 64-bit or a 32-bit view.
rom_view rom_of(const void* pci_io) {
  if (firmware_is_native()) {
    const auto& p = protocol_view<efi_pci_io_protocol, uint64_t>(pci_io);
    return {p.rom_size, firmware_record<uint64_t>(p.rom_image)};
  }
  const auto& p = protocol_view<efi_pci_io_protocol, uint32_t>(pci_io);
  return {p.rom_size, firmware_record<uint32_t>(p.rom_image)};
}

// The PCI I/O handles in a fresh pool buffer, or null; count receives their
// number. Failures to find any are silent.
void* pci_handles(uint64_t* count, bool report_lookup_failure) {
  // With no buffer and a size of 0, a lookup that finds handles must answer EFI_BUFFER_TOO_SMALL
  // and put the needed size in bytes. Any other status means there is nothing to fetch.
  uint64_t bytes = 0;
  efi_status status = efi_locate_handle(ByProtocol, &pci_io_protocol_guid, nullptr, &bytes, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) {
    if (report_lookup_failure && status != EFI_SUCCESS && status != EFI_NOT_FOUND)
      console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    return nullptr;
  }
  void* handles = nullptr;
  if (efi_allocate_pool(EfiLoaderData, bytes, &handles) != EFI_SUCCESS) {
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return nullptr;
  }
  // This call updates bytes to what was really written, and the count is derived from that: 48
  // bytes are 6 handles at 8 bytes each, or 12 at 4.
  if (efi_locate_handle(ByProtocol, &pci_io_protocol_guid, nullptr, &bytes, handles) != EFI_SUCCESS) {
    if (report_lookup_failure) console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    efi_free_pool(handles);
    return nullptr;
  }
  *count = bytes / firmware_handle_width();
  // The caller owns the buffer and frees it with efi_free_pool.
  return handles;
}

// The node holding the device's ROM, or null (reported where the Part says).
boot_data_node* rom_node(void* pci_io) {
  const rom_view rom = rom_of(pci_io);
  // The upper bound of 16 MiB also keeps the pool request from overflowing and lets the payload
  // length fit its 32-bit field.
  if (rom.size == 0 || rom.size > largest_captured_rom || !rom.image) return nullptr;
  void* memory = nullptr;
  if (efi_allocate_pool(EfiLoaderData, rom.size + rom_node_header_bytes, &memory) != EFI_SUCCESS) {
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to allocate memory for 'rom'\n");
    return nullptr;
  }
  auto* node = static_cast<boot_data_node*>(memory);
  auto* payload = reinterpret_cast<pci_rom_node*>(node->node_payload);
  // Clearing the header also sets next_node to 0, so the node can end the list as soon as it is
  // linked. The ROM bytes after it are overwritten by the copy.
  BOOTLIB_NAME(memset)(node, 0, rom_node_header_bytes);
  node->node_type = node_pci_option_rom;
  // The payload length covers everything after the generic node header: the ROM's own description
  // and its image.
  node->node_payload_bytes = static_cast<uint32_t>(rom.size + rom_node_header_bytes - sizeof(boot_data_node));
  payload->rom_length = rom.size;

  // The steps that can fail come before the ROM copy, and each failure falls through to the single
  // free at the end. Only a complete node is returned, and the pool block then belongs to the
  // list.
  uint16_t vendor = 0, device_id = 0;
  if (!read_word(pci_io, config_vendor_id, &vendor)) {
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to read rom->vendor\n");
  } else if (!read_word(pci_io, config_device_id, &device_id)) {
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to read rom->devid\n");
  } else {
    // 32-bit firmware writes only the low halves.
    uint64_t segment = 0, bus = 0, device = 0, function = 0;
    if (efi_pci_io_get_location(pci_io, &segment, &bus, &device, &function) == EFI_SUCCESS) {
      payload->vendor = vendor;
      payload->devid = device_id;
      payload->segment_number = segment;
      payload->bus_number = bus;
      payload->device_number = device;
      payload->function_number = function;
      BOOTLIB_NAME(memcpy)(payload->rom_image, rom.image, rom.size);
      return node;
    }
  }
  efi_free_pool(memory);
  return nullptr;
}

}  // namespace

extern "C" void capture_pci_option_roms(boot_parameter_block* block) {
  uint64_t count = 0;
  void* handles = pci_handles(&count, false);
  if (!handles) return;
  boot_data_node* tail = nullptr;
  // Find the last node already in the list, so that new nodes go behind it instead of replacing
  // it. An empty list leaves tail null, and the first captured node then becomes the head.
  for (uint64_t next = block->header_copy.boot_data_list; next;) {
    tail = reinterpret_cast<boot_data_node*>(static_cast<uintptr_t>(next));
    next = tail->next_node;
  }
  for (uint64_t i = 0; i < count; i++) {
    void* pci_io = pci_io_of(firmware_handle_at(handles, i));
    boot_data_node* node = pci_io ? rom_node(pci_io) : nullptr;
    if (!node) continue;
    const uint64_t address = reinterpret_cast<uintptr_t>(node);
    if (tail)
      tail->next_node = address;
    else
      block->header_copy.boot_data_list = address;
    tail = node;
  }
  // Only the handle array is freed; the nodes stay allocated because the list refers to them.
  efi_free_pool(handles);
}

extern "C" void quiesce_pci_dma() {
  uint64_t count = 0;
  void* handles = pci_handles(&count, true);
  if (!handles) return;
  // Drivers of devices behind bridges go first, display controllers kept.
  for (uint64_t i = 0; i < count; i++) {
    efi_handle handle = firmware_handle_at(handles, i);
    void* pci_io = pci_io_of(handle);
    uint64_t segment = 0, bus = 0, device = 0, function = 0;
    uint16_t class_word = 0;
    if (!pci_io || efi_pci_io_get_location(pci_io, &segment, &bus, &device, &function) != EFI_SUCCESS) continue;
    // Devices on bus 0 keep their drivers, as does a device whose class cannot be read, since it
    // might be the display.
    if (bus == 0 || !read_word(pci_io, config_class, &class_word) || class_word == class_vga_display) continue;
    // Null for both the driver and the child asks the firmware to disconnect all drivers from this
    // handle. It happens while bridges still forward, so a driver that is stopping can finish its
    // transfers.
    efi_disconnect_controller(handle, nullptr, nullptr);
  }
  // Then no bridge forwards bus-master cycles any more.
  for (uint64_t i = 0; i < count; i++) {
    // Interfaces are looked up again instead of being kept from the first loop, which has changed
    // what is attached to the handles. Bus 0 is not skipped here, so bridges on it are covered
    // too.
    void* pci_io = pci_io_of(firmware_handle_at(handles, i));
    uint16_t class_word = 0, command = 0;
    if (!pci_io || !read_word(pci_io, config_class, &class_word) || class_word != class_pci_bridge) continue;
    if (!read_word(pci_io, config_command, &command) || !(command & command_bus_master)) continue;
    // Only the bus-master bit changes: a command word of 0x0007 becomes 0x0003, and the bridge
    // still decodes memory and I/O.
    command = static_cast<uint16_t>(command & ~command_bus_master);
    if (efi_pci_io_write(pci_io, EfiPciIoWidthUint16, config_command, 1, &command) != EFI_SUCCESS)
      console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to disable PCI busmastering\n");
  }
  efi_free_pool(handles);
}
