#include "decompressor/console.h"

#include <stdarg.h>

#include "arch/machine.h"
#include "decompressor/cmdline.h"
#include "lib/boot_globals.h"
#include "lib/string_routines.h"
#include "lib/stub_format.h"

extern "C" {
// In the copied initialised data rather than the zero-filled data: output
// from before the zero-filled data is cleared (the loaded image, the PE
// entries) must find these zero, that is silent.
SURVIVES_RELOCATION port_io_hook_table port_io_hooks;
SURVIVES_RELOCATION early_console_record early_console_state;
}

namespace {

constexpr uint32_t serial_port_bases[2] = {0x3f8, 0x2f8};
constexpr int uart_clock_baud = 115200;
constexpr int default_baud = 9600;

enum : uint16_t {
  uart_data = 0,  // also divisor low with the latch on
  uart_interrupt_enable = 1,  // also divisor high with the latch on
  uart_fifo_control = 2,
  uart_line_control = 3,
  uart_modem_control = 4,
  uart_line_status = 5,
};
constexpr uint8_t line_control_8n1 = 0x03;
constexpr uint8_t line_control_divisor_latch = 0x80;
constexpr uint8_t modem_control_dtr_rts = 0x03;
constexpr uint8_t line_status_transmitter_empty = 0x20;
constexpr unsigned int transmitter_polls = 0xffff;

constexpr uint8_t crtc_cursor_high = 14;
constexpr uint8_t crtc_cursor_low = 15;
constexpr uint32_t text_cell_bytes = 2;

char fatal_text_buffer[1024];
constexpr int fatal_text_capacity = sizeof fatal_text_buffer - 1;

// Before the extraction driver installs the hooks a print may still reach a
// port; the plain instructions are right then.
uint8_t read_port(uint16_t port) {
  auto hook = port_io_hooks.input_byte;
  return hook != nullptr ? hook(port) : port_in_byte(port);
}

void write_port(uint8_t value, uint16_t port) {
  auto hook = port_io_hooks.output_byte;
  if (hook != nullptr)
    hook(value, port);
  else
    port_out_byte(value, port);
}

uint16_t uart_register(int port, uint16_t offset) { return static_cast<uint16_t>(port + offset); }

bool starts_with(const char* s, const char* prefix) {
  return BOOTLIB_NAME(strncmp)(s, prefix, BOOTLIB_NAME(strlen)(prefix)) == 0;
}

// The screen as far as it fits in its text memory window: a loader's
// geometry may claim more cells than the window holds.
struct text_screen {
  uint8_t* cells;
  uint32_t columns;
  uint32_t rows;
};

bool usable_text_screen(text_screen& screen) {
  const early_console_record& state = early_console_state;
  if (state.console_columns == 0 || state.console_rows == 0 || state.console_video_memory == 0) return false;
  uint32_t rows_in_window = text_memory_window_bytes / text_cell_bytes / state.console_columns;
  screen.cells = reinterpret_cast<uint8_t*>(state.console_video_memory);
  screen.columns = state.console_columns;
  screen.rows = state.console_rows < rows_in_window ? state.console_rows : rows_in_window;
  return screen.rows != 0;
}

void new_line(const text_screen& screen, uint32_t& x, uint32_t& y) {
  x = 0;
  if (y + 1 < screen.rows)
    ++y;
  else
    scroll_text_screen();
}

void move_hardware_cursor(uint32_t cell) {
  auto crtc = static_cast<uint16_t>(early_console_state.console_crtc_port);
  write_port(crtc_cursor_high, crtc);
  write_port(static_cast<uint8_t>(cell >> 8), static_cast<uint16_t>(crtc + 1));
  write_port(crtc_cursor_low, crtc);
  write_port(static_cast<uint8_t>(cell), static_cast<uint16_t>(crtc + 1));
}

void emit_to_screen(const char* text) {
  text_screen screen;
  if (!usable_text_screen(screen) || active_boot_block == nullptr) return;
  display_record& display = active_boot_block->display;
  uint32_t x = display.cursor_column;
  uint32_t y = display.cursor_row;
  // A cursor the loader left outside the screen: below it means the last
  // row, right of it means the line is full.
  if (y >= screen.rows) y = screen.rows - 1;
  if (x >= screen.columns) new_line(screen, x, y);
  for (const char* p = text; *p != 0; ++p) {
    if (*p == '\n') {
      new_line(screen, x, y);
      continue;
    }
    screen.cells[(y * screen.columns + x) * text_cell_bytes] = static_cast<uint8_t>(*p);
    if (++x == screen.columns) new_line(screen, x, y);
  }
  display.cursor_column = static_cast<uint8_t>(x);
  display.cursor_row = static_cast<uint8_t>(y);
  move_hardware_cursor(y * screen.columns + x);
}

// Baud rate the UART is programmed for now, read through its divisor latch.
int probed_baud(int port) {
  uint8_t line_control = read_port(uart_register(port, uart_line_control));
  write_port(line_control | line_control_divisor_latch, uart_register(port, uart_line_control));
  uint8_t low = read_port(uart_register(port, uart_data));
  uint8_t high = read_port(uart_register(port, uart_interrupt_enable));
  write_port(line_control, uart_register(port, uart_line_control));
  int divisor = high * 256 + low;
  // A divisor of 0 (an absent or unprogrammed UART) names no rate.
  return divisor == 0 ? default_baud : uart_clock_baud / divisor;
}

// Port numbers are 16 bits wide; one whose low 16 bits are 0 names no UART.
int as_port(uint64_t number) { return static_cast<uint16_t>(number); }

// The low 32 bits as a rate; 0 means the default.
int as_baud(uint64_t number) {
  int baud = static_cast<int>(static_cast<uint32_t>(number));
  return baud == 0 ? default_baud : baud;
}

// "serial[,0xPORT][,BAUD]", "serial,ttySn[,BAUD]", "ttySn[,BAUD]" and the
// like; anything else ("vga") names no port.
void serial_from_earlyprintk(const char* value) {
  int port = 0;
  const char* p;
  bool explicit_port = false;
  if (starts_with(value, "serial")) {
    port = static_cast<int>(serial_port_bases[0]);
    if (value[6] == ',' && value[7] == '0' && value[8] == 'x') {
      const char* end;
      uint64_t number = parse_unsigned(value + 7, &end, 16);
      explicit_port = true;
      if (number != 0 && end > value + 9) {
        port = as_port(number);
        p = end;
      } else {
        p = value + 7;
      }
    } else {
      p = value + (value[6] == ',' ? 7 : 6);
    }
  } else {
    p = value + (value[0] == ',' ? 1 : 0);
  }
  if (!explicit_port && starts_with(p, "ttyS")) {
    port = static_cast<int>(serial_port_bases[p[4] == '1' ? 1 : 0]);
    // "ttyS" may end the value; stay on its NUL.
    p += p[4] == 0 ? 4 : 5;
  }
  if (*p == ',') ++p;
  const char* end;
  uint64_t number = parse_unsigned(p, &end, 0);
  int baud = end == p ? default_baud : as_baud(number);
  if (port != 0) uart_setup(port, baud);
}

// "uart8250,io,PORT[,BAUD]" or "uart,io,PORT[,BAUD]"; without a rate the
// UART keeps the one it is programmed for.
void serial_from_console_option(const char* value) {
  const char* s;
  if (starts_with(value, "uart8250,io,"))
    s = value + 12;
  else if (starts_with(value, "uart,io,"))
    s = value + 8;
  else
    return;
  const char* end;
  int port = as_port(parse_unsigned(s, &end, 0));
  // Checked before the probe, which would otherwise poke ports 0-3.
  if (port == 0) return;
  int baud = *end == ',' ? as_baud(parse_unsigned(end + 1, nullptr, 0)) : probed_baud(port);
  uart_setup(port, baud);
}

}  // namespace

