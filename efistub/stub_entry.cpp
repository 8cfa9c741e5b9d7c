/*
 * Takes a loaded image from the firmware's hand-over to the jump into the unpacked kernel, in one
 * straight run. The early checks and the option parsing set globals that later stages read, such
 * as no_kaslr and the message threshold. The kernel is then placed and unpacked, and the boot
 * parameter block receives the initrd, display and firmware findings. exit_boot divides the run:
 * work that needs boot services comes before it, and the SEV startup, the paging switch and the
 * jump come after it.
 */
#include "efistub/stub_entry.h"

#include "arch/machine.h"
#include "coco/sev_startup.h"
#include "coco/sev_status_read.h"
#include "efistub/boot_services_helpers.h"
#include "efistub/exit_boot.h"
#include "efistub/firmware_calls.h"
#include "efistub/graphics_output.h"
#include "efistub/initrd_loading.h"
#include "efistub/memory_protection.h"
#include "efistub/paging_switch.h"
#include "efistub/pci_devices.h"
#include "efistub/random_placement.h"
#include "efistub/random_seed.h"
#include "efistub/secure_boot.h"
#include "efistub/stub_console.h"
#include "efistub/stub_globals.h"
#include "efistub/stub_options_parse.h"
#include "efistub/tpm_measurement.h"
#include "efistub/vendor_quirks.h"
#include "lib/boot_entropy.h"
#include "lib/boot_globals.h"
#include "lib/string_routines.h"
#include "lib/stub_options.h"
#include "lib/unpack/payload_unpack.h"

namespace {

constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t lowest_kernel_address = 0x1000000;  // kernel_link_base
// All ones marks failure, so an entry offset of 0 still counts as success.
constexpr uint64_t unpack_failed = ~0ull;

bool system_table_signature_valid(const void* system_table) {
  return static_cast<const efi_table_header*>(system_table)->signature == efi_system_table_signature;
}

// W is the firmware's pointer width, which decides where firmware_vendor lies in the system table,
// so the caller has to choose it with firmware_is_native().
template <typename W>
const uint16_t* firmware_vendor_text() {
  return firmware_record<W, uint16_t>(system_table<W>().firmware_vendor);
}

// Callers that know the specific cause print it first; this adds the general line and hands status
// back to the firmware. It needs the firmware's services, so it must not be used after a
// successful exit_boot.
[[noreturn]] void fail(efi_handle image, efi_status status) {
  console_print_levelled(STUB_LEVEL_ERROR "ERROR: efi_stub_entry() failed!\n");
  exit_to_firmware(image, status);
}

}  // namespace

