/*
 * Checks, byte for byte and row by row, what a warning and a fatal stop send to the serial port
 * and to the text screen. The fixture attaches a simulated UART and an 80 by 25 screen and enters
 * both in the shared early console state, so one report reaches both devices. A fatal stop is run
 * as a lambda, because the simulated halt leaves it by throwing; the recorded output is compared
 * after that.
 */
#include <functional>
#include <memory>
#include <string>

#include "console_fixture.h"
#include "simulated_text_screen.h"
#include "simulated_uart.h"

namespace {

class reports : public console_test {
 protected:
  // The port and the video memory entered in the console state must be those the simulated devices
  // were attached at, or the tests would look at devices that nothing writes to.
  void SetUp() override {
    console_test::SetUp();
    uart_ = attach_simulated_uart(0x3f8);
    early_console_state.console_serial_port = 0x3f8;
    screen_ = attach_simulated_text_screen(colour_text_memory, 80, 25);
    early_console_state.console_columns = 80;
    early_console_state.console_rows = 25;
    early_console_state.console_crtc_port = colour_crtc_port;
    early_console_state.console_video_memory = screen_->host_address(colour_text_memory);
  }
  std::string row(uint32_t r) const {
    std::string text = screen_->row_text(r);
    // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is "".
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
  // Runs a fatal stop and checks that it ends in a halt.
  void expect_halt(const std::function<void()>& run) {
    EXPECT_THROW(run(), machine_halted);
    EXPECT_EQ(machine().halts, 1);
  }

  std::shared_ptr<simulated_uart> uart_;
  std::shared_ptr<simulated_text_screen> screen_;
};

TEST_F(reports, warning_is_framed_by_blank_lines) {
  print_warning("careful");
  // Each newline leaves the UART as CR LF. The two in front put the text on row 2 and the two
  // behind leave the cursor at row 4, column 0.
  EXPECT_EQ(uart_->transmitted, "\r\n\r\ncareful\r\n\r\n");
  EXPECT_EQ(row(0), "");
  EXPECT_EQ(row(1), "");
  EXPECT_EQ(row(2), "careful");
  EXPECT_EQ(block_.display.cursor_row, 4);
  EXPECT_EQ(block_.display.cursor_column, 0);
  EXPECT_EQ(machine().halts, 0);
}

TEST_F(reports, fatal_stop_ends_with_system_halted_on_both_channels) {
  expect_halt([] { fatal_halt("Decoding failed"); });
  EXPECT_EQ(uart_->transmitted, "\r\n\r\nDecoding failed\r\n\r\n -- System halted");
  EXPECT_EQ(row(2), "Decoding failed");
  EXPECT_EQ(row(4), " -- System halted");
}

TEST_F(reports, formatted_stop_drops_one_final_newline) {
  expect_halt([] { fatal_printf("Bad value %d\n", 7); });
  EXPECT_EQ(uart_->transmitted, "\r\n\r\nBad value 7\r\n\r\n -- System halted");
}

TEST_F(reports, formatted_stop_shows_the_formatted_text) {
  static const uint16_t wide[] = {'P', 0xe9, 0};
  expect_halt([] { fatal_printf("%s at %#lx: %d%% %ls %5.3u|\n", "page", 0xfee00000ul, -5, wide, 42u); });
  // The wide unit 0xe9 comes out as the two UTF-8 bytes c3 a9. For %5.3u the precision first makes
  // 42 into 042, then the width pads it to five characters.
  EXPECT_EQ(uart_->transmitted, "\r\n\r\npage at 0xfee00000: -5% P\xc3\xa9   042|\r\n\r\n -- System halted");
  EXPECT_EQ(row(2), "page at 0xfee00000: -5% P\xc3\xa9   042|");
}

TEST_F(reports, formatted_stop_drops_a_formatted_newline_at_the_cut) {
  // 1022 digits, then the newline lands in the buffer's last text byte.
  expect_halt([] { fatal_printf("%0*d\n%s", 1022, 7, "beyond the buffer"); });
  EXPECT_EQ(uart_->transmitted, "\r\n\r\n" + std::string(1021, '0') + "7\r\n\r\n -- System halted");
}

TEST_F(reports, formatted_stop_keeps_inner_newlines) {
  expect_halt([] { fatal_printf("two\nlines"); });
  EXPECT_EQ(uart_->transmitted, "\r\n\r\ntwo\r\nlines\r\n\r\n -- System halted");
}

TEST_F(reports, formatted_stop_is_cut_to_1023_bytes) {
  // The 'b' is byte 1023, the last one kept; the 'c' and what follows it are cut.
  static const std::string format = std::string(1022, 'a') + "bc" + std::string(500, 'd');
  expect_halt([] { fatal_printf(format.c_str()); });
  EXPECT_EQ(uart_->transmitted, "\r\n\r\n" + std::string(1022, 'a') + "b\r\n\r\n -- System halted");
}

TEST_F(reports, formatted_stop_drops_a_newline_at_the_cut) {
  // The newline is not the format's last character, but it is byte 1023 and so becomes the last
  // one after the cut. Dropping it must therefore come after cutting.
  static const std::string format = std::string(1022, 'a') + "\n" + std::string(10, 'd');
  expect_halt([] { fatal_printf(format.c_str()); });
  EXPECT_EQ(uart_->transmitted, "\r\n\r\n" + std::string(1022, 'a') + "\r\n\r\n -- System halted");
}

TEST_F(reports, empty_formatted_stop_still_halts) {
  expect_halt([] { fatal_printf(""); });
  EXPECT_EQ(uart_->transmitted, "\r\n\r\n\r\n\r\n -- System halted");
}

}  // namespace
