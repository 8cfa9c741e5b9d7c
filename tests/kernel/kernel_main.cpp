// The test kernel after the switch to its virtual base: checks, reports,
// and leaves QEMU with the verdict.
#include "early_setup.h"
#include "device_report.h"
#include "efi_handoff.h"
#include "exceptions.h"
#include "handoff_checks.h"
#include "image_checks.h"
#include "pci_report.h"
#include "placement_checks.h"
#include "report.h"
#include "serial_port.h"
#include "setup_block_report.h"
#include "tpm_report.h"

extern "C" [[noreturn]] void kernel_main() {
  // Before any output, so that nothing can have touched the UART yet.
  uart_settings uart = read_uart_settings(report_port);
  clear_bss();
  install_exception_handling();
  // First, and by position-independent code: the rest relies on them.
  check_relocations();
  check_segments();
  report_placement();
  report_uart(uart);
  report_interrupt_masks();
  report_boot_block();
  const boot_parameter_block* block = boot_block();
  if (block != nullptr) {
    report_efi_handoff(*block);
    report_and_check_placement(*block);
    report_and_check_setup_block(*block);
    report_devices(*block);
    report_and_check_tpm(*block);
  }
  report_pci_functions();
  report_entry_state();
  check_handoff_state();
  if (block != nullptr) check_efi_handoff(*block);
  finish_report();
}
