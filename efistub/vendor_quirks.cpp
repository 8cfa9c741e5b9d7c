/*
 * Applies extra steps on machines whose firmware vendor text equals apple_vendor, and does nothing
 * on others. Device properties are read from the firmware and linked into the boot block's data
 * list for the kernel. On native firmware, listed models found through SMBIOS are also told an
 * operating system name and version. Failures here are at most reported, so they do not stop the
 * boot.
 */
#include "efistub/vendor_quirks.h"

#include "efistub/device_protocols.h"
#include "efistub/firmware_calls.h"
#include "efistub/stub_console.h"
#include "image/boot_data_node.h"
#include "lib/string_routines.h"

extern "C" {
// Each row has room for 14 characters and the NUL. A new model with a longer name needs wider
// rows, here and in the declaration.
const char set_os_model_list[8][15] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};
}

namespace {

const uint16_t apple_vendor[] = {'A', 'p', 'p', 'l', 'e', 0};

template <typename W>
const uint16_t* firmware_vendor_in() {
  return firmware_record<W, uint16_t>(system_table<W>().firmware_vendor);
}

// Unit by unit up to the common terminator, so a shorter vendor text is
// never read past its own end.
bool vendor_is_apple() {
  const uint16_t* vendor = firmware_is_native() ? firmware_vendor_in<uint64_t>() : firmware_vendor_in<uint32_t>();
  if (!vendor) return false;
  for (size_t i = 0;; i++) {
    if (vendor[i] != apple_vendor[i]) return false;
    if (apple_vendor[i] == 0) return true;
  }
}

// The protocol's layout depends on the firmware's pointer width, so the version is read through
// the matching view.
uint64_t properties_version(const void* properties) {
  if (firmware_is_native()) return protocol_view<device_properties_protocol, uint64_t>(properties).version;
  return protocol_view<device_properties_protocol, uint32_t>(properties).version;
}

// Adds at the tail, so nodes already in the list keep their order and links. The node must have
// next_node set to 0, which marks the end for this walk and for later ones.
void append_node(boot_parameter_block* block, boot_data_node* node) {
  const uint64_t address = reinterpret_cast<uintptr_t>(node);
  if (!block->header_copy.boot_data_list) {
    block->header_copy.boot_data_list = address;
    return;
  }
  auto* last = reinterpret_cast<boot_data_node*>(static_cast<uintptr_t>(block->header_copy.boot_data_list));
  while (last->next_node) last = reinterpret_cast<boot_data_node*>(static_cast<uintptr_t>(last->next_node));
  last->next_node = address;
}

constexpr int device_properties_attempts = 16;

void capture_device_properties(boot_parameter_block* block) {
  void* properties = nullptr;
  if (efi_locate_protocol(&device_properties_protocol_guid, nullptr, &properties) != EFI_SUCCESS || !properties)
    return;
  if (properties_version(properties) != device_properties_version) {
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Unsupported properties proto version\n");
    return;
  }
  uint32_t size = 0;
  // A query with no buffer: the status is ignored and the size alone tells whether there is
  // anything to fetch.
  efi_device_properties_get_all(properties, nullptr, &size);
  if (size == 0) return;
  // A blob may grow between the calls, but not for ever: a firmware that
  // keeps answering "too small" must not hold the boot.
  for (int attempt = 0;; attempt++) {
    if (attempt == device_properties_attempts) {
      console_print_levelled(STUB_LEVEL_ERROR "ERROR: Device properties kept growing: not passed on\n");
      return;
    }
    void* memory = nullptr;
    // The blob lies directly behind the node header, so one allocation holds both. It is sized
    // anew on each attempt, because a "too small" answer updates size.
    if (efi_allocate_pool(EfiLoaderData, uint64_t{size} + sizeof(boot_data_node), &memory) != EFI_SUCCESS) {
      console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to allocate memory for 'properties'\n");
      return;
    }
    auto* node = static_cast<boot_data_node*>(memory);
    const efi_status status = efi_device_properties_get_all(properties, node->node_payload, &size);
    if (status == EFI_BUFFER_TOO_SMALL) {  // the blob grew
      efi_free_pool(memory);
      continue;
    }
    // A failed read leaves no blob to hand on.
    if (status != EFI_SUCCESS) {
      efi_free_pool(memory);
      return;
    }
    node->node_type = node_device_properties;
    // Pool memory is not cleared, so the link has to be written before the node joins the list.
    node->next_node = 0;
    node->node_payload_bytes = size;
    // From here the list refers to the node, so it is not freed on this path.
    append_node(block, node);
    return;
  }
}

bool model_wants_set_os() {
  const void* record = smbios_structure_by_type(smbios_type_system_information);
  if (!record) return false;
  const char* product =
      smbios_structure_text(record, static_cast<const uint8_t*>(record) + smbios_product_name_offset);
  if (!product) return false;
  for (const char* model : set_os_model_list)
    if (BOOTLIB_NAME(strcmp)(product, model) == 0) return true;
  return false;
}

// The model check comes first, so other machines do not even have the protocol looked up.
void identify_os_to_firmware() {
  if (!model_wants_set_os()) return;
  void* set_os = nullptr;
  if (efi_locate_protocol(&apple_set_os_protocol_guid, nullptr, &set_os) != EFI_SUCCESS || !set_os) return;
  const uint64_t version = static_cast<const apple_set_os_protocol*>(set_os)->version;
  // The protocol's version decides which calls exist: version 1 takes just the system version, and
  // version 2 or later takes the vendor as well. A failed vendor call does not prevent the version
  // call.
  if (version > 1 && efi_apple_set_os_vendor(set_os, "Apple Inc.") != EFI_SUCCESS)
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to set OS vendor via apple_set_os\n");
  if (version > 0 && efi_apple_set_os_version(set_os, "Mac OS X 10.9") != EFI_SUCCESS)
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to set OS version via apple_set_os\n");
}

}  // namespace

extern "C" {

const void* smbios_structure_by_type(uint8_t type) {
  void* smbios = nullptr;
  if (efi_locate_protocol(&smbios_protocol_guid, nullptr, &smbios) != EFI_SUCCESS || !smbios) return nullptr;
  uint16_t handle = smbios_handle_first;
  void* record = nullptr;
  // Passing type makes the firmware skip other structures, so starting from smbios_handle_first
  // yields the first one of that type.
  if (efi_smbios_get_next(smbios, &handle, &type, &record) != EFI_SUCCESS) return nullptr;
  return record;
}

const char* smbios_structure_text(const void* record, const uint8_t* string_number) {
  if (!record) return nullptr;
  // The strings follow the structure's formatted part, whose size is length; they are
  // NUL-terminated one after another, and an empty string ends the set.
  const char* text = static_cast<const char*>(record) + static_cast<const smbios_header*>(record)->length;
  // Strings count from 1. With "A" and "B" stored, number 2 skips one string and returns "B",
  // while number 3 lands on the terminator and gives null.
  for (uint8_t i = 1; i < *string_number; i++) {
    if (*text == 0) return nullptr;  // the set's terminator
    text += BOOTLIB_NAME(strlen)(text) + 1;
  }
  return *text ? text : nullptr;
}

void vendor_firmware_quirks(boot_parameter_block* block) {
  if (!vendor_is_apple()) return;
  capture_device_properties(block);
  // The set-OS protocol is read through a plain structure with no 32-bit view, so the step is
  // limited to native firmware.
  if (firmware_is_native()) identify_os_to_firmware();
}

}  // extern "C"
