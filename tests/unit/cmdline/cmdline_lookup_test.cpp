/*
 * Tests the command-line lookups, both those that find the line through the global
 * active_boot_block and the scans that take its address directly. Table cases wrap a literal in
 * active_command_line, which points the global at a block of its own, then compare the returned
 * length or position with the row. The global is shared state, so a test that sets it has to leave
 * it null again. A last fixture puts unterminated text against an inaccessible page, where reading
 * too far crashes the test.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "decompressor/cmdline.h"
#include "lib/boot_globals.h"

namespace {

uint64_t address_of(const char* text) { return reinterpret_cast<uint64_t>(text); }

// A block whose command line is the given text; active for the test's life.
class active_command_line {
 public:
  // The text is referenced, not copied, so it must outlive this object. Its address is split over
  // two 32-bit fields: 0x7f0012345678 becomes low 0x12345678 and high 0x7f00.
  explicit active_command_line(const char* text) : block_{} {
    uint64_t address = address_of(text);
    block_.header_copy.command_line_low = static_cast<uint32_t>(address);
    block_.command_line_high = static_cast<uint32_t>(address >> 32);
    active_boot_block = &block_;
  }
  // Leaves the global null instead of restoring an earlier block, so later lookups in the same
  // test see no command line.
  ~active_command_line() { active_boot_block = nullptr; }

 private:
  boot_parameter_block block_;
};

struct value_case {
  const char* line;
  const char* option;
  int size;
  // Full length of the value even when the buffer is smaller, or -1 when the line has no such
  // option with a value.
  int result;
  const char* value;
};

class option_value : public testing::TestWithParam<value_case> {};

TEST_P(option_value, gives_the_last_occurrence_cut_to_the_buffer) {
  const value_case& c = GetParam();
  active_command_line line(c.line);
  char buffer[64];
  // The fill exposes stray writes. EXPECT_STREQ needs a terminator in the buffer, so the rows keep
  // size at 1 or more.
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(cmdline_option_value(c.option, buffer, c.size), c.result);
  EXPECT_STREQ(buffer, c.value);
  // Nothing is stored past the size given.
  for (size_t i = static_cast<size_t>(c.size); i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << i;
}

// A size of 5 stores four bytes and the NUL while the result stays 10. The byte 0xa0 belongs to
// the value here, and a bare mem after mem=1G does not displace the earlier value. The split
// literal ends the \xa0 escape, which would otherwise take the b as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    cases, option_value,
    testing::Values(value_case{"mem=1G mem=2G", "mem", 32, 2, "2G"},
                    value_case{"mem=1G x mem", "mem", 32, 2, "1G"},
                    value_case{"xmem=1G", "mem", 32, -1, ""},
                    value_case{"mem=", "mem", 32, 0, ""},
                    value_case{"me mem=5", "mem", 32, 1, "5"},
                    value_case{"memx=5 mem=6", "mem", 32, 1, "6"},
                    value_case{"mem==5", "mem", 32, 2, "=5"},
                    value_case{"mem=0123456789", "mem", 5, 10, "0123"},
                    value_case{"mem=0123456789", "mem", 1, 10, ""},
                    value_case{"mem=\"x y\"", "mem", 32, 2, "\"x"},
                    value_case{"mem=longer mem=s", "mem", 32, 1, "s"},
                    value_case{"a\tmem=3\n", "mem", 32, 1, "3"},
                    value_case{"mem=a\xa0" "b", "mem", 32, 3, "a\xa0" "b"},
                    value_case{"=mem=1 =1", "mem", 32, -1, ""},
                    value_case{"x mem", "mem", 32, -1, ""},
                    value_case{"", "mem", 32, -1, ""},
                    value_case{"earlyprintk=serial,ttyS1,57600 console=tty0", "earlyprintk", 32, 18,
                               "serial,ttyS1,57600"}));

// Size 0 leaves no room even for the terminator, so the call only measures.
TEST(option_value, with_size_zero_stores_nothing_and_still_measures) {
  active_command_line line("mem=0123456789");
  char buffer[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(cmdline_option_value("mem", buffer, 0), 10);
  EXPECT_EQ(std::string(buffer, 4), "####");
}

// There is no line when both address halves are zero, and none when there is no block. An option
// missing from a real line stores an empty string; the zero address leaves the buffer as it was.
TEST(lookups, without_a_command_line_report_minus_one_and_leave_the_buffer) {
  boot_parameter_block block{};
  active_boot_block = &block;
  char buffer[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(cmdline_from_boot_block(), 0u);
  EXPECT_EQ(cmdline_option_value("mem", buffer, 4), -1);
  EXPECT_EQ(cmdline_option_position("nokaslr"), -1);
  EXPECT_EQ(std::string(buffer, 4), "####");
  active_boot_block = nullptr;
  EXPECT_EQ(cmdline_option_value("mem", buffer, 4), -1);
  EXPECT_EQ(cmdline_option_position("nokaslr"), -1);
}

TEST(lookups, read_the_line_through_both_halves_of_its_address) {
  static const char text[] = "nokaslr";
  boot_parameter_block block{};
  block.header_copy.command_line_low = 0x89abcdef;
  block.command_line_high = 0x1234;
  active_boot_block = &block;
  // The halves 0x1234 and 0x89abcdef are joined; this made-up address is computed but must not be
  // read.
  EXPECT_EQ(cmdline_from_boot_block(), 0x123489abcdefull);
  active_command_line line(text);
  EXPECT_EQ(cmdline_from_boot_block(), address_of(text));
}

struct position_case {
  const char* line;
  const char* option;
  // 1-based offset of the word, 0 when it is absent: in "a nokaslr" it starts at index 2, so 3.
  int position;
};

class option_position : public testing::TestWithParam<position_case> {};

TEST_P(option_position, finds_the_first_whole_word) {
  const position_case& c = GetParam();
  active_command_line line(c.line);
  EXPECT_EQ(cmdline_option_position(c.option), c.position);
}

// An equals sign, a quote or 0xa0 next to the name keeps it from being a whole word. In the row
// giving 17, fifteen characters and a blank precede the match, so its index is 16.
INSTANTIATE_TEST_SUITE_P(
    cases, option_position,
    testing::Values(position_case{"nokaslr", "nokaslr", 1},
                    position_case{"a nokaslr", "nokaslr", 3},
                    position_case{"a\tnokaslr", "nokaslr", 3},
                    position_case{"nokaslr=1", "nokaslr", 0},
                    position_case{"nokaslrx", "nokaslr", 0},
                    position_case{"nokaslrx nokaslr", "nokaslr", 10},
                    position_case{"no nokaslr", "nokaslr", 4},
                    position_case{"nokaslr\xa0more text", "nokaslr", 0},
                    position_case{"\"nokaslr\"", "nokaslr", 0},
                    position_case{"nokaslr nokaslr", "nokaslr", 1},
                    position_case{"x nokaslr\n", "nokaslr", 3},
                    position_case{"mem_encrypt=off mem_encrypt=on", "mem_encrypt=on", 17},
                    position_case{"mem_encrypt=on", "mem_encrypt=off", 0},
                    position_case{"nokaslr", "", 0},
                    position_case{"", "nokaslr", 0}));

// A command line that runs up to an inaccessible page: the lookups must stop
// at the end of their window, which ends right at that page.
class unterminated_line : public testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    mapping_ = static_cast<char*>(
        mmap(nullptr, window_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mapping_, MAP_FAILED);
    // A read at window_end() now faults. The address must be page-aligned, which holds because
    // mmap returns aligned memory and 0x10000 is a multiple of a 4 KiB page.
    ASSERT_EQ(mprotect(mapping_ + window_, page_, PROT_NONE), 0);
    // The text has neither a blank nor a NUL, so a scan can stop only at its own limit.
    std::memset(mapping_, 'x', window_);
  }
  void TearDown() override { munmap(mapping_, window_ + page_); }

  // Start of the line, GetParam() bytes into the first 16-byte unit.
  char* line() { return mapping_ + GetParam(); }
  char* window_end() { return mapping_ + window_; }

  // The window is counted from the line's address rounded down to 16 bytes, so a line at offset 5
  // has 0x10000 - 5 bytes before the limit.
  static constexpr size_t window_ = 0x10000;
  size_t page_ = 0;
  char* mapping_ = nullptr;
};

// At offset 15 the value has 65536 - 15 - 4 = 65517 bytes; the 8-byte buffer keeps seven of them
// and the NUL.
TEST_P(unterminated_line, value_is_counted_up_to_the_window_end) {
  std::memcpy(line(), "mem=", 4);
  char buffer[8];
  int expected = static_cast<int>(window_end() - (line() + 4));
  EXPECT_EQ(cmdline_value_scan(address_of(line()), "mem", buffer, sizeof buffer), expected);
  EXPECT_STREQ(buffer, "xxxxxxx");
}

TEST_P(unterminated_line, word_reaching_the_window_end_is_not_whole) {
  std::memcpy(line(), "a ", 2);
  std::memcpy(window_end() - 8, " nokaslr", 8);
  EXPECT_EQ(cmdline_word_scan(address_of(line()), "nokaslr"), 0);
  EXPECT_EQ(cmdline_value_scan(address_of(line()), "nokaslr", nullptr, 0), -1);
  // With a NUL inside the window the same word is whole.
  std::memcpy(window_end() - 9, " nokaslr", 8);
  // Replaces the old final letter. The word now starts at window_end() - 8, so from offset 0 its
  // position is 65528 + 1 = 65529.
  window_end()[-1] = 0;
  EXPECT_EQ(cmdline_word_scan(address_of(line()), "nokaslr"), static_cast<int>(window_end() - 8 - line()) + 1);
}

INSTANTIATE_TEST_SUITE_P(start_offsets, unterminated_line, testing::Values(0u, 5u, 15u));

}  // namespace
