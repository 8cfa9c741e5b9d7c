// The freestanding routines (host build, boot_-prefixed where they share a
// name with the C library) against their contracts' edge cases.
#include "lib/string_routines.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "console_capture.h"

namespace {

const char overlap_warning[] = "Avoiding potentially unsafe overlapping memcpy()!";

// ---- compare_bytes and its duplicate -------------------------------------

struct compare_case {
  const char* a;
  const char* b;
  size_t n;
  int expected;
};

// The library carries compare_bytes twice; both entries must behave alike.
const struct {
  const char* name;
  int (*compare)(const void*, const void*, size_t);
} compare_entries[] = {{"compare_bytes", &compare_bytes}, {"compare_bytes_duplicate", &compare_bytes_duplicate}};

TEST(CompareBytes, GivesZeroOrOneOnly) {
  const compare_case cases[] = {
      {"abcdefghijkl", "abcdefghijkl", 12, 0},
      {"abcdefghijkl", "abcdefghijkm", 12, 1},  // last byte differs
      {"abcdefghijkm", "abcdefghijkl", 12, 1},  // the other order too: no sign
      {"\x01", "\xff", 1, 1},
      {"\xff", "\x01", 1, 1},
      {"same-prefix-X", "same-prefix-Y", 12, 0},  // difference beyond n
      {"x", "x", 1, 0},
  };
  for (const auto& entry : compare_entries)
    for (const compare_case& c : cases)
      EXPECT_EQ(entry.compare(c.a, c.b, c.n), c.expected) << entry.name << ": " << c.a << " / " << c.b << " n=" << c.n;
}

TEST(CompareBytes, SeesADifferenceAtEveryPosition) {
  unsigned char a[40], b[40];
  for (size_t i = 0; i < sizeof(a); ++i) a[i] = b[i] = static_cast<unsigned char>(i * 7);
  for (const auto& entry : compare_entries) {
    for (size_t i = 0; i < sizeof(a); ++i) {
      b[i] ^= 0x80;
      EXPECT_EQ(entry.compare(a, b, sizeof(a)), 1) << entry.name << ": position " << i;
      if (i > 0) EXPECT_EQ(entry.compare(a, b, i), 0) << entry.name << ": prefix of " << i;
      b[i] ^= 0x80;
    }
  }
}

// ---- strcmp / strncmp ------------------------------------------------------

TEST(Strcmp, GivesTheUnsignedDifferenceOfTheFirstDifferingBytes) {
  struct {
    const char *a, *b;
    int expected;
  } cases[] = {
      {"", "", 0},
      {"abc", "abc", 0},
      {"ab", "abc", -'c'},  // the shorter string's NUL is the smaller byte
      {"abc", "ab", 'c'},
      {"\x80", "\x7f", 1},  // unsigned: 0x80 is above 0x7f
      {"\x7f", "\x80", -1},
      {"\xff", "\x01", 0xfe},
      {"a", "z", 'a' - 'z'},
      {"same\x90", "same\x10", 0x80},
  };
  for (const auto& c : cases) EXPECT_EQ(boot_strcmp(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST(Strncmp, GivesOnlyMinusOneZeroOrOne) {
  struct {
    const char *a, *b;
    size_t n;
    int expected;
  } cases[] = {
      {"abc", "xyz", 0, 0},
      {"abc", "abd", 2, 0},
      {"abc", "abd", 3, -1},
      {"abd", "abc", 3, 1},
      {"a", "z", 1, -1},  // not the difference
      {"z", "a", 1, 1},
      {"\x80", "\x7f", 1, 1},  // bytes above 0x7f compare as large
      {"\x01", "\xff", 1, -1},
      {"ab", "ab", 100, 0},  // both NUL at the same position, n far beyond
      {"ab", "abc", 100, -1},
      {"abc", "ab", 100, 1},
      {"ab\0x", "ab\0y", 4, 0},  // nothing after the common NUL counts
  };
  for (const auto& c : cases) EXPECT_EQ(boot_strncmp(c.a, c.b, c.n), c.expected) << c.a << " / " << c.b << " n=" << c.n;
}

// ---- strnlen / strlen ------------------------------------------------------

TEST(Strnlen, CountsUpToTheNulOrMax) {
  struct {
    const char* s;
    size_t max;
    size_t expected;
  } cases[] = {
      {"abc", 2, 2}, {"abc", 3, 3}, {"abc", 4, 3}, {"abc", 100, 3}, {"", 5, 0}, {"abc", 0, 0}, {"\x80\xff", 9, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(boot_strnlen(c.s, c.max), c.expected) << c.s << " max=" << c.max;
}

// Unterminated bytes run right up to a page that faults on any access: a
// read at or after s + max kills the test.
TEST(Strnlen, ReadsNothingAtOrAfterMax) {
  long page = sysconf(_SC_PAGESIZE);
  void* area = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  char* guard = static_cast<char*>(area) + page;
  ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
  std::memset(area, 'x', page);
  for (size_t max = 1; max <= 24; ++max) EXPECT_EQ(boot_strnlen(guard - max, max), max);
  munmap(area, 2 * page);
}

TEST(Strlen, CountsBytesBeforeTheNul) {
  struct {
    const char* s;
    size_t expected;
  } cases[] = {{"", 0}, {"a", 1}, {"abc", 3}, {"\x80\xff\x01", 3}, {"ab\0cd", 2}};
  for (const auto& c : cases) EXPECT_EQ(boot_strlen(c.s), c.expected) << c.s;
}

// ---- strstr / strchr -------------------------------------------------------

constexpr long none = -1;

TEST(Strstr, FindsTheFirstOccurrence) {
  struct {
    const char *haystack, *needle;
    long expected;  // offset into haystack, or none
  } cases[] = {
      {"abc", "", 0},    {"", "", 0},          {"ab", "abc", none}, {"aab", "ab", 1},
      {"abc", "abc", 0}, {"abcabc", "cab", 2}, {"abab", "bab", 1},  {"ab", "b", 1},
      {"abc", "d", none}, {"", "a", none},     {"aaa", "aa", 0},    {"xy\x80z", "\x80", 2},
  };
  for (const auto& c : cases) {
    const char* found = boot_strstr(c.haystack, c.needle);
    long offset = found == nullptr ? none : found - c.haystack;
    EXPECT_EQ(offset, c.expected) << c.haystack << " / " << c.needle;
  }
}

TEST(Strchr, FindsTheLowByteOfC) {
  const char text[] = "ab\x80z";
  struct {
    int c;
    long expected;
  } cases[] = {
      {'a', 0}, {'b', 1}, {0x80, 2}, {-128, 2},  // low 8 bits of -128 are 0x80
      {'a' + 0x100, 0}, {'z', 3}, {0, 4},        // the terminator itself
      {0x100, 4},                                // low 8 bits are 0
      {'d', none},
  };
  for (const auto& c : cases) {
    const char* found = boot_strchr(text, c.c);
    long offset = found == nullptr ? none : found - text;
    EXPECT_EQ(offset, c.expected) << "c=" << c.c;
  }
}

// ---- memset ----------------------------------------------------------------

TEST(Memset, StoresTheLowByteIntoExactlyNBytes) {
  struct {
    int value;
    unsigned char stored;
  } values[] = {{0, 0}, {0x5a, 0x5a}, {0x1ff, 0xff}, {-1, 0xff}, {0x12345678, 0x78}};
  // Around the eight-byte units and around the string instruction's
  // threshold (256), at an odd start.
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 19; ++n) lengths.push_back(n);
  for (size_t n = 246; n <= 266; ++n) lengths.push_back(n);
  lengths.push_back(4099);
  for (const auto& v : values) {
    for (size_t n : lengths) {
      std::vector<unsigned char> buffer(n + 16, 0xee);
      EXPECT_EQ(boot_memset(buffer.data() + 3, v.value, n), buffer.data() + 3);
      for (size_t i = 0; i < buffer.size(); ++i) {
        unsigned char expected = (i >= 3 && i < 3 + n) ? v.stored : 0xee;
        ASSERT_EQ(buffer[i], expected) << "value " << v.value << " n " << n << " byte " << i;
      }
    }
  }
}

// ---- memmove / memcpy ------------------------------------------------------

using copy_routine = void* (*)(void*, const void*, size_t);

// Every distance (both directions, overlapping and not) and length across
// the eight-byte unit boundaries, across the string instruction's threshold
// (256) and across the 64 KiB from which long moves go chunk by chunk (2 KiB
// chunks while more than 6 KiB remain, then the rest at once): the
// destination must end up holding the source's bytes as they were before
// the copy, and nothing else may change.
void check_copies(copy_routine copy) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 41; ++n) lengths.push_back(n);
  for (size_t n = 250; n <= 262; ++n) lengths.push_back(n);
  lengths.push_back(4101);
  for (size_t n : {65535, 65536, 65537, 65536 + 3 * 2048 + 13, 65536 + 6144 - 1}) lengths.push_back(n);
  constexpr size_t base = 32;
  for (long distance = -20; distance <= 20; ++distance) {
    for (size_t n : lengths) {
      const size_t area = n + 2 * base;
      std::vector<unsigned char> bytes(area);
      for (size_t i = 0; i < area; ++i) bytes[i] = static_cast<unsigned char>(i * 13 + i / 251 + 1);
      std::vector<unsigned char> expected = bytes;
      size_t src = base, dst = base + distance;
      std::memmove(expected.data() + dst, bytes.data() + src, n);
      EXPECT_EQ(copy(bytes.data() + dst, bytes.data() + src, n), bytes.data() + dst);
      ASSERT_EQ(bytes, expected) << "distance " << distance << " n " << n;
    }
  }
}

TEST(Memmove, CopiesOverlapsInBothDirections) { check_copies(&boot_memmove); }

TEST(Memcpy, StillCopiesOverlapsCorrectly) {
  check_copies(&boot_memcpy);
  captured_warnings().clear();
}

TEST(Memcpy, WarnsOnlyWhenTheDestinationStartsInsideTheSource) {
  struct {
    long distance;  // dst - src
    size_t n;
    bool warns;
  } cases[] = {
      {1, 16, true},   {15, 16, true},    // dst inside the source
      {16, 16, false}, {17, 16, false},   // dst starts just at / past its end
      {0, 16, false},                     // same place
      {-1, 16, false}, {-15, 16, false},  // dst below an overlapping source
      {1, 0, false},                      // nothing to copy
      {1, 1, false},   {1, 2, true},
  };
  for (const auto& c : cases) {
    unsigned char bytes[64] = {};
    captured_warnings().clear();
    boot_memcpy(bytes + 24 + c.distance, bytes + 24, c.n);
    std::vector<std::string> expected;
    if (c.warns) expected.emplace_back(overlap_warning);
    EXPECT_EQ(captured_warnings(), expected) << "distance " << c.distance << " n " << c.n;
  }
  captured_warnings().clear();
}

// ---- parse_unsigned / parse_signed / parse_decimal_digits ------------------

struct parse_case {
  const char* text;
  unsigned int base;
  uint64_t value;
  size_t consumed;
};

const parse_case unsigned_cases[] = {
    {"  5", 0, 0, 0},
    {"-5", 0, 0, 0},
    {"+5", 10, 0, 0},
    {"", 0, 0, 0},
    {"0xzz", 16, 0, 2},  // base 16 skips the prefix without looking further
    {"0x", 16, 0, 2},
    {"18446744073709551617", 10, 1, 20},  // 2^64 + 1 wraps
    {"0x", 0, 0, 1},
    {"0xg", 0, 0, 1},
    {"019", 0, 1, 2},  // octal, stops at '9'
    {"0", 0, 0, 1},
    {"0777", 0, 511, 4},
    {"0x1f", 0, 31, 4},
    {"0X1F", 0, 31, 4},
    {"0x1f", 16, 31, 4},
    {"1f", 16, 31, 2},
    {"0x10", 10, 0, 1},  // no prefix handling in other bases
    {"0x1", 8, 0, 1},
    {"123abc", 10, 123, 3},
    {"101", 2, 5, 3},
    {"fg", 36, 15, 1},  // no letter beyond 'f' is a digit, whatever the base
    {"zz", 36, 0, 0},
    {"\xb1", 10, 0, 0},
};

TEST(ParseUnsigned, FollowsTheLenientRules) {
  for (const parse_case& c : unsigned_cases) {
    const char* end = nullptr;
    EXPECT_EQ(parse_unsigned(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
    EXPECT_EQ(end, c.text + c.consumed) << c.text << " base " << c.base;
    EXPECT_EQ(parse_unsigned(c.text, nullptr, c.base), c.value) << c.text << " without end";
  }
}

TEST(ParseSigned, NegatesAfterOneLeadingMinus) {
  const parse_case cases[] = {
      {"5", 10, 5, 1},
      {"-5", 10, static_cast<uint64_t>(-5), 2},
      {"-0x10", 0, static_cast<uint64_t>(-16), 5},
      {"--5", 10, 0, 1},
      {"+5", 10, 0, 0},
      {"-", 10, 0, 1},
  };
  for (const parse_case& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(parse_signed(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(end, c.text + c.consumed) << c.text;
  }
  for (const parse_case& c : unsigned_cases) {
    if (c.text[0] == '-') continue;
    EXPECT_EQ(parse_signed(c.text, nullptr, c.base), c.value) << c.text << " base " << c.base;
  }
}

TEST(ParseDecimalDigits, ReadsTheLeadingDecimalDigits) {
  struct {
    const char* text;
    uint32_t value;
  } cases[] = {{"123abc", 123}, {"", 0}, {"-5", 0}, {"0x10", 0}, {"007", 7}, {"4294967295", 0xffffffff}, {"12a", 12}};
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_digits(c.text), c.value) << c.text;
}

// ---- parse_u64_strict -------------------------------------------------------

TEST(ParseU64Strict, AcceptsWholeNumbersAndReportsErrors) {
  constexpr uint64_t untouched = 0x5eed5eed5eed5eedull;
  struct {
    const char* text;
    unsigned int base;
    int result;
    uint64_t value;  // only on success
  } cases[] = {
      {"123", 10, 0, 123},
      {"+123", 10, 0, 123},
      {"123\n", 10, 0, 123},
      {"123\n\n", 10, parse_error_malformed, 0},
      {"", 10, parse_error_malformed, 0},
      {"+", 10, parse_error_malformed, 0},
      {"\n", 10, parse_error_malformed, 0},
      {"12x", 10, parse_error_malformed, 0},
      {"-1", 10, parse_error_malformed, 0},
      {"++1", 10, parse_error_malformed, 0},
      {" 1", 10, parse_error_malformed, 0},
      {"1 ", 10, parse_error_malformed, 0},
      {"1\nx", 10, parse_error_malformed, 0},
      {"0x10", 0, 0, 16},
      {"+0x10", 0, 0, 16},
      {"0x", 0, parse_error_malformed, 0},  // octal '0', then 'x' remains
      {"09", 0, parse_error_malformed, 0},
      {"0", 0, 0, 0},
      {"017", 0, 0, 15},
      {"0x", 16, parse_error_malformed, 0},
      {"0x1F", 16, 0, 31},
      {"18446744073709551615", 10, 0, UINT64_MAX},
      {"18446744073709551616", 10, parse_error_range, 0},
      {"99999999999999999999", 10, parse_error_range, 0},
      {"184467440737095516150", 10, parse_error_range, 0},
      {"18446744073709551616x", 10, parse_error_range, 0},  // range before form
      {"ffffffffffffffff", 16, 0, UINT64_MAX},
      {"0xffffffffffffffff", 0, 0, UINT64_MAX},
      {"10000000000000000", 16, parse_error_range, 0},
      {"1777777777777777777777", 8, 0, UINT64_MAX},
      {"2000000000000000000000", 8, parse_error_range, 0},
      {"1111111111111111111111111111111111111111111111111111111111111111", 2, 0, UINT64_MAX},
      {"10000000000000000000000000000000000000000000000000000000000000000", 2, parse_error_range, 0},
  };
  for (const auto& c : cases) {
    uint64_t out = untouched;
    EXPECT_EQ(parse_u64_strict(c.text, c.base, &out), c.result) << c.text << " base " << c.base;
    EXPECT_EQ(out, c.result == 0 ? c.value : untouched) << c.text << " base " << c.base;
  }
}

}  // namespace
