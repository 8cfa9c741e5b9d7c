// The stub's levelled printer and its UTF-8 to UTF-16 console writer,
// against a console that keeps every OutputString piece.
#include "efistub/stub_console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_firmware_services.h"
#include "lib/stub_options.h"

namespace {

// The threshold is a global shared with the rest of the test program, so it is put back after a
// test as well as before one.
class stub_console : public testing::Test {
 protected:
  void SetUp() override {
    reset_fake_firmware();
    stub_message_threshold = default_message_threshold;
  }
  void TearDown() override { stub_message_threshold = default_message_threshold; }
  // Spells out surrogates, which a u"" literal cannot name one by one.
  static std::u16string units(std::initializer_list<char16_t> list) { return std::u16string(list); }
};

// The expected result counts the formatted bytes without the level marker and the "EFI stub: "
// prefix, and a line end counts as one although the console gets two units: "ERROR: e\n" gives 9.
struct level_case {
  const char* name;
  const char* format;
  int32_t threshold;
  std::string expected;  // console text, Latin-1 view
  int expected_result;
};

// Markers 0 to 7 are stripped and replaced by the prefix, and STUB_NO_LEVEL is stripped without
// one. Other characters after 0x01 make it plain text: "\x01" "9nine" is printed whole and counts
// 6. A result of 0 does not prove a dropped message, since an empty text with a level still prints
// the prefix.
TEST_F(stub_console, levels_decide_and_mark_what_is_printed) {
  const level_case cases[] = {
      {"information_at_default", STUB_LEVEL_INFO "UEFI Secure Boot is enabled.\n", 7,
       "EFI stub: UEFI Secure Boot is enabled.\r\n", 29},
      {"debug_at_default_dropped", STUB_LEVEL_DEBUG "DEBUG: detail\n", 7, "", 0},
      {"debug_after_efi_debug", STUB_LEVEL_DEBUG "DEBUG: detail\n", 10, "EFI stub: DEBUG: detail\r\n", 14},
      {"warning_when_quiet_dropped", STUB_LEVEL_WARNING "WARNING: w\n", 4, "", 0},
      {"error_when_quiet", STUB_LEVEL_ERROR "ERROR: e\n", 4, "EFI stub: ERROR: e\r\n", 9},
      {"level_0_when_quiet", "\x01" "0emergency", 4, "EFI stub: emergency", 9},
      {"no_level_at_every_threshold", "Available graphics modes are 0-%u\n", 4,
       "Available graphics modes are 0-3\r\n", 33},
      {"no_level_marker_c", STUB_NO_LEVEL "plain\n", 4, "plain\r\n", 6},
      {"marker_9_is_text", "\x01" "9nine", 4, "\x01" "9nine", 6},
      {"marker_8_is_text", "\x01" "8eight", 10, "\x01" "8eight", 7},
      {"marker_alone", "\x01", 4, "\x01", 1},
      {"empty_levelled_text", STUB_LEVEL_ERROR, 7, "EFI stub: ", 0},
  };
  for (const level_case& c : cases) {
    reset_fake_firmware();
    stub_message_threshold = c.threshold;
    // The argument serves the one format with %u; the other formats ignore it.
    EXPECT_EQ(console_print_levelled(c.format, 3u), c.expected_result) << c.name;
    EXPECT_EQ(firmware().console_latin1(), c.expected) << c.name;
  }
}

// The comparison is strict: threshold 4 prints levels 0 to 3, 7 prints 0 to 6, and 10 prints the
// whole range.
TEST_F(stub_console, every_level_below_the_threshold_is_printed) {
  for (int32_t threshold : {4, 7, 10}) {
    for (char level = '0'; level <= '7'; ++level) {
      reset_fake_firmware();
      stub_message_threshold = threshold;
      const char format[] = {'\x01', level, 'x', 0};
      bool printed = level - '0' < threshold;
      EXPECT_EQ(console_print_levelled(format), printed ? 1 : 0) << level << " at " << threshold;
      EXPECT_EQ(firmware().console_latin1(), printed ? "EFI stub: x" : "") << level << " at " << threshold;
    }
  }
}

TEST_F(stub_console, arguments_are_formatted) {
  // %ls takes 16-bit units here, not the platform's wchar_t, and the 0 unit ends the name.
  static const uint16_t name[] = {'k', 'e', 'r', 'n', 'e', 'l', 's', 0xe9, 0};
  // The count is in UTF-8 bytes, so 0xe9 adds two: 7 + 9 + 11 + 16 + 2 + 2 + 6 = 53.
  EXPECT_EQ(console_print_levelled(STUB_LEVEL_ERROR "ERROR: %ls: status 0x%lx, %d left\n", name, 0x800000000000000eul, -2),
            53);
  EXPECT_EQ(firmware().console_latin1(), "EFI stub: ERROR: kernels\xe9: status 0x800000000000000e, -2 left\r\n");
}

TEST_F(stub_console, long_messages_are_cut_at_255_bytes) {
  // 254 letters and the line end fill the 255 bytes exactly, so nothing is cut.
  std::string exact(254, 'a');
  exact += '\n';
  EXPECT_EQ(console_print_levelled(exact.c_str()), 255);
  EXPECT_EQ(firmware().console_latin1(), std::string(254, 'a') + "\r\n");

  reset_fake_firmware();
  std::string over(256, 'b');
  // One byte too many turns the result into -1 and appends the notice. Neither the level marker
  // nor the prefix uses up the 255 bytes, as 255 letters remain.
  EXPECT_EQ(console_print_levelled((STUB_LEVEL_WARNING + over).c_str()), -1);
  EXPECT_EQ(firmware().console_latin1(), "EFI stub: " + std::string(255, 'b') + "[Message truncated]\r\n");

  // A character from a UTF-16 argument that would cross the end is left out whole.
  reset_fake_firmware();
  // The euro sign takes three bytes: after 253 letters it would end at 256 and is dropped whole,
  // after 252 it ends at 255 and fits.
  static const uint16_t euro[] = {0x20ac, 0};
  EXPECT_EQ(console_print_levelled("%s%ls", std::string(253, 'c').c_str(), euro), -1);
  EXPECT_EQ(firmware().console_latin1(), std::string(253, 'c') + "[Message truncated]\r\n");

  reset_fake_firmware();
  EXPECT_EQ(console_print_levelled("%s%ls", std::string(252, 'c').c_str(), euro), 255);
  EXPECT_EQ(firmware().console_latin1(), std::string(252, 'c') + "<U+20AC>");
}

struct utf8_case {
  const char* name;
  const char* text;
  std::u16string expected;
};

// A malformed sequence is not replaced or skipped: its bytes come out as one unit apiece with the
// same value. This covers overlong forms, encoded surrogates and values above U+10FFFF, such as f4
// 90 80 80, which would be 0x110000. A sequence cut short must not swallow what follows, be it the
// "A" after 0xc2 or the terminating 0.
TEST_F(stub_console, utf8_becomes_utf16_and_bad_bytes_latin1) {
  const utf8_case cases[] = {
      {"ascii_and_line_end", "a\nb", u"a\r\nb"},
      {"two_bytes", "\xc3\xa9", u"\u00e9"},
      {"three_bytes", "\xe2\x82\xac", u"\u20ac"},
      {"four_bytes_pair", "\xf0\x9f\x98\x80", units({0xd83d, 0xde00})},
      {"highest_code_point", "\xf4\x8f\xbf\xbf", units({0xdbff, 0xdfff})},
      {"above_highest", "\xf4\x90\x80\x80", units({0xf4, 0x90, 0x80, 0x80})},
      {"overlong_two", "\xc0\x80", units({0xc0, 0x80})},
      {"overlong_three", "\xe0\x80\x80", units({0xe0, 0x80, 0x80})},
      {"overlong_four", "\xf0\x8f\xbf\xbf", units({0xf0, 0x8f, 0xbf, 0xbf})},
      {"encoded_surrogate", "\xed\xa0\x80", units({0xed, 0xa0, 0x80})},
      {"lone_continuation", "\x80", units({0x80})},
      {"cut_by_the_end", "\xe2\x82", units({0xe2, 0x82})},
      {"bad_continuation_then_ascii", "\xc2" "A", units({0xc2, 'A'})},
      {"five_byte_lead", "\xf8\x88\x80\x80\x80", units({0xf8, 0x88, 0x80, 0x80, 0x80})},
      {"all_ones", "\xff", units({0xff})},
      {"two_line_ends", "\n\n", u"\r\n\r\n"},
      {"carriage_return_kept", "\r\n", u"\r\r\n"},
      {"smallest_two_byte", "\xc2\x80", units({0x80})},
  };
  for (const utf8_case& c : cases) {
    reset_fake_firmware();
    console_write_utf8(c.text);
    EXPECT_EQ(firmware().console_text(), c.expected) << c.name;
    // A short text must go out in a single call, bad bytes and line ends included.
    EXPECT_EQ(firmware().console_pieces.size(), 1u) << c.name;
  }
}

TEST_F(stub_console, nothing_reaches_the_console_for_an_empty_text) {
  console_write_utf8("");
  EXPECT_TRUE(firmware().console_pieces.empty());
}

TEST_F(stub_console, long_texts_go_out_in_pieces_of_at_most_127_units) {
  // 300 units, among them line ends (two units each) and pairs (two units
  // from four bytes), so pieces fill up from either kind.
  std::string text;
  std::u16string expected;
  // One round turns 6 bytes into 5 units, so the loop yields 500 units and piece borders fall at
  // varying points of the pattern.
  for (int i = 0; i < 100; ++i) {
    text += "x\n\xf0\x9f\x98\x80";
    expected += u"x\r\n";
    expected += units({0xd83d, 0xde00});
  }
  console_write_utf8(text.c_str());
  EXPECT_EQ(firmware().console_text(), expected);
  const std::vector<std::u16string>& pieces = firmware().console_pieces;
  ASSERT_GE(pieces.size(), 3u);
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_LE(pieces[i].size(), 127u) << i;
    // 126 is allowed because the one slot left cannot take a pair or a line end. The last piece
    // holds the rest and may be shorter.
    if (i + 1 < pieces.size()) EXPECT_GE(pieces[i].size(), 126u) << "piece " << i << " sent before it was full";
  }

  reset_fake_firmware();
  std::string plain(300, 'p');
  console_write_utf8(plain.c_str());
  std::vector<size_t> sizes;
  for (const std::u16string& piece : firmware().console_pieces) sizes.push_back(piece.size());
  // Plain letters stop at 126 too, though a 127th would fit the limit: 126 + 126 + 48 = 300.
  EXPECT_EQ(sizes, (std::vector<size_t>{126, 126, 48}));
}

}  // namespace