extern "C" {

uint8_t port_in_byte(uint16_t port) { return machine_inb(port); }
void port_out_byte(uint8_t value, uint16_t port) { machine_outb(port, value); }
void port_out_word(uint16_t value, uint16_t port) { machine_outw(port, value); }

void serial_emit_byte(uint8_t c) {
  auto base = static_cast<uint16_t>(early_console_state.console_serial_port);
  for (unsigned int polls = transmitter_polls; polls != 0; --polls) {
    if (read_port(uart_register(base, uart_line_status)) & line_status_transmitter_empty) break;
    __builtin_ia32_pause();
  }
  write_port(c, base);
}

void scroll_text_screen() {
  text_screen screen;
  if (!usable_text_screen(screen)) return;
  uint32_t row_bytes = screen.columns * text_cell_bytes;
  BOOTLIB_NAME(memmove)(screen.cells, screen.cells + row_bytes, (screen.rows - 1) * row_bytes);
  uint8_t* last_row = screen.cells + (screen.rows - 1) * row_bytes;
  for (uint32_t x = 0; x < screen.columns; ++x) last_row[x * text_cell_bytes] = ' ';
}

void console_emit_text(const char* text) {
  if (early_console_state.console_serial_port != 0) {
    for (const char* p = text; *p != 0; ++p) {
      if (*p == '\n') serial_emit_byte('\r');
      serial_emit_byte(static_cast<uint8_t>(*p));
    }
  }
  emit_to_screen(text);
}

void console_emit_number(uint64_t value, uint32_t base, uint32_t minimum) {
  if (base < 2 || base > 36) return;
  char digits[80];
  char* p = &digits[sizeof digits - 1];
  *p = 0;
  for (uint32_t count = 1;; ++count) {
    uint64_t before = value;
    auto digit = static_cast<char>(value % base);
    *--p = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    value /= base;
    if (p == digits || (before < base && count >= minimum)) break;
  }
  console_emit_text(p);
}

void console_emit_hex64(uint64_t value) { console_emit_number(value, 16, 16); }
void console_emit_decimal(uint64_t value) { console_emit_number(value, 10, 1); }

void print_warning(const char* message) {
  console_emit_text("\n\n");
  console_emit_text(message);
  console_emit_text("\n\n");
}

[[noreturn]] void fatal_halt(const char* message) {
  print_warning(message);
  console_emit_text(" -- System halted");
  for (;;) machine_halt();
}

[[noreturn]] void fatal_printf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int n = stub_vsnprintf(fatal_text_buffer, sizeof fatal_text_buffer, format, arguments);
  va_end(arguments);
  if (n > 0) {
    int stored = n < fatal_text_capacity ? n : fatal_text_capacity;
    if (fatal_text_buffer[stored - 1] == '\n') fatal_text_buffer[stored - 1] = 0;
  }
  fatal_halt(fatal_text_buffer);
}

