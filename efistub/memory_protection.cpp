/*
 * Adjusts page permissions so that code can run, through one of two firmware interfaces.
 * protect_code_range uses the memory-attribute protocol when the global holds one and otherwise
 * walks the DXE memory-space descriptors; harden_image_mappings looks the protocol up itself and
 * treats an image's code and data separately. Only the protocol path of protect_code_range reports
 * a failure to its caller; the other paths just stop.
 */
#include "efistub/memory_protection.h"

#include "efistub/device_protocols.h"
#include "efistub/firmware_calls.h"
#include "efistub/stub_console.h"
#include "efistub/stub_globals.h"

namespace {

constexpr uint64_t page_mask = efi_page_size - 1;

struct gcd_view {
  uint64_t base, length, attributes;
  uint32_t type;
};

bool memory_space_descriptor(uint64_t address, gcd_view* out) {
  // Room for either layout; the firmware fills its own.
  efi_gcd_memory_space_descriptor<uint64_t> record{};
  if (efi_dxe_get_memory_space_descriptor(dxe_services_table, address, &record) != EFI_SUCCESS) return false;
  // Both layouts agree up to the type.
  *out = {record.base_address, record.length, record.attributes, record.gcd_memory_type};
  return true;
}

// Removes read-only and non-executable attributes from the system memory of
// [start, start + length), descriptor by descriptor, inside the pages of
// [rounded_start, rounded_end).
void unprotect_through_dxe(uint64_t start, uint64_t length, uint64_t rounded_start, uint64_t rounded_end) {
  const uint64_t end = start + length;
  for (uint64_t address = start; address < end;) {
    gcd_view d;
    if (!memory_space_descriptor(address, &d)) return;
    const uint64_t next = d.base + d.length;
    // A descriptor that does not reach past the address would repeat for ever.
    if (next <= address) return;
    // Moves on before the tests below, so a skipped descriptor still advances the walk.
    address = next;
    if (d.type != EfiGcdMemoryTypeSystemMemory || !(d.attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) continue;
    // Clamps to the wanted pages: a descriptor [0x0, 0x10000) with rounded bounds 0x2000 and
    // 0x5000 changes only 0x3000 bytes.
    const uint64_t unprotect_start = d.base > rounded_start ? d.base : rounded_start;
    const uint64_t unprotect_end = next < rounded_end ? next : rounded_end;
    // EFI_MEMORY_WB alone replaces the attributes, which is what drops read-only and
    // non-executable.
    const efi_status status = efi_dxe_set_memory_space_attributes(dxe_services_table, unprotect_start,
                                                                  unprotect_end - unprotect_start, EFI_MEMORY_WB);
    if (status != EFI_SUCCESS) {
      console_print_levelled(STUB_LEVEL_WARNING "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n",
                             unprotect_start, unprotect_end, status);
      return;
    }
  }
}

}  // namespace

extern "C" {

efi_status protect_code_range(uint64_t start, uint64_t length) {
  // With 4 KiB pages, start 0x1234 and length 0x1000 give 0x1000 and 0x3000, so both partly
  // covered pages are included whole.
  const uint64_t rounded_start = start & ~page_mask;
  const uint64_t rounded_end = (start + length + page_mask) & ~page_mask;
  if (memory_attribute_protocol) {
    // Read-only comes first, so the pages are not made executable while still writable; if the
    // clear then fails, they stay read-only.
    efi_status status =
        efi_memory_attribute_set(memory_attribute_protocol, rounded_start, rounded_end - rounded_start, EFI_MEMORY_RO);
    if (status != EFI_SUCCESS) {
      console_print_levelled(STUB_LEVEL_WARNING "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
      return status;
    }
    status = efi_memory_attribute_clear(memory_attribute_protocol, rounded_start, rounded_end - rounded_start,
                                        EFI_MEMORY_XP);
    if (status != EFI_SUCCESS) {
      console_print_levelled(STUB_LEVEL_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
      return status;
    }
    return EFI_SUCCESS;
  }
  // With neither interface nothing changes, and the result is still success.
  if (dxe_services_table) unprotect_through_dxe(start, length, rounded_start, rounded_end);
  return EFI_SUCCESS;
}

void harden_image_mappings(uint64_t image_base, uint32_t image_size, uint64_t code_size) {
  void* protocol = nullptr;
  if (efi_locate_protocol(&memory_attribute_protocol_guid, nullptr, &protocol) != EFI_SUCCESS || !protocol) return;
  uint64_t attributes = 0;
  efi_status status = efi_memory_attribute_get(protocol, image_base, image_size, &attributes);
  if (status != EFI_SUCCESS) {
    console_print_levelled(STUB_LEVEL_WARNING "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                           status);
    return;
  }
  // Passed on unrounded, unlike in protect_code_range; code_size must not exceed image_size, or
  // the data length below wraps.
  if (efi_memory_attribute_set(protocol, image_base, code_size, EFI_MEMORY_RO) != EFI_SUCCESS) {
    console_print_levelled(STUB_LEVEL_WARNING "WARNING: Failed to remap code region read-only\n");
    return;
  }
  // An image mapped non-executable needs only its code opened, as the data already is so;
  // otherwise the data is closed: base 0x100000, size 0x50000 and code 0x30000 give [0x130000,
  // 0x150000).
  if (attributes & EFI_MEMORY_XP) {
    if (efi_memory_attribute_clear(protocol, image_base, code_size, EFI_MEMORY_XP) != EFI_SUCCESS)
      console_print_levelled(STUB_LEVEL_WARNING "WARNING: Failed to remap code region executable\n");
  } else if (efi_memory_attribute_set(protocol, image_base + code_size, image_size - code_size, EFI_MEMORY_XP) !=
             EFI_SUCCESS) {
    console_print_levelled(STUB_LEVEL_WARNING "WARNING: Failed to remap data region non-executable\n");
  }
}

}  // extern "C"
