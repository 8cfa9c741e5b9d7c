// A 16550-style UART on the simulated machine's I/O ports: keeps its
// registers and divisor latch as the hardware does and records every byte
// sent through the transmit register.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct simulated_uart {
  uint16_t base = 0;
  uint8_t line_control = 0;
  uint8_t interrupt_enable = 0;
  uint8_t fifo_control = 0;
  uint8_t modem_control = 0;
  uint16_t divisor = 0;
  std::string transmitted;

  // Status reads that still report a full transmitter before it empties;
  // with transmitter_stuck it never empties.
  int busy_status_reads = 0;
  bool transmitter_stuck = false;
  int status_reads = 0;

  bool divisor_latch_on() const { return (line_control & 0x80) != 0; }
  // 0 when the divisor is 0 (no rate).
  int baud() const { return divisor == 0 ? 0 : 115200 / divisor; }
};

// The UART lives as long as the simulated machine's device list.
std::shared_ptr<simulated_uart> attach_simulated_uart(uint16_t base, uint16_t divisor = 0);
