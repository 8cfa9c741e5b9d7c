/*
 * Wraps firmware services for the rest of the stub. Table lookups choose 32-bit or 64-bit record
 * layouts by asking firmware_is_native. Allocation and release both round byte sizes up to whole
 * pages, so a caller frees with the size it allocated.
 */
#include "efistub/boot_services_helpers.h"

#include "arch/machine.h"
#include "efistub/firmware_calls.h"
#include "efistub/stub_console.h"
#include "lib/string_routines.h"

namespace {

constexpr uint64_t page_mask = efi_page_size - 1;

// Walks the entries in order, with W setting the width of the pointers and counts read.
template <typename W>
void* vendor_table_in(const efi_system_table<W>& table, const efi_guid& guid) {
  const auto* entries = firmware_record<W, efi_configuration_entry<W>>(table.configuration_table);
  const uint32_t count = static_cast<uint32_t>(table.number_of_table_entries);
  for (uint32_t i = 0; i < count; i++)
    if (compare_bytes(&entries[i].vendor_guid, &guid, sizeof guid) == 0)
      return reinterpret_cast<void*>(static_cast<uintptr_t>(entries[i].vendor_table));
  return nullptr;
}

}  // namespace

extern "C" {

void* stub_vendor_table_by_guid(efi_guid guid) {
  if (firmware_is_native()) return vendor_table_in(system_table<uint64_t>(), guid);
  return vendor_table_in(system_table<uint32_t>(), guid);
}

efi_status allocate_below_limit(uint64_t size, uint64_t* address, uint64_t limit) {
  const uint64_t cap = firmware_is_native() ? ~0ull : 0xffffffffull;
  if (limit > cap) limit = cap;
  // Below the end of the first page no whole page fits; the rounding below
  // would wrap to all ones and lift the limit altogether.
  if (limit < page_mask) return EFI_OUT_OF_RESOURCES;
  const uint64_t pages = size / efi_page_size + ((size & page_mask) != 0);
  // Rounds down to the last byte of a whole page: 0x12345678 becomes 0x12344fff. An all-ones limit
  // wraps to 0 and back, staying all ones.
  uint64_t highest = ((limit + 1) & ~page_mask) - 1;
  efi_status status = efi_allocate_pages(AllocateMaxAddress, EfiLoaderData, pages, &highest);
  if (status == EFI_SUCCESS) *address = highest;
  return status;
}

void free_page_range(uint64_t size, uint64_t address) {
  if (size == 0) return;
  // A size of 0x1001 gives 2 pages, as in the allocation.
  efi_free_pages(address, (((size - 1) | page_mask) + 1) / efi_page_size);
}

void exit_to_firmware(efi_handle image, efi_status status) {
  efi_exit(image, status, 0, nullptr);
  // Keeps the promise not to return.
  machine_halt_forever();
}

void report_unpack_error(const char* text) {
  console_print_levelled(STUB_LEVEL_WARNING "WARNING: Decompression failed: %s\n", text);
}

}  // extern "C"
