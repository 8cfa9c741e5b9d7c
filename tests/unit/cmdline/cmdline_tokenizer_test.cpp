/*
 * Tests the helpers that take a command line apart: byte classes, blank skipping, splitting into
 * name and value, size suffixes, comma lists and integer lists. Most run as tables of input and
 * expected output. Where a helper returns or moves a pointer, the consumed bytes are checked too,
 * because a caller goes on from there. take_name_value_pair writes into its input, so its tests
 * hand it writable text. Sentinels in output variables show whether a helper stored anything.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/char_class.h"
#include "lib/cmdline_tokenizer.h"

namespace {

// The Latin-1 classification, as ranges, against which the table is checked.
struct class_range {
  int first, last;
  uint8_t bits;
};

// Ranges are inclusive and must cover 0 to 255. Bits add up: A-F have 0x41, the 0x01 of the other
// capitals plus the 0x40 shared with a-f.
constexpr class_range latin1_classes[] = {
    {0x00, 0x08, 0x08}, {0x09, 0x0d, 0x28}, {0x0e, 0x1f, 0x08}, {0x20, 0x20, 0xa0}, {0x21, 0x2f, 0x10},
    {0x30, 0x39, 0x04}, {0x3a, 0x40, 0x10}, {0x41, 0x46, 0x41}, {0x47, 0x5a, 0x01}, {0x5b, 0x60, 0x10},
    {0x61, 0x66, 0x42}, {0x67, 0x7a, 0x02}, {0x7b, 0x7e, 0x10}, {0x7f, 0x7f, 0x08}, {0x80, 0x9f, 0x00},
    {0xa0, 0xa0, 0xa0}, {0xa1, 0xbf, 0x10}, {0xc0, 0xd6, 0x01}, {0xd7, 0xd7, 0x10}, {0xd8, 0xde, 0x01},
    {0xdf, 0xf6, 0x02}, {0xf7, 0xf7, 0x10}, {0xf8, 0xff, 0x02},
};

TEST(char_class_table, follows_the_latin1_classification_for_every_byte) {
  int covered = 0;
  for (const class_range& r : latin1_classes)
    for (int b = r.first; b <= r.last; ++b, ++covered) EXPECT_EQ(char_class_table[b], r.bits) << "byte " << b;
  // Catches a range missing from the list, which the loop alone would not notice.
  EXPECT_EQ(covered, 256);
}

std::string rest_of(const char* p) { return p; }

TEST(first_non_blank, skips_exactly_the_tokenizer_blanks) {
  // Seven blanks, 0xa0 among them, stand before the x, hence blanks + 7.
  const char blanks[] = "\t\n\v\f\r \xa0x";
  EXPECT_EQ(first_non_blank(blanks), blanks + 7);
  const char empty[] = "";
  EXPECT_EQ(first_non_blank(empty), empty);
  const char control[] = "\x01x";  // a blank for the lookups only
  EXPECT_EQ(first_non_blank(control), control);
}

struct pair_case {
  const char* parameter;
  const char* name;
  // No value (a null pointer) differs from an empty one: "nokaslr" has none, "a=" has "".
  std::optional<std::string> value;
  const char* next;  // the text at the returned address
};

class name_value_pair : public testing::TestWithParam<pair_case> {};

TEST_P(name_value_pair, splits_the_parameter_in_place) {
  const pair_case& c = GetParam();
  // The extra 1 copies the NUL. The text must be writable, since the splitter ends name and value
  // in place.
  std::vector<char> text(c.parameter, c.parameter + std::strlen(c.parameter) + 1);
  char* name = nullptr;
  // Non-null at the start, so that a missing store of null for a parameter without a value is
  // noticed.
  char* value = reinterpret_cast<char*>(1);
  char* next = take_name_value_pair(text.data(), &name, &value);
  EXPECT_STREQ(name, c.name);
  if (c.value) {
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), *c.value);
  } else {
    EXPECT_EQ(value, nullptr);
  }
  EXPECT_EQ(rest_of(next), c.next);
  // Name, value and next all point into the parameter's own text.
  EXPECT_GE(next, text.data());
  EXPECT_LT(next, text.data() + text.size());
}

// Blanks inside quotes do not end a parameter, and an open quote runs to the end of the text.
// Quotes are removed around the whole parameter or the value, but x"y z"=1 keeps them in its name.
// An equals sign at index 0 does not split. A leading blank yields an empty name, so a walk over a
// line must skip leading blanks first.
INSTANTIATE_TEST_SUITE_P(
    cases, name_value_pair,
    testing::Values(pair_case{"foo=bar", "foo", "bar", ""},
                    pair_case{"\"foo=bar baz\"", "foo", "bar baz", ""},
                    pair_case{"foo=\"bar baz\"", "foo", "bar baz", ""},
                    pair_case{"foo=\"bar baz\" next", "foo", "bar baz", "next"},
                    pair_case{"a=b=c", "a", "b=c", ""},
                    pair_case{"\"abc\"", "abc", std::nullopt, ""},
                    pair_case{"=a", "=a", std::nullopt, ""},
                    pair_case{"a=b\t \t c", "a", "b", "c"},
                    pair_case{"a=b\xa0" "c", "a", "b", "c"},
                    pair_case{"a=b c", "a", "b", "c"},
                    pair_case{"a= c", "a", "", "c"},
                    pair_case{" x", "", std::nullopt, "x"},
                    pair_case{"\"a b c", "a b c", std::nullopt, ""},
                    pair_case{"x\"y z\"=1 next", "x\"y z\"", "1", "next"},
                    pair_case{"nokaslr  ", "nokaslr", std::nullopt, ""}));

TEST(name_value_pair, empty_string_gives_an_empty_name_and_its_own_address) {
  char text[] = "";
  char* name = nullptr;
  char* value = text;
  EXPECT_EQ(take_name_value_pair(text, &name, &value), text);
  EXPECT_EQ(name, text);
  EXPECT_EQ(value, nullptr);
}

TEST(name_value_pair, walks_a_whole_command_line) {
  char line[] = "  a=1 b \"c=d e\"\tf=\"g h\" \xa0 ";
  std::vector<std::pair<std::string, std::string>> seen;
  // Blanks are skipped by hand once; after that the returned pointer is already past them, and the
  // walk ends when it reaches the NUL.
  for (char* p = first_non_blank(line); *p != 0;) {
    char *name, *value;
    p = take_name_value_pair(p, &name, &value);
    seen.emplace_back(name, value ? value : "<none>");
  }
  std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"b", "<none>"}, {"c", "d e"}, {"f", "g h"}};
  EXPECT_EQ(seen, expected);
}

struct size_case {
  const char* text;
  uint64_t value;
  size_t consumed;
};

class size_suffix : public testing::TestWithParam<size_case> {};

TEST_P(size_suffix, scales_by_one_suffix_byte) {
  const size_case& c = GetParam();
  const char* end = nullptr;
  EXPECT_EQ(parse_size_suffix(c.text, &end), c.value);
  EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
  EXPECT_EQ(parse_size_suffix(c.text, nullptr), c.value);
}

// The number's base follows its prefix: 0x10M is 16 << 20 and 010k is 8 << 10. 17E wraps modulo
// 2^64: 16 << 60 vanishes and 1 << 60 remains. A suffix is consumed even without digits, as in G.
INSTANTIATE_TEST_SUITE_P(cases, size_suffix,
                         testing::Values(size_case{"1K", 1024, 2}, size_case{"1k", 1024, 2},
                                         size_case{"2M", 2ull << 20, 2}, size_case{"1G", 1ull << 30, 2},
                                         size_case{"3t", 3ull << 40, 2}, size_case{"1P", 1ull << 50, 2},
                                         size_case{"1e", 1ull << 60, 2}, size_case{"0x10M", 16ull << 20, 5},
                                         size_case{"010k", 8ull << 10, 4}, size_case{"1X", 1, 1},
                                         size_case{"1Kb", 1024, 2}, size_case{"17E", 1ull << 60, 3},
                                         size_case{"", 0, 0}, size_case{"G", 0, 1}));

struct list_case {
  const char* list;
  const char* word;
  bool contained;
};

class comma_list : public testing::TestWithParam<list_case> {};

TEST_P(comma_list, matches_whole_items_only) {
  const list_case& c = GetParam();
  EXPECT_EQ(list_contains(c.list, c.word), c.contained);
}

// An empty item, as in "a,,b" or ",a", does not hide the items after it.
INSTANTIATE_TEST_SUITE_P(cases, comma_list,
                         testing::Values(list_case{"a,b,c", "b", true}, list_case{"abc,b", "ab", false},
                                         list_case{"", "a", false}, list_case{"debugx", "debug", false},
                                         list_case{"nosoftreserve,debug", "debug", true},
                                         list_case{"a,,b", "b", true}, list_case{"a,", "a", true},
                                         list_case{"a,", "b", false}, list_case{",a", "a", true},
                                         list_case{"c", "c", true}, list_case{"cd", "c", false}));

struct item_case {
  const char* text;
  // 0 for no number, 1 for a number, 2 when a comma followed and was consumed, 3 when a dash
  // follows and is left in place: 3-7 advances by 1.
  int kind;
  int value;
  size_t advanced;
};

class int_option_item : public testing::TestWithParam<item_case> {};

TEST_P(int_option_item, reads_one_number_and_says_what_follows) {
  const item_case& c = GetParam();
  const char* p = c.text;
  // Must survive when no number is read.
  int value = 12345;
  EXPECT_EQ(parse_int_option_item(&p, &value), c.kind);
  EXPECT_EQ(value, c.value);
  EXPECT_EQ(static_cast<size_t>(p - c.text), c.advanced);
}

INSTANTIATE_TEST_SUITE_P(cases, int_option_item,
                         testing::Values(item_case{"12", 1, 12, 2}, item_case{"12x", 1, 12, 2},
                                         item_case{"-5,7", 2, -5, 3}, item_case{"3-7", 3, 3, 1},
                                         item_case{"0x10,", 2, 16, 5}, item_case{"", 0, 12345, 0},
                                         item_case{"x", 0, 12345, 0}, item_case{"-", 0, 12345, 0}));

TEST(int_option_item, empty_pointer_gives_nothing) {
  const char* p = nullptr;
  EXPECT_EQ(parse_int_option_item(&p, nullptr), 0);
}

struct list_parse_case {
  const char* text;
  // Room in the array including the count slot, so 3 keeps two numbers; 0 asks for the count
  // alone.
  int n;
  std::vector<int> ints;  // ints[0] is the count
  size_t consumed;
};

class int_list : public testing::TestWithParam<list_parse_case> {};

TEST_P(int_list, stores_numbers_and_ranges_up_to_the_room_given) {
  const list_parse_case& c = GetParam();
  std::vector<int> ints(16, -99);
  const char* end = parse_int_list(c.text, c.n, ints.data());
  // Cut to the expected length, whose last entry -99 shows that the slot after the results was not
  // written.
  ints.resize(c.ints.size());
  EXPECT_EQ(ints, c.ints);
  EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
}

// With three slots, 1,2,3 stops after the second comma, 4 bytes in. 2-9 with four slots stores 2,
// 3 and 4 but consumes the whole range.
INSTANTIATE_TEST_SUITE_P(
    cases, int_list,
    testing::Values(list_parse_case{"1,2,3", 10, {3, 1, 2, 3, -99}, 5},
                    list_parse_case{"1-4,7", 10, {5, 1, 2, 3, 4, 7, -99}, 5},
                    list_parse_case{"1,2,3", 3, {2, 1, 2, -99}, 4},
                    list_parse_case{"2-9", 4, {3, 2, 3, 4, -99}, 3},
                    list_parse_case{"5,x", 10, {1, 5, -99}, 2},
                    list_parse_case{"1-4,7", 0, {5, -99}, 5},
                    list_parse_case{"", 10, {0, -99}, 0}));

// Here there is no array to hold even the count; the end pointer is what remains to check.
TEST(int_list, counting_alone_needs_no_array) {
  const char text[] = "1,2";
  EXPECT_EQ(parse_int_list(text, 0, nullptr), text + 3);
}

}  // namespace
