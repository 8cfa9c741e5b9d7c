// Output and fatal stops that every road may call. The decompressor's early
// console implements them in the image; host tests link that console or a
// capturing stand-in (tests/unit/support/console_capture.h).
//
// Until the boot-protocol road sets the console up, output goes nowhere and
// a fatal stop halts silently.
#pragma once

#include <stdint.h>

#include "image/record_layout.h"

// Every port access of the console (and of the boot entropy timer) goes
// through these, so a TDX guest can route it through the hypervisor.
struct __attribute__((packed, aligned(8))) port_io_hook_table {
  uint8_t (*input_byte)(uint16_t port);
  void (*output_byte)(uint8_t value, uint16_t port);
  void (*output_word)(uint16_t value, uint16_t port);
};
RECORD_FIELD_AT(port_io_hook_table, input_byte, 0x00);
RECORD_FIELD_AT(port_io_hook_table, output_byte, 0x08);
RECORD_FIELD_AT(port_io_hook_table, output_word, 0x10);
RECORD_SIZE_IS(port_io_hook_table, 24);

extern "C" {
// All null until the boot-protocol road installs them.
extern port_io_hook_table port_io_hooks;

// The default hooks: the processor's IN and OUT instructions.
uint8_t port_in_byte(uint16_t port);
void port_out_byte(uint8_t value, uint16_t port);
void port_out_word(uint16_t value, uint16_t port);

// Prints the message framed by blank lines.
void print_warning(const char* message);
// Prints the message as a warning, then " -- System halted", and halts for ever.
[[noreturn]] void fatal_halt(const char* message);
// As fatal_halt with a formatted message of at most 1023 bytes; a final
// newline is dropped.
[[noreturn]] void fatal_printf(const char* format, ...);
}