void uart_setup(int port, int baud) {
  write_port(line_control_8n1, uart_register(port, uart_line_control));
  write_port(0, uart_register(port, uart_interrupt_enable));
  write_port(0, uart_register(port, uart_fifo_control));
  write_port(modem_control_dtr_rts, uart_register(port, uart_modem_control));
  if (baud == 0) baud = default_baud;
  int divisor = uart_clock_baud / baud;
  uint8_t line_control = read_port(uart_register(port, uart_line_control));
  write_port(line_control | line_control_divisor_latch, uart_register(port, uart_line_control));
  write_port(static_cast<uint8_t>(divisor), uart_register(port, uart_data));
  write_port(static_cast<uint8_t>(divisor >> 8), uart_register(port, uart_interrupt_enable));
  write_port(static_cast<uint8_t>(line_control & ~line_control_divisor_latch), uart_register(port, uart_line_control));
  early_console_state.console_serial_port = static_cast<uint32_t>(port);
}

void serial_console_from_options() {
  char earlyprintk[32];
  if (cmdline_option_value("earlyprintk", earlyprintk, sizeof earlyprintk) > 0) serial_from_earlyprintk(earlyprintk);
  if (early_console_state.console_serial_port != 0) return;
  char console[64];
  if (cmdline_option_value("console", console, sizeof console) > 0) serial_from_console_option(console);
}

}  // extern "C"
