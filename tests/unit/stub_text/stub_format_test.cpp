// The bounded formatter: its table of conversions, cutting at the buffer's
// end (UTF-8 from UTF-16 never cut inside a character), the base-10000
// decimal digits, and a differential run against the host's snprintf.
#include "lib/stub_format.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "guarded_area.h"

namespace {

// The outcome of one formatter call, taken out of the buffer so that a table row can hold it. The
// text is a std::string because a stored byte may itself be NUL, as with "%c" and 0.
struct formatted {
  std::string stored;  // the bytes before the terminating NUL's place
  int length;          // what the formatter returned
  bool terminated;     // a NUL right after the stored bytes
};

// Formats into a roomy buffer pre-filled with a pattern.
template <typename... A>
formatted format(const char* f, A... arguments) {
  char buffer[256];
  // The pattern is not zero, so a NUL found behind the text must have been written by the
  // formatter and was not left over from the stack.
  std::memset(buffer, 0x5a, sizeof buffer);
  int n = stub_snprintf(buffer, sizeof buffer, f, arguments...);
  // The formatter returns the full length even when it cuts, so the count is limited to 255, the
  // index of the last byte. A negative result keeps nothing. In both cases buffer[kept] stays
  // inside the array when the terminator is looked up.
  size_t kept = n < 0 ? 0 : static_cast<size_t>(n) < sizeof buffer - 1 ? static_cast<size_t>(n) : sizeof buffer - 1;
  return {std::string(buffer, kept), n, buffer[kept] == 0};
}

// UTF-16 samples, ended by a zero unit and picked by the UTF-8 bytes their characters need: 0xe9
// takes two, 0x20ac three, the pair 0xd83d 0xde00 four. A surrogate without its partner is
// expected as the replacement character, the three bytes ef bf bd.
const uint16_t h_e_acute[] = {0x48, 0xe9, 0};
const uint16_t a_euro[] = {0x41, 0x20ac, 0};
const uint16_t lone_low[] = {0xdc00, 0};
const uint16_t lone_high_then_a[] = {0xd83d, 0x41, 0};
const uint16_t smiley_pair[] = {0xd83d, 0xde00, 0};
const uint16_t low_then_high_pair[] = {0xde00, 0xd83d, 0xde00, 0};
const uint16_t two_byte_then_a[] = {0xe9, 0x41, 0};
// A variable with a pointer type, so the template deduces a char pointer for the argument, where a
// bare nullptr would be deduced as std::nullptr_t.
const char* const null_text = nullptr;

// One table row. The got member is filled while the table is being built, so the formatting of a
// whole table is over before its first row is checked.
struct format_case {
  const char* name;
  formatted got;
  std::string expected;
  int expected_length;  // -1: the expected text's length
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// format_case.
void PrintTo(const format_case& c, std::ostream* os) { *os << c.name; }

// Uses EXPECT and not ASSERT, so a failing row does not hide the rows after it. The row's name
// goes with each message because the line number is the same for all rows.
void check(const format_case& c) {
  int length = c.expected_length < 0 ? static_cast<int>(c.expected.size()) : c.expected_length;
  EXPECT_EQ(c.got.stored, c.expected) << c.name;
  EXPECT_EQ(c.got.length, length) << c.name;
  EXPECT_TRUE(c.got.terminated) << c.name;
}

// Covers how sign, prefix, precision digits and padding share the width, which flag gives way to
// which, and how a length modifier cuts the argument before it is converted.
TEST(stub_format, integer_conversions) {
  // In "%#08x" with 255 the prefix and "ff" take 4 of 8 places, and the 4 zeros go between them:
  // 0x0000ff. In "%08.3d" with 7 the precision makes 007 and turns the zero flag off, so 5 spaces
  // lead. A star precision of -1 counts as none, so "%05.*d" still pads with zeros: 00042. "%hx"
  // keeps 16 bits of 0x12345 and prints 2345.
  const format_case cases[] = {
      {"precision_pads_digits", format("%5.3d", 7), "  007", -1},
      {"left_justified", format("%-5d|", 7), "7    |", -1},
      {"zero_padding_after_sign", format("%05d", -42), "-0042", -1},
      {"plus_sign", format("%+d", 5), "+5", -1},
      {"space_sign", format("% d", 5), " 5", -1},
      {"plus_wins_over_space", format("%+ d", 5), "+5", -1},
      {"sign_only_for_signed", format("%+u % u", 5u, 5u), "5 5", -1},
      {"alternate_hex", format("%#x", 255), "0xff", -1},
      {"alternate_upper_hex", format("%#X", 255), "0XFF", -1},
      {"alternate_octal", format("%#o", 8), "010", -1},
      {"alternate_octal_of_zero", format("%#o", 0), "0", -1},
      {"alternate_octal_precision_0_of_zero", format("%#.0o", 0), "0", -1},
      {"alternate_octal_wider_precision", format("%#.4o", 8), "0010", -1},
      {"alternate_hex_of_zero_keeps_prefix", format("%#x", 0), "0x0", -1},
      {"alternate_hex_of_zero_precision_0", format("%#.0x", 0), "", -1},
      {"alternate_hex_zero_padding_behind_prefix", format("%#08x", 255), "0x0000ff", -1},
      {"alternate_hex_prefix_takes_width", format("%#6x", 255), "  0xff", -1},
      {"alternate_dropped_for_decimal", format("%#d %#u", 5, 5u), "5 5", -1},
      {"unsigned_zero_precision_0", format("%.0u", 0u), "", -1},
      {"byte_zero_precision_0", format("%.0hhu", 0), "", -1},
      {"byte_precision_0", format("%.0hhu", 32), "32", -1},
      {"signed_zero_precision_0_keeps_width", format("%3.0d|", 0), "   |", -1},
      {"pointer_takes_16_digits", format("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234", -1},
      {"pointer_alternate", format("%#p", reinterpret_cast<void*>(0x1234)), "0x0000000000001234", -1},
      {"pointer_precision", format("%.4p", reinterpret_cast<void*>(0x12345)), "12345", -1},
      {"pointer_ignores_modifier", format("%hhp", reinterpret_cast<void*>(0x1234)), "0000000000001234", -1},
      {"long_hex_of_minus_1", format("%lx", -1L), "ffffffffffffffff", -1},
      {"hex_of_minus_1", format("%x", -1), "ffffffff", -1},
      {"upper_hex_digits", format("%X %x", 0xabcdef, 0xabcdef), "ABCDEF abcdef", -1},
      {"byte_wraps", format("%hhu", 257), "1", -1},
      {"half_signed", format("%hd", 65535), "-1", -1},
      {"byte_signed", format("%hhd %hhd", 255, 128), "-1 -128", -1},
      {"half_unsigned_cut", format("%hu %hx", 65536, 0x12345), "0 2345", -1},
      {"int_cut_to_32_bits", format("%u", 0xffffffffu), "4294967295", -1},
      {"most_negative_long", format("%ld", INT64_MIN), "-9223372036854775808", -1},
      {"most_negative_long_long", format("%lli", static_cast<long long>(INT64_MIN)), "-9223372036854775808", -1},
      {"largest_unsigned_long", format("%lu", UINT64_MAX), "18446744073709551615", -1},
      {"largest_octal", format("%lo", UINT64_MAX), "1777777777777777777777", -1},
      {"largest_octal_alternate", format("%#llo", UINT64_MAX), "01777777777777777777777", -1},
      {"left_turns_zero_off", format("%-05d|", 7), "7    |", -1},
      {"precision_turns_zero_off", format("%08.3d", 7), "     007", -1},
      {"star_width_negative_is_left", format("%*d|", -4, 7), "7   |", -1},
      {"star_width_negative_beats_zero", format("%0*d|", -4, 7), "7   |", -1},
      {"star_precision_negative_is_none", format("%05.*d", -1, 42), "00042", -1},
      {"star_width_and_precision", format("%*.*x", 6, 3, 0xa), "   00a", -1},
      {"dot_alone_is_precision_0", format("%.d|%.x", 0, 1), "|1", -1},
  };
  for (const format_case& c : cases) check(c);
}

// Precision and width count output bytes for wide text too, not UTF-16 units. A wide character
// whose bytes do not all fit the precision is left out whole.
TEST(stub_format, character_and_string_conversions) {
  // "%.2ls" of A and 0x20ac gives just "A", as 1 + 3 bytes exceed 2. "%5ls" of 0xe9 and A pads by
  // 2, since the text has 3 bytes. A null string prints "(null)" at precision 6 but nothing at 3.
  // Literals such as "\xbd" "A" are split because A is a hex digit and would otherwise join the
  // escape, and the text with a NUL inside needs its explicit length of 3.
  const format_case cases[] = {
      {"null_string", format("%s", null_text), "(null)", -1},
      {"null_string_precision_6", format("%.6s", null_text), "(null)", -1},
      {"null_string_precision_3", format("%.3s|", null_text), "|", -1},
      {"null_wide_string_is_narrow", format("%ls", null_text), "(null)", -1},
      {"string_width", format("%5s", "ab"), "   ab", -1},
      {"string_zero_flag_pads_with_spaces", format("%05s", "ab"), "   ab", -1},
      {"string_left", format("%-4s|", "ab"), "ab  |", -1},
      {"string_precision", format("%.2s", "abc"), "ab", -1},
      {"string_star_precision_negative", format("%.*s", -1, "whole"), "whole", -1},
      {"character", format("%c%3c%-3c|", 'a', 'b', 'c'), "a  bc  |", -1},
      {"character_zero_is_a_nul_byte", format("a%cb", 0), std::string("a\0b", 3), -1},
      {"character_ignores_precision", format("%.0c", 'x'), "x", -1},
      {"wide_string", format("%ls", h_e_acute), "\x48\xc3\xa9", -1},
      {"wide_precision_leaves_out_a_whole_character", format("%.2ls", a_euro), "A", -1},
      {"wide_lone_low_surrogate", format("%ls", lone_low), "\xef\xbf\xbd", -1},
      {"wide_surrogate_pair", format("%ls", smiley_pair), "\xf0\x9f\x98\x80", -1},
      {"wide_low_then_pair", format("%ls", low_then_high_pair), "\xef\xbf\xbd\xf0\x9f\x98\x80", -1},
      {"wide_high_surrogate_unpaired", format("%ls", lone_high_then_a), "\xef\xbf\xbd" "A", -1},
      {"wide_high_surrogate_ending_at_precision", format("%.3ls|", lone_high_then_a), "|", -1},
      {"wide_high_surrogate_before_precision", format("%.4ls", lone_high_then_a), "\xef\xbf\xbd" "A", -1},
      {"wide_pair_needs_4", format("%.3ls|%.4ls", smiley_pair, smiley_pair), "|\xf0\x9f\x98\x80", -1},
      {"wide_two_bytes_cut", format("%.1ls|%.2ls", two_byte_then_a, two_byte_then_a), "|\xc3\xa9", -1},
      {"wide_width_counts_bytes", format("%5ls|%-4ls|", two_byte_then_a, two_byte_then_a),
       "  \xc3\xa9" "A|\xc3\xa9" "A |", -1},
      {"wide_character", format("%lc", 0x20ac), "\xe2\x82\xac", -1},
      {"wide_character_low_16_bits", format("%lc", 0x120ac), "\xe2\x82\xac", -1},
      {"wide_character_zero_is_nothing", format("a%lcb", 0), "ab", -1},
      {"wide_character_width", format("%3lc|", 0x41), "  A|", -1},
  };
  for (const format_case& c : cases) check(c);
}

TEST(stub_format, scan_ends_at_an_unsupported_conversion) {
  // An unsupported conversion ends the whole formatting, not just itself: "x%fy" gives "x" without
  // the y, and the returned length counts only what came before. "%%" works only when the two
  // signs are adjacent, so "a%5%b" stops after the a.
  const format_case cases[] = {
      {"unknown_modifier_ends", format("%d%z%d", 1, 2), "1", -1},
      {"percent_at_the_end", format("abc%"), "abc", -1},
      {"double_percent", format("100%%"), "100%", -1},
      {"percent_after_flags_ends", format("a%5%b"), "a", -1},
      {"float_ends", format("x%fy", 1.0), "x", -1},
      {"n_ends", format("x%ny", nullptr), "x", -1},
      {"flags_then_nul_ends", format("x%-0"), "x", -1},
  };
  for (const format_case& c : cases) check(c);
}

// The size limits what is stored, while the return value tells what an unlimited buffer would have
// taken. The 'Z' filling shows which bytes were written.
TEST(stub_format, cut_output_stays_terminated_and_counts_everything) {
  char buffer[8];
  std::memset(buffer, 'Z', sizeof buffer);
  EXPECT_EQ(stub_snprintf(buffer, 4, "hello"), 5);
  // The expected string needs its length because it holds a NUL. Byte 4 lies behind the stated
  // size of 4 and must still be 'Z'.
  EXPECT_EQ(std::string(buffer, 5), std::string("hel\0Z", 5));

  const uint16_t four_byte[] = {0xd83d, 0xde00, 0};
  std::memset(buffer, 'Z', sizeof buffer);
  // Size 4 leaves 3 bytes for text, so the 4-byte character is counted but not stored. The
  // expected bytes have a NUL at 0, where the text stops, and another at 3, the last byte of the
  // stated size, with bytes 1 and 2 untouched.
  EXPECT_EQ(stub_snprintf(buffer, 4, "%ls", four_byte), 4);
  EXPECT_EQ(std::string(buffer, 5), std::string("\0ZZ\0Z", 5));

  std::memset(buffer, 'Z', sizeof buffer);
  // Size 5 is the smallest that takes the character: 4 bytes and the NUL.
  EXPECT_EQ(stub_snprintf(buffer, 5, "%ls", four_byte), 4);
  EXPECT_EQ(std::string(buffer, 6), std::string("\xf0\x9f\x98\x80\0Z", 6));

  // After a character that did not fit nothing more lands, not even a
  // narrow byte that would.
  const uint16_t a_euro_b[] = {0x41, 0x20ac, 0x42, 0};
  std::memset(buffer, 'Z', sizeof buffer);
  // The count is 1 + 3 + 1 = 5. After the A two bytes are still free, but the 3-byte character
  // does not fit them, and B must not slip into its place, or the stored text would no longer be a
  // beginning of the full text.
  EXPECT_EQ(stub_snprintf(buffer, 4, "%ls", a_euro_b), 5);
  EXPECT_EQ(std::string(buffer, 5), std::string("A\0Z\0Z", 5));

  std::memset(buffer, 'Z', sizeof buffer);
  // With size 0 not even a NUL may be written, yet the length 3 + 5 is still returned.
  EXPECT_EQ(stub_snprintf(buffer, 0, "%s%d", "abc", 12345), 8);
  EXPECT_EQ(std::string(buffer, 8), "ZZZZZZZZ");

  std::memset(buffer, 'Z', sizeof buffer);
  // Size 1 has room for the NUL alone.
  EXPECT_EQ(stub_snprintf(buffer, 1, "%08x", 1), 8);
  EXPECT_EQ(std::string(buffer, 2), std::string("\0Z", 2));

  // Padding beyond the buffer still counts.
  std::memset(buffer, 'Z', sizeof buffer);
  // The digit and 999 spaces fill the width of 1000, and the bar makes 1001.
  EXPECT_EQ(stub_snprintf(buffer, 3, "%-1000d|", 1), 1001);
  EXPECT_EQ(std::string(buffer, 4), std::string("1 \0Z", 4));
}

TEST(stub_format, wide_text_is_read_no_further_than_the_precision) {
  // Load options carry no terminator: the precision alone bounds the walk.
  guarded_area area(64);
  // The six units need 1 + 1 + 2 + 1 + 4 = 9 bytes in UTF-8, exactly the precision passed below.
  // The walk therefore has to stop on the used-up precision, without looking at a seventh unit for
  // a terminator.
  const uint16_t units[] = {'r', 'o', 0xe9, 't', 0xd83d, 0xde00};
  const uint16_t* placed = area.place_at_end(units, 6);
  char buffer[32];
  EXPECT_EQ(stub_snprintf(buffer, sizeof buffer, "%.*ls", 9, placed), 9);
  EXPECT_EQ(std::string(buffer), "ro\xc3\xa9t\xf0\x9f\x98\x80");

  // The same rule for narrow text: three bytes, no NUL, precision 3.
  const char narrow[] = {'a', 'b', 'c'};
  const char* placed_narrow = area.place_at_end(narrow, 3);
  EXPECT_EQ(stub_snprintf(buffer, sizeof buffer, "%.3s", placed_narrow), 3);
  EXPECT_EQ(std::string(buffer), "abc");
}

TEST(stub_format, four_digit_groups) {
  // Covers the helper's full range of 0 to 9999. Leading zeros belong to the result, so 7 must
  // give "0007".
  for (uint32_t value = 0; value < 10000; ++value) {
    // Zeroed so that digits[4] ends the string. The helper writes backward from there and returns
    // the address of the first digit, which must be the start of the array.
    char digits[5] = {};
    char* start = four_digits_backward(digits + 4, value);
    ASSERT_EQ(start, digits);
    char expected[8];
    std::snprintf(expected, sizeof expected, "%04u", value);
    ASSERT_STREQ(digits, expected) << value;
  }
}

TEST(stub_format, base_10000_quotient_is_exact_wherever_the_steps_go) {
  // The largest value a group step sees: every 16-bit part at 0xffff and
  // the previous group's carry.
  const uint32_t largest = (7671 + 9496 + 6) * 0xffffu + (656 + 7296 + 5536 + 1) * 0xffffu / 10000;
  // This hides the check function above. An ASSERT here leaves only the lambda, so the loops below
  // go on with the next value after a failure.
  auto check = [](uint32_t value) {
    char digits[5] = {};
    char* end = digits + 4;
    // The helper writes the lower four digits, moves the end pointer back by four and returns the
    // rest: 123456 leaves "3456" and returns 12.
    uint32_t quotient = low_four_digits_backward(&end, value);
    ASSERT_EQ(quotient, value / 10000) << value;
    ASSERT_EQ(end, digits);
    // stoul reads base 10 by default, so leading zeros do not turn the text into octal.
    ASSERT_EQ(static_cast<uint32_t>(std::stoul(digits)), value % 10000) << value;
  };
  // A reciprocal errs first just below a multiple of 10000.
  for (uint64_t value = 9999; value <= largest; value += 10000) check(static_cast<uint32_t>(value));
  // Besides the multiples checked above, the ranges at both ends are covered without gaps.
  for (uint32_t value = largest - 100000; value <= largest; ++value) check(value);
  for (uint32_t value = 0; value < 100000; ++value) check(value);
}

TEST(stub_format, decimal_digits_of_boundary_values) {
  std::vector<uint64_t> values = {0, 9999, 10000, 65535, 65536, 99999999, 100000000};
  // Powers of two and their neighbours change which 16-bit parts are filled. Values that occur
  // twice do no harm.
  for (int bit = 0; bit < 64; ++bit) {
    uint64_t power = 1ull << bit;
    values.insert(values.end(), {power, power - 1, power + 1});
  }
  uint64_t ten = 1;
  // The last pass uses 10^19, which still fits 64 bits. The multiplication after it wraps, but
  // that product is not used.
  for (int digits = 0; digits < 20; ++digits, ten *= 10) values.insert(values.end(), {ten, ten - 1, ten + 1});
  // Every combination of empty, small and full 16-bit parts.
  const uint64_t part_values[] = {0, 1, 9999, 0xffff};
  // Four choices for four parts give 256 values, among them ones with empty parts between full
  // ones.
  for (uint64_t a : part_values)
    for (uint64_t b : part_values)
      for (uint64_t c : part_values)
        for (uint64_t d : part_values) values.push_back(a << 48 | b << 32 | c << 16 | d);
  for (uint64_t value : values) {
    char expected[32], got[32];
    std::snprintf(expected, sizeof expected, "%" PRIu64, value);
    stub_snprintf(got, sizeof got, "%lu", static_cast<unsigned long>(value));
    ASSERT_STREQ(got, expected);
    // The same 64 bits read as signed, so values from 2^63 up test the minus sign, including the
    // most negative number, which has no positive counterpart.
    std::snprintf(expected, sizeof expected, "%" PRId64, static_cast<int64_t>(value));
    stub_snprintf(got, sizeof got, "%ld", static_cast<long>(value));
    ASSERT_STREQ(got, expected);
  }
}

TEST(stub_format, read_format_number_takes_digits_or_a_star) {
  // Calls the parser on a text and reports both its value and how far it moved the format pointer.
  // The local struct supplies a function with an ellipsis, since a va_list has to be started in
  // one.
  auto read = [](const char* text, int star_argument, int* consumed) {
    struct reader {
      static int run(const char** f, ...) {
        va_list arguments;
        va_start(arguments, f);
        int value = read_format_number(f, &arguments);
        va_end(arguments);
        return value;
      }
    };
    const char* f = text;
    // The extra argument is always passed but is read only for a star. The case "x" with 5 shows
    // that: the result is 0 and the pointer stays.
    int value = reader::run(&f, star_argument);
    *consumed = static_cast<int>(f - text);
    return value;
  };
  int consumed = 0;
  EXPECT_EQ(read("123x", 0, &consumed), 123);
  EXPECT_EQ(consumed, 3);
  EXPECT_EQ(read("*x", -7, &consumed), -7);
  EXPECT_EQ(consumed, 1);
  EXPECT_EQ(read("x", 5, &consumed), 0);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(read("007d", 0, &consumed), 7);
  EXPECT_EQ(consumed, 3);
  // Too many digits saturate instead of turning into a negative width.
  EXPECT_EQ(read("99999999999d", 0, &consumed), 0x7fffffff);
  // All 11 digits are consumed although the value stopped growing earlier, otherwise the leftover
  // digits would be taken for the conversion.
  EXPECT_EQ(consumed, 11);
}

// ---- against the host's snprintf -------------------------------------------
//
// Generated formats use only what C and this formatter agree on: d i u o x X
// c s, flags, width and precision (digits or '*'), h hh l ll on integers.
// Left out on purpose, because the formatter differs:
//  - '#' with x or X on the value 0: here "0x0" (a prefix whenever the
//    precision is above 0), C prints "0";
//  - %p: 16 digits without prefix here, "0x..." in the C library;
//  - %ls and %lc: UTF-16 here, wchar_t and the locale in C;
//  - a '%' after flags or width ("%5%"), 'z', 'j', 't', 'L', floating point
//    and %n: they end the formatting here;
//  - flags other than '-' and precision with c and s (undefined in C);
//  - a null %s (not defined by C).

struct generated_case {
  // A star member is set exactly when the format has a '*' in that place, so the arguments passed
  // later match the format.
  std::string format;
  std::optional<int> star_width, star_precision;
  uint64_t size;
};

template <typename... A>
void compare_with_host(const generated_case& c, A... arguments) {
  // 96 is also the largest size the generator picks, so the stated size never exceeds the arrays.
  char ours[96], host[96];
  std::memset(ours, 0x5a, sizeof ours);
  std::memset(host, 0x5a, sizeof host);
  int our_length = stub_snprintf(ours, c.size, c.format.c_str(), arguments...);
  int host_length = std::snprintf(host, c.size, c.format.c_str(), arguments...);
  ASSERT_EQ(our_length, host_length) << c.format << " size " << c.size;
  // Compares all 96 bytes and not just the strings. This covers NUL bytes from "%c" with 0 and
  // shows that both sides left the same bytes untouched.
  ASSERT_EQ(std::string(ours, sizeof ours), std::string(host, sizeof host)) << c.format << " size " << c.size;
}

// The number of arguments is fixed at compile time, so each mix of stars needs its own call. The
// order is that of C: width, precision, then the value.
template <typename V>
void compare_with_stars(const generated_case& c, V value) {
  if (c.star_width && c.star_precision)
    compare_with_host(c, *c.star_width, *c.star_precision, value);
  else if (c.star_width)
    compare_with_host(c, *c.star_width, value);
  else if (c.star_precision)
    compare_with_host(c, *c.star_precision, value);
  else
    compare_with_host(c, value);
}

TEST(stub_format, agrees_with_the_host_snprintf_on_the_common_subset) {
  // The fixed seed makes each run generate the same formats, so a failure can be repeated.
  std::mt19937_64 random(0x5eed5eedu);
  auto below = [&](uint64_t n) { return random() % n; };
  const char conversions[] = "diuoxXcs";
  const char* const strings[] = {"", "a", "hello", "boot image", "0123456789abcdefghijklmnopqrstuvwxyz"};
  const uint64_t sizes[] = {0, 1, 2, 3, 5, 8, 13, 21, 34, 55, 96};
  for (int round = 0; round < 60000; ++round) {
    char conversion = conversions[below(sizeof conversions - 1)];
    bool text = conversion == 'c' || conversion == 's';
    uint64_t value = 0;
    // Plain random 64-bit numbers would hardly ever be small, so small values, small negative ones
    // and single bits get a share of their own.
    switch (below(4)) {
      case 0: value = below(20); break;
      case 1: value = static_cast<uint64_t>(-static_cast<int64_t>(below(20))); break;
      case 2: value = 1ull << below(64); break;
      default: value = random(); break;
    }
    generated_case c;
    c.size = sizes[below(std::size(sizes))];
    c.format = std::string("ab%%c").substr(0, below(6));
    if (c.format.size() == 3) c.format.pop_back();  // a lone '%' before the conversion
    c.format += '%';
    const char* const lengths[] = {"", "h", "hh", "l", "ll"};
    // Runs parallel to lengths and holds the bits that each modifier leaves of the value.
    const uint64_t kept_bits[] = {0xffffffff, 0xffff, 0xff, ~0ull, ~0ull};
    size_t length_index = text ? 0 : below(5);
    const char* length = lengths[length_index];
    // Zero is judged after the cut: 256 with "hh" prints as 0, so "#" must be withheld for x and X
    // there too.
    bool zero = (value & kept_bits[length_index]) == 0;
    std::string flag_set = text ? "-" : "-+ 0";
    if (!text && conversion != 'd' && conversion != 'i' && conversion != 'u' &&
        !((conversion == 'x' || conversion == 'X') && zero))
      flag_set += '#';
    // Up to three flags, and the same one may come twice.
    for (int i = 0, n = static_cast<int>(below(4)); i < n; ++i) c.format += flag_set[below(flag_set.size())];
    switch (below(3)) {
      case 0: break;
      case 1: c.format += std::to_string(below(30)); break;
      // The star width runs from -30 to 30; a negative one means left-justified.
      default: c.format += '*'; c.star_width = static_cast<int>(below(61)) - 30; break;
    }
    if (conversion != 'c') {
      switch (below(4)) {
        case 0: break;
        case 1: c.format += '.'; break;
        case 2: c.format += '.' + std::to_string(below(26)); break;
        // The star precision runs from -5 to 25; a negative one counts as absent.
        default: c.format += ".*"; c.star_precision = static_cast<int>(below(31)) - 5; break;
      }
    }
    c.format += length;
    c.format += conversion;
    // Text behind the conversion shows where padding ends and that the scan resumes at the right
    // place.
    c.format += "|z";
    // The argument's type must match the modifier: 64 bits for "l" and "ll", otherwise int, which
    // is also what "h" and "hh" read after promotion.
    if (conversion == 's')
      compare_with_stars(c, strings[below(std::size(strings))]);
    else if (conversion == 'c')
      compare_with_stars(c, static_cast<int>(below(256)));
    else if (length[0] == 'l')
      compare_with_stars(c, static_cast<long long>(value));
    else
      compare_with_stars(c, static_cast<int>(value));
    // An ASSERT in compare_with_host leaves only that helper, so the loop has to stop itself or
    // one difference could be reported thousands of times.
    if (testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
