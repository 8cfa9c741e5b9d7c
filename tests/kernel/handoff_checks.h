// The machine state and boot parameter block the kernel was handed, checked
// against the boot protocol's hand-off, and the facts a boot test compares
// with what it set up.
#pragma once

#include "serial_port.h"

void report_placement();
void report_entry_state();
void report_boot_block();
void report_uart(const uart_settings& uart);
void check_handoff_state();
