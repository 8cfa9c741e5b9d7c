// Formatter, command-line lookups and the serial-port choice.
#include <gtest/gtest.h>
#include <string.h>

#include "simulated_pc.h"

namespace {

// Suits results below 256 bytes: the returned count is the untruncated length, so a cut text would
// fail the strlen comparison.
std::string format(const char* fmt, ...) {
  char buf[256];
  va_list args;
  va_start(args, fmt);
  int n = rm_vformat(buf, sizeof buf, fmt, args);
  va_end(args);
  EXPECT_EQ(n, static_cast<int>(strlen(buf)));
  return buf;
}

TEST(formatter, conversions) {
  EXPECT_EQ(format("%5s|%-5s|", "ab", "ab"), "   ab|ab   |");
  EXPECT_EQ(format("%03X", 10), "00A");
  EXPECT_EQ(format("%#x", 255), "0xff");
  EXPECT_EQ(format("%#X %#o", 255, 8), "0XFF 010");
  EXPECT_EQ(format("%d", -5), "-5");
  // Only the low 16 bits count: 0xffff is -1 when signed and 65535 when unsigned.
  EXPECT_EQ(format("%hd", 0x1ffff), "-1");
  EXPECT_EQ(format("%hu", 0x1ffff), "65535");
  EXPECT_EQ(format("%+d % d %u", 5, 5, 4000000000u), "+5  5 4000000000");
  // Zero padding goes between sign and digits and the sign counts towards the width, while "-"
  // overrides "0".
  EXPECT_EQ(format("%-4d|%04d|%-04d|", 7, -7, 7), "7   |-007|7   |");
  // A zero with precision 0 still prints "0" here, where standard C prints nothing.
  EXPECT_EQ(format("%.3d %.0d %5.2x", 7, 0, 10), "007 0    0a");
  // A negative width argument means left alignment, so -3 pads 4 on the right.
  EXPECT_EQ(format("%*d|%-*d|%*d", 3, 1, 3, 2, -3, 4), "  1|2  |4  ");
  EXPECT_EQ(format("%.2s|%.*s", "abc", 1, "xyz"), "ab|x");
  EXPECT_EQ(format("%3c|%-3c|", 'a', 'b'), "  a|b  |");
  EXPECT_EQ(format("%p", reinterpret_cast<void*>(0x1234)), "00001234");
  // An unknown conversion and a lone "%" at the end are copied through as they stand.
  EXPECT_EQ(format("100%% %y %"), "100% %y %");
  int n = 0;
  EXPECT_EQ(format("abc%n", &n), "abc");
  EXPECT_EQ(n, 3);
  EXPECT_EQ(format("%c %03X %4dx%-7s %-6s", '0', 0xf00, 80, "25", "VGA"), "0 F00   80x25      VGA   ");
}

TEST(formatter, output_is_bounded_by_the_buffer_and_counts_every_byte) {
  char buf[8];
  memset(buf, 'x', sizeof buf);
  // The size includes the NUL: 5 leaves room for "abcd", yet the result is the full length 8.
  // buf[5] guards the byte just past the limit.
  EXPECT_EQ(rm_sprintf(buf, 5, "%s", "abcdefgh"), 8);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(buf[5], 'x');
  // Size 0 writes nothing, not even a NUL, but still counts 5 digits.
  EXPECT_EQ(rm_sprintf(buf, 0, "%d", 12345), 5);
  EXPECT_EQ(buf[0], 'a');
}

TEST(formatter, printf_of_a_long_text_prints_a_bounded_part) {
  simulated_pc pc;
  std::string long_text(2000, 'q');
  int n = rm_printf("%s!", long_text.c_str());
  // The count covers all 2000 letters and the "!", although the screen gets just the first 127
  // characters.
  EXPECT_EQ(n, 2001);
  EXPECT_EQ(pc.screen, std::string(127, 'q'));
}

TEST(console, line_feed_goes_out_as_carriage_return_and_line_feed_on_screen_and_serial) {
  simulated_pc pc;
  // Port 0x3fd is the line status register; 0x20 reports an empty transmitter, so sending need not
  // wait.
  pc.port_read = [](uint16_t port) -> uint8_t { return port == 0x3fd ? 0x20 : 0; };
  setup_serial_base = 0x3f8;
  rm_emit_text("a\n");
  EXPECT_EQ(pc.screen, "a\r\n");
  std::string serial;
  for (auto [port, value] : pc.port_writes)
    if (port == 0x3f8) serial += static_cast<char>(value);
  EXPECT_EQ(serial, "a\r\n");
}

TEST(command_line, value_and_flag_lookups) {
  simulated_pc pc;
  char buf[8];
  pc.write_command_line(0x20005, "edd=off notquiet quietly edd=on x=12345678901 quiet flag= debug");
  uint32_t cl = 0x20005;
  // The last "edd=" wins, so "off" is replaced by "on".
  EXPECT_EQ(rm_cmdline_value(cl, "edd", buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "on");
  // As with the formatter, the full length 11 is returned while the buffer holds 7 characters and
  // a NUL.
  EXPECT_EQ(rm_cmdline_value(cl, "x", buf, sizeof buf), 11);
  EXPECT_STREQ(buf, "1234567");
  // An empty value gives 0, while a word without "=" counts as no value and gives -1 with an empty
  // buffer.
  EXPECT_EQ(rm_cmdline_value(cl, "flag", buf, sizeof buf), 0);
  EXPECT_EQ(rm_cmdline_value(cl, "debug", buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
  // Positions count from 1: "quiet" starts at offset 46. "notquiet" and "quietly" do not match, as
  // the whole word must be equal.
  EXPECT_EQ(rm_cmdline_flag(cl, "quiet"), 47);
  EXPECT_EQ(rm_cmdline_flag(cl, "debug"), 59);
  EXPECT_EQ(rm_cmdline_flag(cl, "edd"), 0);
  memset(buf, 'z', sizeof buf);
  // Address 0 means no command line, and the buffer is left untouched.
  EXPECT_EQ(rm_cmdline_value(0, "edd", buf, sizeof buf), -1);
  EXPECT_EQ(buf[0], 'z');
  EXPECT_EQ(rm_cmdline_flag(0, "quiet"), -1);
}

TEST(command_line, scan_stops_at_the_end_of_its_64_kib_window) {
  simulated_pc pc;
  // No NUL within 0x10000 - 5 bytes of 0x30005; "debug" right behind them.
  uint32_t start = 0x30005;
  memset(&pc.memory[start], 'a', 0x10000 - 5);
  // This blank is at 0x3ffff, the last byte of the segment, so "debug" starts at 0x40000 as a
  // separate word beyond the window.
  pc.memory[start + 0x10000 - 6] = ' ';
  memcpy(&pc.memory[start + 0x10000 - 5], "debug", 6);
  EXPECT_EQ(rm_cmdline_flag(start, "debug"), 0);
  // A word ending with the window's last byte, and one ended by a blank
  // inside it.
  memcpy(&pc.memory[start + 0xfff4], " dbg dbh", 8);
  EXPECT_EQ(rm_cmdline_flag(start, "dbh"), 0);
  // "dbg" starts at offset 0xfff5, which is 0xfff6 counted from 1, and the blank behind it still
  // lies in the window.
  EXPECT_EQ(rm_cmdline_flag(start, "dbg"), 0xfff6);
}

struct uart_choice {
  uint16_t port;
  uint32_t divisor;
};

// Replays the recorded writes to find the programmed speed. Bit 0x80 of base + 3 turns base and
// base + 1 into the divisor's low and high bytes; writes made while it is clear are ignored.
uart_choice chosen_uart(simulated_pc& pc) {
  uart_choice c{static_cast<uint16_t>(setup_serial_base), 0};
  bool latch = false;
  for (auto [port, value] : pc.port_writes) {
    if (port == c.port + 3) latch = value & 0x80;
    if (latch && port == c.port) c.divisor = (c.divisor & 0xff00) | value;
    if (latch && port == c.port + 1) c.divisor = (c.divisor & 0xff) | (value << 8);
  }
  return c;
}

TEST(serial_console, earlyprintk_and_console_forms) {
  // The divisor is 115200 / speed, so 38400 gives 3 and the default 9600 gives 12. A prefix
  // without digits, as in "0x,", falls back to the default port and speed. In the last row
  // earlyprintk takes precedence, so the console's 1200 is not used.
  const struct {
    const char* command_line;
    uint16_t port;
    uint32_t divisor;
  } cases[] = {
      {"earlyprintk=serial", 0x3f8, 12},
      {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
      {"earlyprintk=serial,0x2e8,57600", 0x2e8, 2},
      {"earlyprintk=serial,0x,57600", 0x3f8, 12},
      {"earlyprintk=ttyS0", 0x3f8, 12},
      {"earlyprintk=ttyS1,38400", 0x2f8, 3},
      {"earlyprintk=,ttyS1", 0x2f8, 12},
      // "ttyS" ends the value: no reading past its NUL, the default speed.
      {"earlyprintk=serial,ttyS", 0x3f8, 12},
      {"earlyprintk=ttyS", 0x3f8, 12},
      {"earlyprintk=vga", 0, 0},
      {"console=uart8250,io,0x3f8,38400", 0x3f8, 3},
      {"console=uart,io,0x2f8,0", 0x2f8, 12},
      {"console=ttyS0,115200", 0, 0},
      {"earlyprintk=serial,ttyS1 console=uart,io,0x3f8,1200", 0x2f8, 12},
  };
  for (const auto& c : cases) {
    simulated_pc pc;
    pc.port_read = [](uint16_t) -> uint8_t { return 0; };
    pc.write_command_line(0x20000, c.command_line);
    rm_serial_console_from_options();
    uart_choice got = chosen_uart(pc);
    EXPECT_EQ(got.port, c.port) << c.command_line;
    // With no port chosen there is no divisor to compare.
    if (c.port) EXPECT_EQ(got.divisor, c.divisor) << c.command_line;
  }
}

TEST(serial_console, earlyprintk_ending_in_ttys_reads_nothing_past_the_value) {
  simulated_pc pc;
  // What lies behind the value in the lookup's buffer: leftovers of a
  // longer earlier value. Past "ttyS" and its NUL stands ",1200".
  pc.write_command_line(0x20000, "earlyprintk=serial,ttyS1,1200 earlyprintk=serial,ttyS");
  pc.port_read = [](uint16_t) -> uint8_t { return 0; };
  rm_serial_console_from_options();
  uart_choice got = chosen_uart(pc);
  EXPECT_EQ(got.port, 0x3f8);
  // A speed of 1200 would have produced divisor 96.
  EXPECT_EQ(got.divisor, 12u) << "9600, not the 1200 behind the NUL";
}

TEST(serial_console, console_without_speed_keeps_the_uarts_or_takes_9600_for_divisor_0) {
  // Low 0x80 and high 0x01 combine to 0x180, or 300 baud, and must survive. Divisor 0 stands for
  // no usable speed and becomes 12.
  const struct {
    uint8_t divisor_low, divisor_high;
    uint32_t divisor;
  } cases[] = {{1, 0, 1}, {0x80, 0x01, 0x180}, {0, 0, 12}};
  for (const auto& c : cases) {
    simulated_pc pc;
    bool latch = false;
    pc.port_written = [&](uint16_t port, uint16_t value, bool) {
      if (port == 0x2fb) latch = value & 0x80;
    };
    pc.port_read = [&](uint16_t port) -> uint8_t {
      if (latch && port == 0x2f8) return c.divisor_low;
      if (latch && port == 0x2f9) return c.divisor_high;
      // Reading the divisor without setting the latch would give 0x303, which matches no row.
      return 0x03;
    };
    pc.write_command_line(0x20000, "console=uart,io,0x2f8");
    rm_serial_console_from_options();
    EXPECT_EQ(chosen_uart(pc).port, 0x2f8);
    EXPECT_EQ(chosen_uart(pc).divisor, c.divisor) << unsigned(c.divisor_high) << ":" << unsigned(c.divisor_low);
  }
}

TEST(serial_console, a_command_line_at_or_above_1_mib_picks_no_port) {
  simulated_pc pc;
  pc.write_command_line(0x100000, "earlyprintk=serial");
  rm_serial_console_from_options();
  EXPECT_EQ(setup_serial_base, 0u);
  EXPECT_TRUE(pc.port_writes.empty());
}

TEST(number_parsing, bases_and_prefixes) {
  // "0x" without digits is read as the number 0 and stops at the "x", so one character is
  // consumed. "-1" consumes none, since signs are not accepted, and the 12-digit row needs more
  // than 32 bits.
  const struct {
    const char* text;
    unsigned base;
    uint64_t value;
    unsigned consumed;
  } cases[] = {
      {"0x1f", 0, 0x1f, 4}, {"0x", 0, 0, 1}, {"017", 0, 017, 3}, {"19z", 0, 19, 2},
      {"0X1F", 16, 0x1f, 4}, {"ff", 16, 0xff, 2}, {"123456789012", 10, 123456789012, 12}, {"-1", 10, 0, 0},
  };
  for (const auto& c : cases) {
    const char* end;
    EXPECT_EQ(rm_parse_unsigned(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(static_cast<unsigned>(end - c.text), c.consumed) << c.text;
  }
}

}  // namespace
