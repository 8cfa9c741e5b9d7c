/*
 * Checks the serial side of the console against simulated UARTs: programming the line, choosing
 * port and rate from the command line, and sending text and numbers. Option tests attach their
 * UARTs, store a command line and call serial_console_from_options, which leaves the chosen port
 * in early_console_state.console_serial_port. Output tests mostly set that field by hand and then
 * read what the UART transmitted. A port of zero there means no serial output. Further tests swap
 * or clear port_io_hooks to see which path the port accesses take.
 */
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "simulated_uart.h"

namespace {

using uart_programming = console_test;

TEST_F(uart_programming, writes_8n1_and_the_divisor_with_the_latch_on) {
  auto uart = attach_simulated_uart(0x3f8);
  uart->line_control = 0x40;  // a break bit the set-up overwrites
  uart_setup(0x3f8, 57600);
  std::vector<std::pair<uint16_t, uint16_t>> writes;
  for (const port_write& w : machine().port_writes) writes.emplace_back(w.port, w.value);
  // The order matters: while bit 7 of the line control register (0x83) is set, 0x3f8 and 0x3f9
  // address the divisor instead of the data and interrupt enable registers. The last write closes
  // the latch again. The divisor is 115200 / 57600 = 2.
  std::vector<std::pair<uint16_t, uint16_t>> expected = {
      {0x3fb, 0x03}, {0x3f9, 0x00}, {0x3fa, 0x00}, {0x3fc, 0x03},
      {0x3fb, 0x83}, {0x3f8, 0x02}, {0x3f9, 0x00}, {0x3fb, 0x03}};
  EXPECT_EQ(writes, expected);
  EXPECT_EQ(uart->divisor, 2);
  EXPECT_EQ(uart->line_control, 0x03);
  EXPECT_EQ(uart->interrupt_enable, 0);
  EXPECT_EQ(uart->fifo_control, 0);
  EXPECT_EQ(uart->modem_control, 0x03);
  EXPECT_EQ(early_console_state.console_serial_port, 0x3f8u);
}

struct divisor_case {
  int baud;
  uint16_t divisor;
};
void PrintTo(const divisor_case& c, std::ostream* out) { *out << c.baud << " baud"; }

class uart_divisor : public console_test, public testing::WithParamInterface<divisor_case> {};

TEST_P(uart_divisor, is_the_clock_over_the_rate) {
  // The preset of 0xffff differs from every expected divisor, so a match proves that both bytes
  // were written.
  auto uart = attach_simulated_uart(0x2f8, 0xffff);
  uart_setup(0x2f8, GetParam().baud);
  EXPECT_EQ(uart->divisor, GetParam().divisor);
  EXPECT_FALSE(uart->divisor_latch_on());
}

// The divisor is 115200 / rate in whole numbers. 300 and 50 baud give 384 and 2304, which need the
// high byte; 230400 gives 0. A rate of 0 falls back to 9600, hence 12.
INSTANTIATE_TEST_SUITE_P(rates, uart_divisor,
                         testing::Values(divisor_case{115200, 1}, divisor_case{57600, 2},
                                         divisor_case{9600, 12}, divisor_case{300, 384},
                                         divisor_case{50, 2304}, divisor_case{230400, 0},
                                         divisor_case{0, 12}));

struct options_case {
  const char* command_line;
  uint16_t port;  // 0: no serial console
  int baud;
  // The divisor each UART holds before the options are read; 12 corresponds to 9600 baud.
  uint16_t preset_divisor = 12;
};
void PrintTo(const options_case& c, std::ostream* out) {
  *out << '"' << c.command_line << "\" with divisor " << c.preset_divisor << " preset";
}

class serial_console_options : public console_test, public testing::WithParamInterface<options_case> {};

TEST_P(serial_console_options, program_the_named_uart_at_the_named_rate) {
  const options_case& c = GetParam();
  // Three UARTs are attached so that the test also notices programming of the wrong one.
  std::shared_ptr<simulated_uart> uarts[] = {attach_simulated_uart(0x3f8, c.preset_divisor),
                                             attach_simulated_uart(0x2f8, c.preset_divisor),
                                             attach_simulated_uart(0x3e8, c.preset_divisor)};
  set_command_line(c.command_line);
  serial_console_from_options();
  EXPECT_EQ(early_console_state.console_serial_port, c.port);
  // With an expected port of 0 no base matches, so all three UARTs must be left as they were.
  for (auto& uart : uarts) {
    if (uart->base == c.port) {
      EXPECT_EQ(uart->line_control, 0x03) << std::hex << uart->base;
      EXPECT_EQ(uart->baud(), c.baud) << std::hex << uart->base;
    } else {
      EXPECT_EQ(uart->line_control, 0x00) << std::hex << uart->base;
      EXPECT_EQ(uart->divisor, c.preset_divisor) << std::hex << uart->base;
    }
  }
}

// A port or rate that is missing or zero takes the default, 0x3f8 or 9600. 0x4b00 is 19200 in
// hexadecimal, and 4294967296 is 2^32, which leaves 0 in 32 bits and so ends at 9600. When
// earlyprintk is given twice, the last one counts.
INSTANTIATE_TEST_SUITE_P(
    earlyprintk, serial_console_options,
    testing::Values(options_case{"earlyprintk=serial", 0x3f8, 9600},
                    options_case{"earlyprintk=serial,0x2f8,115200", 0x2f8, 115200},
                    options_case{"earlyprintk=serial,ttyS1,57600", 0x2f8, 57600},
                    options_case{"earlyprintk=ttyS0,115200", 0x3f8, 115200},
                    options_case{"earlyprintk=ttyS3", 0x3f8, 9600},
                    options_case{"earlyprintk=ttyS1", 0x2f8, 9600},
                    options_case{"earlyprintk=,ttyS1,38400", 0x2f8, 38400},
                    options_case{"earlyprintk=serial,115200", 0x3f8, 115200},
                    options_case{"earlyprintk=serial,0x3e8", 0x3e8, 9600},
                    options_case{"earlyprintk=serial,0x2f8,0x4b00", 0x2f8, 19200},
                    options_case{"earlyprintk=serial,0x0,38400", 0x3f8, 9600},
                    options_case{"earlyprintk=serial,ttyS1,0", 0x2f8, 9600},
                    options_case{"earlyprintk=serial,ttyS1,4294967296", 0x2f8, 9600},
                    options_case{"earlyprintk=serial earlyprintk=ttyS1", 0x2f8, 9600},
                    // Values that end right after "ttyS".
                    options_case{"earlyprintk=ttyS", 0x3f8, 9600},
                    options_case{"earlyprintk=serial,ttyS", 0x3f8, 9600},
                    options_case{"earlyprintk=vga", 0, 0},
                    options_case{"earlyprintk=", 0, 0},
                    options_case{"", 0, 0}));

// console= only matters when earlyprintk has not chosen a port, as the last case shows. Without a
// rate, the UART keeps the one it already has: a divisor of 3 reads back as 115200 / 3 = 38400.
// The decimal port 1000 is 0x3e8.
INSTANTIATE_TEST_SUITE_P(
    console, serial_console_options,
    testing::Values(options_case{"console=uart8250,io,0x3f8,115200n8", 0x3f8, 115200},
                    options_case{"earlyprintk=vga console=uart8250,io,0x3f8,115200n8", 0x3f8, 115200},
                    options_case{"console=uart,io,0x2f8", 0x2f8, 9600, 12},
                    options_case{"console=uart,io,0x2f8", 0x2f8, 38400, 3},
                    // An unprogrammed UART reads back a divisor of 0.
                    options_case{"console=uart,io,0x2f8", 0x2f8, 9600, 0},
                    options_case{"console=uart8250,io,1000,0", 0x3e8, 9600},
                    options_case{"console=ttyS0,115200", 0, 0},
                    options_case{"console=uart,mmio,0xfe000000", 0, 0},
                    options_case{"earlyprintk=serial console=uart,io,0x2f8,115200", 0x3f8, 9600}));

// A plain TEST_F on the parameterised fixture has no parameter, so it must not call GetParam.
// Reading the old divisor would need a write to open the latch, so an empty write log shows that
// no probe took place.
TEST_F(serial_console_options, a_port_of_zero_is_not_probed) {
  set_command_line("console=uart,io,0");
  serial_console_from_options();
  EXPECT_EQ(early_console_state.console_serial_port, 0u);
  EXPECT_TRUE(machine().port_writes.empty());
}

// The fixture zeroes the boot block, so the command line address is 0 unless set_command_line is
// called.
TEST_F(serial_console_options, without_a_command_line_leave_the_port_off) {
  serial_console_from_options();
  EXPECT_EQ(early_console_state.console_serial_port, 0u);
  EXPECT_TRUE(machine().port_writes.empty());
}

using serial_output = console_test;

TEST_F(serial_output, sends_cr_before_every_lf) {
  auto uart = attach_simulated_uart(0x3f8);
  early_console_state.console_serial_port = 0x3f8;
  console_emit_text("a\nb\r\n");
  // The added carriage return does not depend on the character before the newline, so "\r\n" goes
  // out as "\r\r\n".
  EXPECT_EQ(uart->transmitted, "a\r\nb\r\r\n");
}

TEST_F(serial_output, waits_for_an_empty_transmitter) {
  auto uart = attach_simulated_uart(0x2f8);
  early_console_state.console_serial_port = 0x2f8;
  uart->busy_status_reads = 3;
  console_emit_text("x");
  EXPECT_EQ(uart->transmitted, "x");
  // Three busy reads and the fourth that finds the transmitter empty.
  EXPECT_EQ(uart->status_reads, 4);
}

TEST_F(serial_output, a_stuck_transmitter_costs_bounded_polls_and_output_goes_on) {
  auto uart = attach_simulated_uart(0x3f8);
  early_console_state.console_serial_port = 0x3f8;
  uart->transmitter_stuck = true;
  console_emit_text("ok");
  EXPECT_EQ(uart->transmitted, "ok");
  // Each character gives up after 0xffff status reads and is sent anyway, so two characters cost
  // 131070 reads.
  EXPECT_EQ(uart->status_reads, 2 * 0xffff);
}

TEST_F(serial_output, none_without_a_serial_port) {
  auto uart = attach_simulated_uart(0x3f8);
  console_emit_text("quiet\n");
  EXPECT_TRUE(machine().port_writes.empty());
  EXPECT_EQ(uart->status_reads, 0);
}

TEST_F(serial_output, uses_only_the_low_16_bits_of_the_port) {
  auto uart = attach_simulated_uart(0x3f8);
  // Cut to 16 bits, 0x103f8 is 0x3f8, where the UART listens.
  early_console_state.console_serial_port = 0x103f8;
  console_emit_text("w");
  EXPECT_EQ(uart->transmitted, "w");
}

// Hooks that record instead of reaching the machine, as a TDX guest's do.
std::vector<std::pair<uint16_t, uint8_t>>& hooked_writes() {
  // The log lives as long as the process, so a test that uses it has to clear it first.
  static std::vector<std::pair<uint16_t, uint8_t>> writes;
  return writes;
}
// 0x20 reports an empty transmitter, so the wait ends at the first read.
uint8_t hooked_in(uint16_t) { return 0x20; }
// The hook receives the value before the port, while the log stores the port first.
void hooked_out(uint8_t value, uint16_t port) { hooked_writes().emplace_back(port, value); }
void hooked_out_word(uint16_t, uint16_t) { ADD_FAILURE() << "no console output is word-wide"; }

TEST_F(serial_output, goes_through_the_port_hooks) {
  hooked_writes().clear();
  port_io_hooks = {hooked_in, hooked_out, hooked_out_word};
  early_console_state.console_serial_port = 0x3f8;
  console_emit_text("\n");
  std::vector<std::pair<uint16_t, uint8_t>> expected = {{0x3f8, '\r'}, {0x3f8, '\n'}};
  EXPECT_EQ(hooked_writes(), expected);
  EXPECT_TRUE(machine().port_writes.empty());
}

TEST_F(serial_output, reaches_the_port_before_the_hooks_are_installed) {
  auto uart = attach_simulated_uart(0x3f8);
  // SetUp installs the default hooks; clearing them recreates the state in which output must reach
  // the port without any.
  port_io_hooks = {};
  early_console_state.console_serial_port = 0x3f8;
  console_emit_text("early");
  EXPECT_EQ(uart->transmitted, "early");
}

TEST_F(serial_output, default_hooks_are_the_port_instructions) {
  auto uart = attach_simulated_uart(0x3f8);
  port_out_byte(0x83, 0x3fb);
  // With the latch open, the word covers two registers: the low byte 0x01 goes to 0x3f8 and the
  // high byte 0x02 to 0x3f9, which the next read returns.
  port_out_word(0x0201, 0x3f8);
  EXPECT_EQ(uart->divisor, 0x0201);
  EXPECT_EQ(port_in_byte(0x3f9), 0x02);
  // An ASSERT, because the following line indexes the second entry.
  ASSERT_EQ(machine().port_writes.size(), 2u);
  EXPECT_EQ(machine().port_writes[1].width, 2);
}

struct number_case {
  uint64_t value;
  uint32_t base;
  uint32_t minimum;
  std::string digits;
};
void PrintTo(const number_case& c, std::ostream* out) { *out << c.value << " base " << c.base << " min " << c.minimum; }

class number_output : public console_test, public testing::WithParamInterface<number_case> {};

TEST_P(number_output, prints_lower_case_digits_with_the_minimum_count) {
  const number_case& c = GetParam();
  auto uart = attach_simulated_uart(0x3f8);
  early_console_state.console_serial_port = 0x3f8;
  console_emit_number(c.value, c.base, c.minimum);
  EXPECT_EQ(uart->transmitted, c.digits);
}

// The minimum pads with zeros but never cuts digits, and zero still prints one digit at a minimum
// of 0. Output stops growing at 79 digits, so minimums of 79 and 500 give the same text. Bases 1
// and 37 lie outside 2 to 36 and print nothing.
INSTANTIATE_TEST_SUITE_P(
    cases, number_output,
    testing::Values(number_case{0x1f, 16, 16, "000000000000001f"}, number_case{0, 10, 1, "0"},
                    number_case{0, 10, 0, "0"}, number_case{3, 10, 1, "3"},
                    number_case{255, 2, 1, "11111111"}, number_case{35, 36, 1, "z"},
                    number_case{36, 36, 1, "10"}, number_case{0xabcdef, 16, 2, "abcdef"},
                    number_case{~0ull, 10, 1, "18446744073709551615"},
                    number_case{~0ull, 2, 1, std::string(64, '1')},
                    number_case{5, 10, 79, std::string(78, '0') + "5"},
                    number_case{5, 10, 500, std::string(78, '0') + "5"}, number_case{7, 1, 1, ""},
                    number_case{7, 37, 1, ""}));

// The hexadecimal form is padded to 16 digits, the decimal form is not padded.
TEST_F(serial_output, hex64_and_decimal_forms) {
  auto uart = attach_simulated_uart(0x3f8);
  early_console_state.console_serial_port = 0x3f8;
  console_emit_hex64(0x1f);
  console_emit_text(" ");
  console_emit_hex64(0xfedcba9876543210ull);
  console_emit_text(" ");
  console_emit_decimal(1234567);
  EXPECT_EQ(uart->transmitted, "000000000000001f fedcba9876543210 1234567");
}

}  // namespace
