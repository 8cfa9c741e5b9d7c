// The machine state and boot parameter block the kernel was handed, checked
// against the boot protocol's hand-off, and the facts a boot test compares
// with what it set up.
#pragma once

#include <stdint.h>

#include "image/boot_parameter_block.h"
#include "serial_port.h"

// How far a command line is read at most.
constexpr uint64_t command_line_window = 0x1000;

// The block RSI named, or null when there is none or it cannot be mapped.
const boot_parameter_block* boot_block();
uint64_t command_line_address(const boot_parameter_block& block);
// Length of the NUL-terminated command line, bounded by the window.
uint64_t command_line_length(uint64_t address);

void report_placement();
void report_entry_state();
void report_boot_block();
void report_uart(const uart_settings& uart);
void report_interrupt_masks();
void check_handoff_state();