extern "C" void efi_stub_entry(efi_handle image, void* system_table, boot_parameter_block* block) {
  active_boot_block = block;
  firmware_system_table_pointer = system_table;
  // With a bad signature there is no usable console or Exit to reach through the table, so the
  // machine halts without a message.
  if (!system_table_signature_valid(system_table)) machine_halt_forever();

  const uint64_t unsupported = snp_unsupported_status_bits(sev_status_msr_read());
  if (unsupported) {
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n", unsupported);
    exit_to_firmware(image, EFI_UNSUPPORTED);
  }

  dxe_services_table = stub_vendor_table_by_guid(dxe_services_table_guid);
  // A table with a wrong signature is dropped to null, so later code can take a non-null pointer
  // as one whose signature matched.
  if (dxe_services_table &&
      static_cast<const efi_table_header*>(dxe_services_table)->signature != dxe_services_signature) {
    console_print_levelled(STUB_LEVEL_WARNING "WARNING: Ignoring DXE services table: invalid signature\n");
    dxe_services_table = nullptr;
  }

  efi_locate_protocol(&memory_attribute_protocol_guid, nullptr, &memory_attribute_protocol);

  efi_status status = efi_setup_5level_paging();
  if (status != EFI_SUCCESS) {
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: efi_setup_5level_paging() failed!\n");
    fail(image, status);
  }

  const char* command_line = reinterpret_cast<const char*>(
      static_cast<uintptr_t>(join_halves(block->header_copy.command_line_low, block->command_line_high)));
  // The result points at a constant word, not into the command line, so it stays valid for the
  // message below. A null line skips the search, since strstr needs a string.
  if (command_line) kaslr_blocking_option = find_kaslr_blocking_option(command_line);

  // Has to run before the reads of mem_encrypt_choice and no_kaslr below, which it may set.
  status = stub_options_from_command_line(command_line);
  if (status != EFI_SUCCESS) {
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to parse options\n");
    fail(image, status);
  }
  if (mem_encrypt_choice > 0) block->header_copy.image_capability_flags |= image_capability_encryption_requested;

  // Placement: physical slot and virtual address.
  uint64_t reservation = kernel_unpacked_size > kernel_footprint_size ? kernel_unpacked_size : kernel_footprint_size;
  // Rounds up to whole 2 MiB units: 0x2345678 becomes 0x2400000, while an exact multiple stays as
  // it is.
  reservation = (reservation + two_mib - 1) & ~(two_mib - 1);
  uint64_t seed = 0;
  uint64_t virtual_address = lowest_kernel_address;
  if (!no_kaslr) {
    rng_protocol_fill(sizeof seed, &seed);
    // XOR mixes the two sources, so the seed still varies when the firmware's generator supplies
    // nothing; its result is not tested.
    seed ^= boot_entropy_u64();
    virtual_address = random_virtual_address(seed, kernel_footprint_size);
    const uint32_t revision = static_cast<const efi_table_header*>(system_table)->revision;
    const uint16_t* vendor =
        firmware_is_native() ? firmware_vendor_text<uint64_t>() : firmware_vendor_text<uint32_t>();
    if (old_ami_firmware(revision, vendor)) {
      console_print_levelled(STUB_LEVEL_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
      // Clears the half that picks the physical slot. The high half, which random_virtual_address
      // uses, is untouched, so the virtual address stays random.
      seed &= ~0xffffffffull;
    } else if (kaslr_blocking_option) {
      console_print_levelled(STUB_LEVEL_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                             kaslr_blocking_option);
      seed &= ~0xffffffffull;
    }
    // Set even when physical randomisation was switched off, because the virtual address is still
    // random.
    block->header_copy.loader_flag_bits |= loader_flag_randomised;
  }
  // On 32-bit firmware the kernel has to lie below 4 GiB.
  const uint64_t highest = firmware_is_native() ? ~0ull : 0xffffffffull;
  uint64_t base = 0;
  // Just the low 32 bits of seed reach the slot choice. Under no_kaslr they are 0, the same as
  // after either clearing above.
  status = place_at_random_slot(reservation, two_mib, &base, static_cast<uint32_t>(seed), EfiLoaderCode,
                                lowest_kernel_address, highest);
  if (status != EFI_SUCCESS) {
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to decompress kernel\n");
    fail(image, status);
  }

  const uint64_t entry_offset = unpack_kernel_payload(base, virtual_address, report_unpack_error);
  if (entry_offset == unpack_failed) {
    free_page_range(reservation, base);
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to decompress kernel\n");
    fail(image, EFI_LOAD_ERROR);
  }
  status = protect_code_range(base, kernel_code_span);
  if (status != EFI_SUCCESS) {
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to decompress kernel\n");
    fail(image, status);
  }

  initrd_table* initrd = nullptr;
  status = initrd_into_memory(stub_loaded_image, block->header_copy.initrd_highest_address, ~0ull, &initrd);
  if (status != EFI_SUCCESS) fail(image, status);
  // A missing or empty initrd leaves the block's fields as they were. Otherwise address and size
  // are split into halves: a base of 0x123456000 gives low 0x23456000 and high 1.
  if (initrd && initrd->size) {
    block->header_copy.initrd_address_low = static_cast<uint32_t>(initrd->base);
    block->initrd_address_high = static_cast<uint32_t>(initrd->base >> 32);
    block->header_copy.initrd_size_low = static_cast<uint32_t>(initrd->size);
    block->initrd_size_high = static_cast<uint32_t>(initrd->size >> 32);
  }

  // A finding already present in the block is kept.
  if (block->secure_boot_finding == secure_boot_not_determined) block->secure_boot_finding = secure_boot_verdict();

  enable_memory_overwrite_request();
  publish_seed_table();
  publish_event_log_table();

  BOOTLIB_NAME(memset)(&block->display, 0, sizeof block->display);
  uint64_t handle_bytes = 0;
  // Asks with no buffer, so EFI_BUFFER_TOO_SMALL is the good answer: handles exist and
  // handle_bytes now holds the space they need. Any other failure, or a failed
  // configure_framebuffer, leads to the UGA fallback.
  status = efi_locate_handle(ByProtocol, &graphics_output_protocol_guid, nullptr, &handle_bytes, nullptr);
  if (status == EFI_BUFFER_TOO_SMALL) status = configure_framebuffer(block, &graphics_output_protocol_guid, handle_bytes);
  if (status != EFI_SUCCESS) uga_display_fallback(block);

  capture_pci_option_roms(block);
  vendor_firmware_quirks(block);

  void* acceptance = nullptr;
  // A missing protocol is passed over and a failed call is just reported; the boot goes on either
  // way.
  if (efi_locate_protocol(&acceptance_protocol_guid, nullptr, &acceptance) == EFI_SUCCESS && acceptance &&
      efi_allow_unaccepted_memory(acceptance) != EFI_SUCCESS)
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Memory acceptance protocol failed\n");

  // Once an ExitBootServices call has failed, exit_boot halts itself: a
  // failure that comes back here still has the firmware's services.
  status = exit_boot(image, block);
  if (status != EFI_SUCCESS) {
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: exit_boot() failed!\n");
    fail(image, status);
  }

  sev_guest_startup(block);
  switch_paging_levels();
  enter_kernel_proper(base + entry_offset, block);
}
