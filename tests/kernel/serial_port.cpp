#include "serial_port.h"

#include "machine_access.h"

namespace {

constexpr uint16_t line_control_register = 3;
constexpr uint16_t line_status_register = 5;
constexpr uint8_t divisor_latch_access = 0x80;
constexpr uint8_t transmitter_empty = 0x20;
// Enough for a slow real UART; an absent one reads 0xff and never waits.
constexpr unsigned transmit_wait_limit = 100000;

}  // namespace

uart_settings read_uart_settings(uint16_t port) {
  uart_settings settings;
  settings.line_control = port_in8(port + line_control_register);
  port_out8(port + line_control_register, settings.line_control | divisor_latch_access);
  uint8_t low = port_in8(port);
  uint8_t high = port_in8(port + 1);
  port_out8(port + line_control_register, settings.line_control & ~divisor_latch_access);
  settings.divisor = static_cast<uint16_t>(low | (high << 8));
  return settings;
}

void serial_write_char(char c) {
  for (unsigned i = 0; i < transmit_wait_limit; ++i) {
    if (port_in8(report_port + line_status_register) & transmitter_empty) break;
  }
  port_out8(report_port, static_cast<uint8_t>(c));
}
