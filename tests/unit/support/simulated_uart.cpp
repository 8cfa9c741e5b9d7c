/*
 * Models the UART as a port device of eight ports whose handlers share one simulated_uart with the
 * test. Register state, the count of status reads and the transmitted text stay visible there
 * while the code under test drives the ports.
 */
#include "simulated_uart.h"

#include "simulated_machine.h"

namespace {
enum : uint16_t { data = 0, interrupt_enable = 1, fifo_control = 2, line_control = 3, modem_control = 4, line_status = 5 };
constexpr uint8_t transmitter_empty = 0x60;  // holding register and shift register empty
}  // namespace

std::shared_ptr<simulated_uart> attach_simulated_uart(uint16_t base, uint16_t divisor) {
  auto uart = std::make_shared<simulated_uart>();
  uart->base = base;
  uart->divisor = divisor;
  port_device device;
  device.first_port = base;
  device.port_count = 8;
  device.read = [uart](uint16_t port) -> uint8_t {
    switch (port - uart->base) {
      // While line control bit 7 is set, offsets 0 and 1 reach the divisor's low and high byte
      // instead of the data and interrupt enable registers.
      case data: return uart->divisor_latch_on() ? static_cast<uint8_t>(uart->divisor) : 0;
      case interrupt_enable:
        return uart->divisor_latch_on() ? static_cast<uint8_t>(uart->divisor >> 8) : uart->interrupt_enable;
      case line_control: return uart->line_control;
      case modem_control: return uart->modem_control;
      case line_status: {
        ++uart->status_reads;
        if (uart->transmitter_stuck) return 0;
        // Each status read uses up one busy answer: with busy_status_reads 2, two reads give 0 and
        // the third gives 0x60.
        if (uart->busy_status_reads > 0) {
          --uart->busy_status_reads;
          return 0;
        }
        return transmitter_empty;
      }
      default: return 0;
    }
  };
  device.write = [uart](uint16_t port, uint8_t value) {
    switch (port - uart->base) {
      case data:
        if (uart->divisor_latch_on()) {
          // Replaces one half and keeps the other, so the bytes may come in either order. From
          // divisor 0x0180, writing 0x0c here gives 0x010c.
          uart->divisor = static_cast<uint16_t>((uart->divisor & 0xff00) | value);
        } else {
          uart->transmitted.push_back(static_cast<char>(value));
        }
        break;
      case interrupt_enable:
        if (uart->divisor_latch_on())
          uart->divisor = static_cast<uint16_t>((uart->divisor & 0x00ff) | value << 8);
        else
          uart->interrupt_enable = value;
        break;
      case fifo_control: uart->fifo_control = value; break;
      case line_control: uart->line_control = value; break;
      case modem_control: uart->modem_control = value; break;
      default: break;
    }
  };
  attach_port_device(std::move(device));
  return uart;
}
