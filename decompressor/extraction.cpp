/*
 * Takes the boot from the parameter block to the kernel's entry address, each step preparing for
 * later ones. The active block and the console come first, so that options can be read and
 * failures reported. The heap must exist before the address choice, whose option parser allocates
 * from it. The destination is checked and, where needed, accepted before the payload is unpacked
 * into it.
 */
#include "decompressor/extraction.h"

#include "coco/accept_memory.h"
#include "coco/tdx_ports.h"
#include "decompressor/acpi.h"
#include "decompressor/boot_idt.h"
#include "decompressor/cmdline.h"
#include "decompressor/console.h"
#include "decompressor/kaslr.h"
#include "lib/boot_globals.h"
#include "lib/unpack/bump_heap.h"
#include "lib/unpack/payload_unpack.h"

// Build-time facts of the carried payload (image_payload.cpp).
extern "C" {
extern const uint8_t kernel_payload_start[];
extern const uint32_t kernel_unpacked_size;
extern const uint64_t kernel_footprint_size;
}

namespace {

constexpr uint8_t monochrome_text_mode = 7;

void set_up_console(const display_record& display) {
  bool monochrome = display.text_mode_number == monochrome_text_mode;
  early_console_state.console_crtc_port = monochrome ? monochrome_crtc_port : colour_crtc_port;
  early_console_state.console_video_memory = monochrome ? monochrome_text_memory : colour_text_memory;
  early_console_state.console_rows = display.text_rows;
  early_console_state.console_columns = display.text_columns;
}

}  // namespace

uint64_t kernel_reservation_size(uint64_t unpacked_size, uint64_t footprint_size) {
  uint64_t larger = unpacked_size > footprint_size ? unpacked_size : footprint_size;
  // Rounds up by adding one less than the alignment and clearing the low bits: 0x1234567 becomes
  // 0x1400000, while an exact multiple stays as it is.
  return (larger + destination_alignment - 1) & ~(destination_alignment - 1);
}

const char* destination_fault(uint64_t output, uint64_t virt, uint64_t needed, uint64_t heap_address) {
  if (output & (destination_alignment - 1)) return "Destination physical address inappropriately aligned";
  if (virt & (destination_alignment - 1)) return "Destination virtual address inappropriately aligned";
  if (heap_address >= destination_address_limit) return "Destination address too large";
  // Ending exactly at the limit passes: with virt at 0x1000000, needed may be as large as
  // 0x3f000000.
  if (virt + needed > kernel_mapping_area_end)
    return "Destination virtual address is beyond the kernel mapping area";
  return nullptr;
}

extern "C" uint64_t extraction_main(boot_parameter_block* block, uint64_t output) {
  // Randomisation sets the bit again when it runs.
  block->header_copy.loader_flag_bits &= ~loader_flag_randomised;
  // pick_load_addresses takes the block from this global, not from a parameter.
  active_boot_block = block;
  uint64_t virt = kernel_link_base;

  // Absent words give 0 and a missing command line -1 for both, so only an
  // "on" without an earlier "off" asks for encryption.
  int encrypt_on = cmdline_option_position("mem_encrypt=on");
  int encrypt_off = cmdline_option_position("mem_encrypt=off");
  if (encrypt_on > encrypt_off)
    block->header_copy.image_capability_flags |= image_capability_encryption_requested;

  set_up_console(block->display);
  // The hooks must be in place before the serial port is set up. hook_ports_if_tdx follows these
  // plain assignments because they would overwrite any hook it installs.
  port_io_hooks.input_byte = port_in_byte;
  port_io_hooks.output_byte = port_out_byte;
  port_io_hooks.output_word = port_out_word;
  hook_ports_if_tdx();
  serial_console_from_options();

  block->acpi_root_pointer = rsdp_search();

  bump_heap.heap_start = reinterpret_cast<uint64_t>(heap_area);
  bump_heap.heap_end = reinterpret_cast<uint64_t>(heap_area + heap_area_size);

  uint64_t needed = kernel_reservation_size(kernel_unpacked_size, kernel_footprint_size);
  pick_load_addresses(reinterpret_cast<uint64_t>(kernel_payload_start), &output, needed, &virt);

  // Checks the final values, whether they were chosen at random or are still the defaults.
  if (const char* fault = destination_fault(output, virt, needed, reinterpret_cast<uint64_t>(heap_area)))
    fatal_halt(fault);

  // Unaccepted memory must not be touched, so the whole reservation is accepted before unpacking
  // writes to it.
  if (find_acceptance_bitmap()) accept_unaccepted_range(output, needed);

  uint64_t entry_offset = unpack_kernel_payload(output, virt, fatal_halt);

  // Also prints the spurious-NMI report, before the table goes.
  retire_boot_idt();
  return output + entry_offset;
}
