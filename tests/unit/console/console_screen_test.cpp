/*
 * Runs the console's text output against a simulated text screen and checks the cells, the cursor
 * in the boot block and the cursor sent to the CRTC. A test calls use_screen first, which attaches
 * the screen and gives early_console_state its geometry, CRTC port and memory address.
 * place_cursor then chooses the start position, and the emitted text is compared with what the
 * simulated memory holds. Two parameterised suites add cursors that lie outside the screen and
 * geometries that can exceed the text window.
 */
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "simulated_text_screen.h"

namespace {

// screen_ is null until use_screen has run, so hardware_cursor and padded must not be called
// before it.
class text_screen : public console_test {
 protected:
  // A screen as the extraction driver sets it up for the given mode.
  void use_screen(uint32_t columns, uint32_t rows, bool monochrome = false) {
    screen_ = attach_simulated_text_screen(monochrome ? monochrome_text_memory : colour_text_memory, columns, rows);
    early_console_state.console_columns = columns;
    early_console_state.console_rows = rows;
    early_console_state.console_crtc_port = monochrome ? monochrome_crtc_port : colour_crtc_port;
    early_console_state.console_video_memory = screen_->host_address(screen_->text_memory);
  }
  void place_cursor(uint8_t column, uint8_t row) {
    block_.display.cursor_column = column;
    block_.display.cursor_row = row;
  }
  std::pair<int, int> cursor() const { return {block_.display.cursor_column, block_.display.cursor_row}; }
  // Reads the colour CRTC only; a monochrome test has to query monochrome_crtc itself.
  uint32_t hardware_cursor() const { return screen_->colour_crtc.cursor(); }
  // The text must not be longer than a row: the unsigned subtraction would wrap and the string
  // constructor would throw.
  std::string padded(const std::string& text) const { return text + std::string(screen_->columns - text.size(), ' '); }

