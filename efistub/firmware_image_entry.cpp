/*
 * Takes the image handle and system table from the firmware, checks the table's signature, fetches
 * the loaded image record and builds a boot_parameter_block with the command line for
 * efi_stub_entry. Failures after the signature check leave through exit_to_firmware.
 */
#include "efistub/stub_entry.h"

#include "arch/machine.h"
#include "efistub/boot_services_helpers.h"
#include "efistub/firmware_calls.h"
#include "efistub/load_options.h"
#include "efistub/stub_console.h"
#include "efistub/stub_globals.h"
#include "lib/string_routines.h"

extern "C" efi_status firmware_image_entry_body(efi_handle image, void* system_table) {
  firmware_system_table_pointer = system_table;
  if (static_cast<const efi_table_header*>(system_table)->signature != efi_system_table_signature) {
    // The mixed road has nowhere to return to.
    if (firmware_is_native()) return EFI_INVALID_PARAMETER;
    machine_halt_forever();
  }

  efi_status status = efi_handle_protocol(image, &loaded_image_protocol_guid, &stub_loaded_image);
  if (status != EFI_SUCCESS) {
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
    // This must not return, since the code below relies on stub_loaded_image.
    exit_to_firmware(image, status);
  }

  uint64_t block_address = 0;
  status = allocate_below_limit(sizeof(boot_parameter_block), &block_address, ~0ull);
  if (status != EFI_SUCCESS) exit_to_firmware(image, status);
  auto* block = reinterpret_cast<boot_parameter_block*>(static_cast<uintptr_t>(block_address));
  // Fresh pages have unspecified contents, so clearing has to come before the fields are set.
  BOOTLIB_NAME(memset)(block, 0, sizeof *block);
  block->header_copy.loader_id = 0x21;
  block->header_copy.root_mount_flags = 1;
  block->header_copy.video_mode_request = 0xffff;
  block->header_copy.initrd_highest_address = 0x7fffffff;

  int command_line_bytes = 0;
  char* command_line = load_options_to_command_line(stub_loaded_image, &command_line_bytes);
  if (!command_line) {
    // The block is released first because exit_to_firmware is not told about it.
    free_page_range(sizeof(boot_parameter_block), block_address);
    exit_to_firmware(image, EFI_OUT_OF_RESOURCES);
  }
  const uint64_t line_address = reinterpret_cast<uintptr_t>(command_line);
  block->header_copy.command_line_low = static_cast<uint32_t>(line_address);
  // A line at 0x123456000 is stored as 0x23456000 and 0x1.
  block->command_line_high = static_cast<uint32_t>(line_address >> 32);

  efi_stub_entry(image, system_table, block);
}
