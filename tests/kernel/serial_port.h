// COM1, the port the test kernel reports on.
#pragma once

#include <stdint.h>

constexpr uint16_t report_port = 0x3f8;
constexpr uint32_t uart_base_clock = 115200;  // baud at divisor 1

struct uart_settings {
  uint8_t line_control;  // as found, divisor-latch bit included
  uint16_t divisor;      // read back through the divisor latch
};

// Reads the settings without changing them, except that the divisor latch
// is left closed so that later output reaches the transmitter.
uart_settings read_uart_settings(uint16_t port);

void serial_write_char(char c);