  std::shared_ptr<simulated_text_screen> screen_;
};

// The carriage return is drawn as an ordinary cell here, so three characters move the cursor from
// column 5 to column 8.
TEST_F(text_screen, writes_characters_at_the_cursor_and_keeps_attributes) {
  use_screen(80, 25);
  screen_->fill(' ', 0x1e);
  place_cursor(5, 2);
  console_emit_text("hi\r");
  EXPECT_EQ(screen_->row_text(2), padded("     hi\r"));
  EXPECT_EQ(screen_->attribute(2, 5), 0x1e);
  EXPECT_EQ(screen_->attribute(2, 6), 0x1e);
  EXPECT_EQ(cursor(), std::make_pair(8, 2));
  EXPECT_EQ(hardware_cursor(), 2u * 80 + 8);
  EXPECT_EQ(screen_->monochrome_crtc.cursor(), 0u);
}

TEST_F(text_screen, newline_starts_the_next_row) {
  use_screen(80, 25);
  place_cursor(10, 3);
  console_emit_text("a\nb\n\nc");
  EXPECT_EQ(screen_->row_text(3), padded("          a"));
  EXPECT_EQ(screen_->row_text(4), padded("b"));
  EXPECT_EQ(screen_->row_text(5), padded(""));
  EXPECT_EQ(screen_->row_text(6), padded("c"));
  EXPECT_EQ(cursor(), std::make_pair(1, 6));
}

TEST_F(text_screen, wraps_at_the_last_column) {
  use_screen(80, 25);
  place_cursor(78, 0);
  console_emit_text("abc");
  EXPECT_EQ(screen_->character(0, 78), 'a');
  EXPECT_EQ(screen_->character(0, 79), 'b');
  EXPECT_EQ(screen_->character(1, 0), 'c');
  EXPECT_EQ(cursor(), std::make_pair(1, 1));
  // From column 1, 79 characters fill the row exactly up to column 79, and the cursor moves on to
  // row 2 at once, before another character arrives.
  console_emit_text(std::string(79, 'd').c_str());
  EXPECT_EQ(cursor(), std::make_pair(0, 2));
}

TEST_F(text_screen, scrolls_at_the_last_row_and_keeps_the_cursor_there) {
  use_screen(40, 5);
  for (uint32_t row = 0; row < 5; ++row) {
    screen_->write_row(row, "row" + std::to_string(row));
    for (uint32_t column = 0; column < 40; ++column) screen_->set_attribute(row, column, static_cast<uint8_t>(0x10 + row));
  }
  place_cursor(4, 4);
  // The "!" lands right after "row4" in column 4; the newline then has no row below it, so every
  // row moves up by one and the cursor stays on row 4.
  console_emit_text("!\n");
  EXPECT_EQ(screen_->row_text(0), padded("row1"));
  EXPECT_EQ(screen_->row_text(3), padded("row4!"));
  EXPECT_EQ(screen_->row_text(4), padded(""));
  // Attributes travel with their characters; the cleared row keeps its own.
  EXPECT_EQ(screen_->attribute(0, 0), 0x11);
  EXPECT_EQ(screen_->attribute(3, 39), 0x14);
  EXPECT_EQ(screen_->attribute(4, 0), 0x14);
  EXPECT_EQ(cursor(), std::make_pair(0, 4));
  EXPECT_EQ(hardware_cursor(), 4u * 40);
}

TEST_F(text_screen, wrapping_off_the_last_cell_scrolls) {
  use_screen(80, 25);
  place_cursor(79, 24);
  // The character is stored in the last cell first. The cursor then leaves the screen, so the
  // scroll carries the "z" up to row 23 and blanks row 24.
  console_emit_text("z");
  EXPECT_EQ(screen_->character(23, 79), 'z');
  EXPECT_EQ(screen_->character(24, 79), ' ');
  EXPECT_EQ(cursor(), std::make_pair(0, 24));
}

TEST_F(text_screen, moves_the_hardware_cursor_through_the_crtc) {
  use_screen(80, 25);
  place_cursor(10, 20);
  // Even an empty string updates the hardware cursor. The position is 20 * 80 + 10 = 1610 = 0x64a,
  // sent as high byte 0x06 through CRTC register 14 and low byte 0x4a through register 15.
  console_emit_text("");
  std::vector<std::pair<uint16_t, uint16_t>> writes;
  for (const port_write& w : machine().port_writes) writes.emplace_back(w.port, w.value);
  std::vector<std::pair<uint16_t, uint16_t>> expected = {{0x3d4, 14}, {0x3d5, 0x06}, {0x3d4, 15}, {0x3d5, 0x4a}};
  EXPECT_EQ(writes, expected);
}

TEST_F(text_screen, monochrome_mode_uses_its_own_memory_and_crtc) {
  use_screen(80, 25, true);
  place_cursor(0, 1);
  console_emit_text("mono");
  EXPECT_EQ(screen_->row_text(1), padded("mono"));
  EXPECT_EQ(screen_->monochrome_crtc.cursor(), 84u);
  EXPECT_EQ(screen_->colour_crtc.cursor(), 0u);
  EXPECT_EQ(screen_->bytes_changed_outside_text_window(), 0u);
}

TEST_F(text_screen, absent_without_rows_or_columns) {
  for (auto [columns, rows] : {std::pair<uint32_t, uint32_t>{0, 25}, {80, 0}}) {
    reset_simulated_machine();
    // The screen is attached at a normal size and only the console state is zeroed afterwards, so
    // there is real memory in which a stray write would show.
    use_screen(80, 25);
    early_console_state.console_columns = columns;
    early_console_state.console_rows = rows;
    place_cursor(3, 3);
    console_emit_text("nothing\n");
    EXPECT_EQ(screen_->memory, screen_->initial);
    EXPECT_EQ(cursor(), std::make_pair(3, 3));
    EXPECT_TRUE(machine().port_writes.empty());
  }
}

TEST_F(text_screen, serial_and_screen_both_receive_the_text) {
  use_screen(80, 25);
  early_console_state.console_serial_port = 0x3f8;
  // No UART is attached, so status reads return this value. Bit 5 (0x20) is the transmitter-empty
  // flag of the line status register, which lets the wait for each character end.
  machine().unclaimed_port_value = 0x20;
  console_emit_text("both\n");
  EXPECT_EQ(screen_->row_text(0), padded("both"));
  std::string serial;
  // The CRTC writes are in the same log, so only those to the serial port are collected.
  for (const port_write& w : machine().port_writes)
    if (w.port == 0x3f8) serial.push_back(static_cast<char>(w.value));
  EXPECT_EQ(serial, "both\r\n");
}

struct outside_cursor_case {
  uint8_t column, row;
  int text_column, text_row;  // where the first character lands
};
// The int conversions matter: a uint8_t would be streamed as a character instead of a number.
void PrintTo(const outside_cursor_case& c, std::ostream* out) {
  *out << "cursor column " << int{c.column} << " row " << int{c.row};
}

class cursor_outside_the_screen : public text_screen, public testing::WithParamInterface<outside_cursor_case> {};

TEST_P(cursor_outside_the_screen, is_brought_back_onto_it) {
  const outside_cursor_case& c = GetParam();
  use_screen(80, 25);
  for (uint32_t row = 0; row < 25; ++row) screen_->write_row(row, "r" + std::to_string(row));
  place_cursor(c.column, c.row);
  console_emit_text("Q");
  EXPECT_EQ(screen_->character(c.text_row, c.text_column), 'Q');
  EXPECT_EQ(screen_->bytes_changed_outside_text_window(), 0u);
  EXPECT_LT(block_.display.cursor_column, 80);
  EXPECT_LT(block_.display.cursor_row, 25);
  EXPECT_LT(hardware_cursor(), 80u * 25);
}

// A row that is too large becomes the last one, 24, while a column that is too large continues at
// column 0 of the next row. Thus 80,3 gives row 4, and 200,200 first becomes row 24, then needs a
// row 25 and scrolls.
INSTANTIATE_TEST_SUITE_P(cases, cursor_outside_the_screen,
                         testing::Values(outside_cursor_case{0, 25, 0, 24}, outside_cursor_case{7, 255, 7, 24},
                                         outside_cursor_case{80, 3, 0, 4}, outside_cursor_case{255, 0, 0, 1},
                                         // Past the last cell: the screen scrolls first.
                                         outside_cursor_case{200, 200, 0, 24}));

struct geometry_case {
  uint32_t columns, rows;
  bool monochrome;
  // Rows that fit in the window, at two bytes a cell. With 255 columns, 64 rows take 32640 bytes
  // and a 65th would pass 32768; with 128 columns, 128 rows fill 32768 exactly.
  uint32_t rows_used;
};
void PrintTo(const geometry_case& c, std::ostream* out) {
  *out << c.columns << "x" << c.rows << (c.monochrome ? " monochrome" : " colour");
}

class geometry_beyond_text_memory : public text_screen, public testing::WithParamInterface<geometry_case> {};

TEST_P(geometry_beyond_text_memory, stays_inside_the_text_window) {
  const geometry_case& c = GetParam();
  use_screen(c.columns, c.rows, c.monochrome);
  place_cursor(0, 0);
  std::string page;
  // Three more lines than the nominal rows force scrolling in each geometry. As every line ends in
  // a newline, the cursor finishes on the last used row, with the last "x" line just above it.
  for (uint32_t row = 0; row < c.rows + 3; ++row) page += std::string(c.columns / 2, 'x') + "\n";
  console_emit_text(page.c_str());
  EXPECT_EQ(screen_->bytes_changed_outside_text_window(), 0u);
  EXPECT_EQ(block_.display.cursor_row, c.rows_used - 1);
  EXPECT_EQ(screen_->character(c.rows_used - 2, 0), 'x');
}

INSTANTIATE_TEST_SUITE_P(cases, geometry_beyond_text_memory,
                         testing::Values(geometry_case{255, 255, false, 64}, geometry_case{255, 255, true, 64},
                                         geometry_case{128, 129, true, 128}, geometry_case{128, 128, false, 128},
                                         geometry_case{80, 25, true, 25}));

TEST_F(text_screen, scroll_alone_moves_every_row_up) {
  use_screen(10, 3);
  screen_->write_row(0, "aaaaaaaaaa");
  screen_->write_row(1, "bbbbbbbbbb");
  screen_->write_row(2, "cccccccccc");
  // Called directly, with no text emitted, so the row moves are checked apart from the cursor
  // handling.
  scroll_text_screen();
  EXPECT_EQ(screen_->row_text(0), "bbbbbbbbbb");
  EXPECT_EQ(screen_->row_text(1), "cccccccccc");
  EXPECT_EQ(screen_->row_text(2), "          ");
  EXPECT_EQ(screen_->bytes_changed_outside_text_window(), 0u);
}

}  // namespace
