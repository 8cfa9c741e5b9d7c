// The initrd from a LoadFile2 provider on the initrd media device path,
// which a loader or the firmware installs; only without one from
// "initrd=" files in the load options. Either way it is published as a
// configuration table for the kernel proper.
#include "efistub/initrd_loading.h"

#include "efistub/boot_services_helpers.h"
#include "efistub/file_protocols.h"
#include "efistub/firmware_calls.h"
#include "efistub/firmware_services.h"
#include "efistub/option_files.h"
#include "efistub/stub_console.h"
#include "lib/stub_options.h"

namespace {

struct __attribute__((packed)) initrd_media_path {
  efi_device_path_node vendor;
  efi_guid vendor_guid;
  efi_device_path_node end;
};
RECORD_SIZE_IS(initrd_media_path, 24);

constexpr initrd_media_path initrd_device_path = {
    {device_path_type_media, device_path_subtype_vendor_media, 20},
    initrd_media_guid,
    {device_path_type_end, device_path_subtype_end_entire, 4},
};

const uint16_t initrd_option[] = {'i', 'n', 'i', 't', 'r', 'd', '='};
constexpr uint32_t initrd_event = 0;

// Pages holding the initrd, and the byte count the kernel proper is told.
struct loaded_initrd {
  uint64_t base = 0;
  uint64_t allocated = 0;
  uint64_t size = 0;
};

efi_status load_through_load_file2(uint64_t hard_limit, loaded_initrd* initrd) {
  const void* path = &initrd_device_path;
  efi_handle handle = nullptr;
  efi_status status = efi_locate_device_path(&load_file2_protocol_guid, const_cast<void**>(&path), &handle);
  if (status != EFI_SUCCESS) return status;
  void* load_file2 = nullptr;
  status = efi_handle_protocol(handle, &load_file2_protocol_guid, &load_file2);
  if (status != EFI_SUCCESS) return status;

  uint64_t size = 0;
  if (efi_load_file(load_file2, path, false, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  uint64_t base = 0;
  status = allocate_below_limit(size, &base, hard_limit);
  if (status != EFI_SUCCESS) return status;
  // The provider may rewrite the size even when it fails; what was
  // allocated is what gets freed. A provider claiming more than the buffer
  // held would hand the kernel memory that is not the initrd's.
  const uint64_t allocated = size;
  status = efi_load_file(load_file2, path, false, &size, reinterpret_cast<void*>(static_cast<uintptr_t>(base)));
  if (status != EFI_SUCCESS || size > allocated) {
    free_page_range(allocated, base);
    return EFI_LOAD_ERROR;
  }
  console_print_levelled(STUB_LEVEL_INFO "Loaded initrd from ZOBRI_EFI_INITRD_MEDIA_GUID device path\n");
  if (size != 0 && measure_boot_event(base, size, initrd_event) == EFI_SUCCESS)
    console_print_levelled(STUB_LEVEL_INFO "Measured initrd data into PCR 9\n");
  *initrd = {base, allocated, size};
  return EFI_SUCCESS;
}

efi_status publish(const loaded_initrd& initrd, initrd_table** out) {
  void* pool = nullptr;
  efi_status status = efi_allocate_pool(EfiLoaderData, sizeof(initrd_table), &pool);
  if (status != EFI_SUCCESS) {
    free_page_range(initrd.allocated, initrd.base);
    return status;
  }
  auto* table = static_cast<initrd_table*>(pool);
  table->base = initrd.base;
  table->size = initrd.size;
  status = efi_install_configuration_table(&initrd_media_guid, table);
  if (status != EFI_SUCCESS) {
    efi_free_pool(table);
    free_page_range(initrd.allocated, initrd.base);
    return status;
  }
  if (out) *out = table;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" efi_status initrd_into_memory(void* loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                                         initrd_table** table) {
  if (no_initrd) return EFI_SUCCESS;
  loaded_initrd initrd;
  efi_status status = load_through_load_file2(hard_limit, &initrd);
  if (status == EFI_NOT_FOUND) {
    if (!loaded_image) return EFI_SUCCESS;
    status = load_option_files(loaded_image, initrd_option, sizeof initrd_option, soft_limit, hard_limit,
                               &initrd.base, &initrd.size);
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
    if (status == EFI_SUCCESS) {
      initrd.allocated = initrd.size;
      console_print_levelled(STUB_LEVEL_INFO "Loaded initrd from command line option\n");
    }
  }
  if (status == EFI_SUCCESS) status = publish(initrd, table);
  if (status != EFI_SUCCESS) console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
  return status;
}
