/*
 * Takes the machine out of boot services and hands the final memory map on. exit_boot first takes
 * a throwaway snapshot to size what the later conversion needs, then boot_services_handoff takes
 * the real one, lets a callback record it and exits with its key. The conversion runs after the
 * exit, in memory allocated before it. Errors ahead of the first exit attempt return to the
 * caller; from then on a failure halts the processor.
 */
#include "efistub/exit_boot.h"

#include "arch/machine.h"
#include "efistub/acceptance_bitmap.h"
#include "efistub/firmware_calls.h"
#include "efistub/memory_map_conversion.h"
#include "efistub/pci_devices.h"
#include "efistub/stub_globals.h"
#include "lib/boot_globals.h"
#include "lib/stub_options.h"

namespace {

efi_status read_map_into(memory_map_buffer* map) {
  // The size goes in as the buffer's capacity and comes back as the map's length, so it is reset
  // before each read, the retry's included.
  map->map_bytes = map->buffer_bytes;
  return efi_get_memory_map(&map->map_bytes, map->descriptors, &map->map_key, &map->descriptor_size,
                            &map->descriptor_version);
}

// After a failed ExitBootServices nothing may print or leave through Exit.
[[noreturn]] void halt_after_failed_exit() { machine_halt_forever(); }

}  // namespace

extern "C" efi_status firmware_map_snapshot(memory_map_buffer** out, bool install) {
  // An installed table has to outlive the exit, and loader data counts as free memory afterwards.
  uint32_t pool_type = install ? EfiACPIReclaimMemory : EfiLoaderData;
  uint64_t size = 0, key = 0, descriptor_size = 0;
  uint32_t version = 0;
  // No map fits in 0 bytes, so "too small" is the one expected answer, and it brings the needed
  // size.
  if (efi_get_memory_map(&size, nullptr, &key, &descriptor_size, &version) != EFI_BUFFER_TOO_SMALL)
    return EFI_LOAD_ERROR;

  // The allocation below can itself add descriptors. With 48-byte descriptors a 4800-byte map gets
  // 4800 + 32 * 48 = 6336 bytes.
  uint64_t capacity = size + memory_map_spare_descriptors * descriptor_size;
  void* buffer = nullptr;
  efi_status status = efi_allocate_pool(pool_type, sizeof(memory_map_buffer) + capacity, &buffer);
  if (status) return status;
  auto* map = static_cast<memory_map_buffer*>(buffer);
  // Installing may allocate memory and so change the map; done before the read, it cannot make the
  // new key stale.
  if (install) {
    status = efi_install_configuration_table(&exit_map_table_guid, map);
    if (status) {
      efi_free_pool(map);
      return status;
    }
  }
  map->buffer_bytes = capacity;
  status = read_map_into(map);
  if (status) {
    if (install) efi_install_configuration_table(&exit_map_table_guid, nullptr);
    efi_free_pool(map);
    return status;
  }
  *out = map;
  return EFI_SUCCESS;
}

extern "C" efi_status boot_services_handoff(efi_handle handle, void* context, handoff_callback callback) {
  if (disable_early_pci_dma) quiesce_pci_dma();
  memory_map_buffer* map;
  efi_status status = firmware_map_snapshot(&map, true);
  if (status) return status;
  status = callback(map, context);
  if (status) return status;
  status = efi_exit_boot_services(handle, map->map_key);
  if (status == EFI_SUCCESS) return status;
  if (status != EFI_INVALID_PARAMETER) halt_after_failed_exit();

  // The map changed after the snapshot: read it again into the same buffer.
  if (read_map_into(map) || callback(map, context)) halt_after_failed_exit();
  // map_key now holds the value from the second read.
  if (efi_exit_boot_services(handle, map->map_key)) halt_after_failed_exit();
  return EFI_SUCCESS;
}

extern "C" efi_status record_firmware_handoff(memory_map_buffer* map, void* context) {
  auto* record = static_cast<efi_loader_record*>(context);
  auto system_table = reinterpret_cast<uint64_t>(firmware_system_table_pointer);
  auto descriptors = reinterpret_cast<uint64_t>(map->descriptors);
  record->loader_tag = native_firmware_calls ? efi_loader_tag_64 : efi_loader_tag_32;
  // Addresses are split into 32-bit halves: 0x123456000 is stored as low 0x23456000 and high 1.
  record->system_table_low = static_cast<uint32_t>(system_table);
  record->system_table_high = static_cast<uint32_t>(system_table >> 32);
  record->map_descriptor_size = static_cast<uint32_t>(map->descriptor_size);
  record->map_descriptor_version = map->descriptor_version;
  record->memory_map_low = static_cast<uint32_t>(descriptors);
  record->memory_map_high = static_cast<uint32_t>(descriptors >> 32);
  record->memory_map_bytes = static_cast<uint32_t>(map->map_bytes);
  return EFI_SUCCESS;
}

extern "C" efi_status exit_boot(efi_handle handle, boot_parameter_block* block) {
  void* exit_context = &block->efi_loader;
  memory_map_buffer* sizing;
  efi_status status = firmware_map_snapshot(&sizing, false);
  if (status) return status;

  // Everything the conversion will need is allocated now, under boot services.
  uint64_t n = map_descriptor_count(sizing);
  void* node = nullptr;
  uint64_t node_capacity = overflow_node_bytes(n);
  // With a capacity of 0 nothing is allocated and the conversion gets a null node.
  if (node_capacity) {
    status = efi_allocate_pool(EfiLoaderData, node_capacity, &node);
    if (status) {
      efi_free_pool(sizing);
      return status;
    }
  }
  status = install_acceptance_bitmap(static_cast<uint32_t>(n), sizing);
  // Freed before the status is tested, so both outcomes release it.
  efi_free_pool(sizing);
  if (status) return status;

  status = boot_services_handoff(handle, exit_context, record_firmware_handoff);
  if (status) return status;

  // Boot services are gone: nothing can be printed or handed back.
  if (convert_exit_memory_map(block, static_cast<boot_data_node*>(node), node_capacity, honour_soft_reserved()))
    machine_halt_forever();
  return EFI_SUCCESS;
}
