// The decompressor's early console: a 16550-style serial port and the VGA
// text screen. It implements the warnings and fatal stops of
// lib/diagnostics.h.
//
// Both channels stay silent until the extraction driver fills
// early_console_state (screen geometry, CRTC port, text memory) and installs
// port_io_hooks, and serial_console_from_options (or uart_setup) picks a
// serial port. The text cursor travels in the active block's display_record.
#pragma once

#include <stdint.h>

#include "image/record_layout.h"
#include "lib/diagnostics.h"

struct __attribute__((packed, aligned(8))) early_console_record {
  uint32_t console_columns;      // 0: no text screen
  uint32_t console_rows;         // 0: no text screen
  uint32_t console_serial_port;  // I/O base; 0: no serial output
  uint32_t console_crtc_port;    // 0x3d4, or 0x3b4 for monochrome
  uint64_t console_video_memory;  // 0xb8000, or 0xb0000 for monochrome
};
RECORD_FIELD_AT(early_console_record, console_columns, 0x00);
RECORD_FIELD_AT(early_console_record, console_rows, 0x04);
RECORD_FIELD_AT(early_console_record, console_serial_port, 0x08);
RECORD_FIELD_AT(early_console_record, console_crtc_port, 0x0c);
RECORD_FIELD_AT(early_console_record, console_video_memory, 0x10);
RECORD_SIZE_IS(early_console_record, 24);

constexpr uint32_t colour_crtc_port = 0x3d4;
constexpr uint32_t monochrome_crtc_port = 0x3b4;
constexpr uint64_t colour_text_memory = 0xb8000;
constexpr uint64_t monochrome_text_memory = 0xb0000;
// Each text memory window is 32 KiB; the screen never reaches beyond it.
constexpr uint32_t text_memory_window_bytes = 0x8000;

extern "C" {
extern early_console_record early_console_state;

// Waits (bounded) for an empty transmitter, then sends the byte regardless.
void serial_emit_byte(uint8_t c);
void scroll_text_screen();
// Serial output gets CR before each LF; the screen wraps and scrolls.
void console_emit_text(const char* text);
// Digits in base (2-36), lower case, at least minimum of them (at most 79).
void console_emit_number(uint64_t value, uint32_t base, uint32_t minimum);
// Exactly 16 hexadecimal digits, no prefix.
void console_emit_hex64(uint64_t value);
void console_emit_decimal(uint64_t value);

// 8N1 at baud on the UART at port, which becomes the serial console.
void uart_setup(int port, int baud);
// Picks the serial console from "earlyprintk", else from "console".
void serial_console_from_options();
}
