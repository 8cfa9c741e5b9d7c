// Load options to the command line: UTF-16 to UTF-8, the 2047-byte limit
// with its cut at a blank, and options that are a whole EFI_LOAD_OPTION
// record. Options sit right before a guard page without a terminator, so a
// read past LoadOptionsSize faults.
#include "efistub/load_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fake_firmware_services.h"
#include "guarded_area.h"
#include "lib/stub_options.h"

namespace {

// Both messages in the order they are printed. Separate flags guard them, so a later test can
// expect the second one alone.
const char descriptor_warning[] =
    "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
    "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";

// The number is the count of bytes kept, without the terminating 0: a line cut to "a" reports 1,
// and one that loses everything reports 0.
std::string too_long(int bytes) {
  return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(bytes) + " bytes\r\n";
}

// Low byte first, as UTF-16 lies in memory on a little-endian machine: U+20AC becomes 0xac, 0x20.
// Working in bytes lets tests build options of odd length or at odd addresses.
std::vector<uint8_t> bytes_of(const std::u16string& units) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : units) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

// Widens one char to one unit, which equals a UTF-8 decode just for ASCII; other characters have
// to come from u"" literals.
std::u16string utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The text is a copy, while line points into fake pool memory and dangles after the next
// reset_fake_firmware().
struct conversion {
  const char* line;  // null when the allocation failed
  std::string text;
  int size = -1;
};

class load_options : public testing::Test {
 protected:
  // The warning flags and the threshold are globals of the code under test, so they would carry
  // over from one test to the next in the same process.
  void SetUp() override {
    reset_fake_firmware();
    warned_load_option_descriptor = false;
    warned_optional_data_workaround = false;
    stub_message_threshold = default_message_threshold;
  }

  // Converts options of the given bytes (all of them, or the first
  // option_bytes) placed at the end of guarded memory; with odd_start they
  // start at an odd address (firmware may put them anywhere), one byte
  // before the guard when their size is even.
  conversion convert(const std::vector<uint8_t>& bytes, std::optional<uint32_t> option_bytes = std::nullopt,
                     bool odd_start = false) {
    // The extra byte leaves room for the step back below. For 4096 bytes of options the area
    // becomes two pages; with a single page, moving the start back by one would leave the mapping.
    areas_.push_back(std::make_unique<guarded_area>(bytes.size() + 1));
    auto* placed = static_cast<uint8_t*>(areas_.back()->end_block(bytes.size()));
    // An odd size already starts at an odd address, because the guard page begins at an even one.
    // Such options stay flush with the guard in both modes.
    if (odd_start && reinterpret_cast<uintptr_t>(placed) % 2 == 0) --placed;
    std::copy(bytes.begin(), bytes.end(), placed);
    fake_loaded_image image{reinterpret_cast<const uint16_t*>(placed),
                            option_bytes ? *option_bytes : static_cast<uint32_t>(bytes.size())};
    return convert_image(image);
  }
  conversion convert_image(const fake_loaded_image& image) {
    conversion result;
    // A value no conversion returns, so a failure test can tell that the size was left untouched.
    result.size = -7;
    result.line = load_options_to_command_line(&image, &result.size);
    // On failure there is no block to compare, and the caller checks the null itself.
    if (result.line == nullptr) return result;
    result.text = result.line;
    // The line is the one pool block, of the size reported, never freed.
    EXPECT_EQ(firmware().pool.size(), 1u);
    // back() relies on the pool holding a block, and the count above relies on a reset since the
    // previous conversion; a second conversion without one would find two blocks.
    const fake_pool_block& block = firmware().pool.back();
    EXPECT_EQ(block.address, result.line);
    EXPECT_EQ(block.memory_type, EfiLoaderData);
    // The reported size includes the terminating 0, so "quiet" needs a block of exactly 6 bytes.
    EXPECT_EQ(block.size, static_cast<uint64_t>(result.size));
    EXPECT_FALSE(block.freed);
    return result;
  }

  std::vector<std::unique_ptr<guarded_area>> areas_;
};

struct text_case {
  const char* name;
  std::u16string units;
  std::string expected;
  int expected_size;  // -1: expected's length + 1
  std::string messages;
};

TEST_F(load_options, utf16_becomes_a_utf8_line) {
  // Exactly the longest line that is kept whole, not counting the terminating 0.
  const std::string a2047(2047, 'a');
  // 1000 + 1 + 1000 + 1 + 46 = 2048 bytes, one over the limit. The blanks sit at offsets 1000 and
  // 2001, so cutting at the last one keeps 2001 bytes.
  const std::string words = std::string(1000, 'w') + " " + std::string(1000, 'v') + " " + std::string(46, 'u');
  // The sole blank, at offset 1505, is inside the quotes. It is no cut point, so nothing of the
  // line is kept.
  const std::string quoted_3000 = "opt=\"" + std::string(1500, 'q') + " " + std::string(1494, 'q') + "\"";
  // The limit counts UTF-8 bytes, not units: 2045 letters and a three-byte euro sign make 2048 and
  // are cut, while 2044 letters and the euro sign make 2047 and fit. A blank that itself is byte
  // 2048 still serves as the cut point, which keeps the 2047 bytes before it.
  const text_case cases[] = {
      {"plain", u"root=/dev/sda1 quiet", "root=/dev/sda1 quiet", -1, ""},
      {"zero_unit_ends", std::u16string(u"quiet\0more", 10), "quiet", -1, ""},
      {"line_feed_ends", u"quiet\nmore", "quiet", -1, ""},
      {"carriage_return_copied", u"a\rb", "a\rb", -1, ""},
      {"double_quotes_copied", u"a=\"b c\" d", "a=\"b c\" d", -1, ""},
      {"two_bytes", u"\u00e9", "\xc3\xa9", -1, ""},
      {"three_bytes", u"\u20ac", "\xe2\x82\xac", -1, ""},
      {"pair_four_bytes", u"x\U0001F600y", "x\xf0\x9f\x98\x80y", -1, ""},
      {"lone_high_in_the_middle", std::u16string{u'a', 0xd83d, u'b'}, "a\xef\xbf\xbd" "b", -1, ""},
      {"lone_low", std::u16string{u'a', 0xdc00, u'b'}, "a\xef\xbf\xbd" "b", -1, ""},
      {"high_surrogate_last_dropped", std::u16string{u'a', u'b', 0xd83d}, "ab", -1, ""},
      // Counted as 6, but the formatter leaves out a high surrogate whose
      // three bytes would end exactly at the precision.
      {"unpaired_high_before_line_feed", std::u16string{u'a', u'b', u'c', 0xd83d, u'\n'}, "abc", 7, ""},
      {"exactly_2047_bytes", utf16(a2047), a2047, -1, ""},
      {"2048_bytes_cut_at_the_last_blank", utf16(words), std::string(1000, 'w') + " " + std::string(1000, 'v'), -1,
       too_long(2001)},
      {"3000_bytes_blank_only_in_quotes", utf16(quoted_3000), "", -1, too_long(0)},
      {"blank_where_the_count_passes_2047", utf16(a2047 + " b"), a2047, -1, too_long(2047)},
      {"carriage_return_is_a_cut_point", utf16(std::string(10, 'c') + "\r" + std::string(2040, 'd')),
       std::string(10, 'c'), -1, too_long(10)},
      {"non_ascii_blank_is_no_cut_point", utf16("a b") + u"\u00a0" + utf16(std::string(2044, 'e')), "a", -1,
       too_long(1)},
      {"multi_byte_crossing_the_limit", utf16(std::string(2045, 'f')) + u"\u20ac", "", -1, too_long(0)},
      {"multi_byte_ending_at_the_limit", utf16(std::string(2044, 'f')) + u"\u20ac",
       std::string(2044, 'f') + "\xe2\x82\xac", -1, ""},
      {"pair_crossing_the_limit", utf16("g " + std::string(2042, 'g')) + u"\U0001F600", "g", -1, too_long(1)},
      {"limit_only_counts_up_to_the_line_feed", utf16(a2047) + u"\n" + utf16(std::string(100, 'h')), a2047, -1, ""},
  };
  for (const bool odd_start : {false, true}) {
    SCOPED_TRACE(odd_start ? "at an odd address" : "at an even address");
    for (const text_case& c : cases) {
      // Needed for each case: convert_image() expects a single pool block, and the checks below
      // expect a single measurement and just this case's messages.
      reset_fake_firmware();
      conversion got = convert(bytes_of(c.units), std::nullopt, odd_start);
      ASSERT_NE(got.line, nullptr) << c.name;
      EXPECT_EQ(got.text, c.expected) << c.name;
      EXPECT_EQ(got.size, c.expected_size < 0 ? static_cast<int>(c.expected.size()) + 1 : c.expected_size) << c.name;
      EXPECT_EQ(firmware().console_latin1(), c.messages) << c.name;
      ASSERT_EQ(firmware().measurements.size(), 1u) << c.name;
      // The measurement covers the raw options, including what the line leaves out: "quiet", a 0
      // unit and "more" give a line of 5 characters but a measurement of 20 bytes.
      EXPECT_EQ(firmware().measurements[0].bytes, bytes_of(c.units)) << c.name;
      EXPECT_EQ(firmware().measurements[0].event, 1u) << c.name;
    }
  }
}

// Missing options are not an error: the result is still an allocated line, holding just its
// terminating 0, hence the size of 1.
TEST_F(load_options, no_options_give_an_empty_line_and_no_measurement) {
  static const uint16_t some[] = {'a'};
  const struct {
    const char* name;
    fake_loaded_image image;
  } cases[] = {
      {"nothing", {nullptr, 0}},
      {"size_0", {some, 0}},
      {"null_pointer_with_a_size", {nullptr, 10}},  // measuring would read address 0
  };
  for (const auto& c : cases) {
    reset_fake_firmware();
    conversion got = convert_image(c.image);
    ASSERT_NE(got.line, nullptr) << c.name;
    EXPECT_EQ(got.text, "") << c.name;
    EXPECT_EQ(got.size, 1) << c.name;
    EXPECT_TRUE(firmware().measurements.empty()) << c.name;
  }
}

// Seven bytes hold three units and half of a fourth. The guard page follows directly, so reading a
// fourth unit would fault. The measurement still includes the stray byte.
TEST_F(load_options, an_odd_last_byte_is_ignored) {
  std::vector<uint8_t> bytes = bytes_of(u"abc");
  bytes.push_back('d');
  conversion got = convert(bytes);
  EXPECT_EQ(got.text, "abc");
  ASSERT_EQ(firmware().measurements.size(), 1u);
  EXPECT_EQ(firmware().measurements[0].bytes.size(), 7u);
}

// The first allocation fails. The caller gets null, the size keeps the -7 set by convert_image(),
// and nothing is printed.
TEST_F(load_options, failed_allocation_gives_null_and_keeps_the_size) {
  firmware().allocations_before_failure = 0;
  conversion got = convert(bytes_of(u"quiet"));
  EXPECT_EQ(got.line, nullptr);
  EXPECT_EQ(got.size, -7);
  EXPECT_EQ(firmware().console_latin1(), "");
}

// ---- EFI_LOAD_OPTION records ----------------------------------------------

std::vector<uint8_t> node(uint8_t type, uint8_t subtype, uint16_t length, size_t payload_bytes = 0) {
  // The length field is written as given and is not tied to the bytes that follow, so a test can
  // build a node that lies: node(0x04, 0x04, 0x400) claims 1024 bytes but has 4.
  std::vector<uint8_t> bytes = {type, subtype, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  bytes.resize(4 + payload_bytes, 0x11);
  return bytes;
}

// Type 0x7f with subtype 0xff ends a whole device path; its length of 4 is the bare node header.
const std::vector<uint8_t> end_node = node(0x7f, 0xff, 4);

// The defaults form a valid record of 58 bytes: 6 of header, 12 of description with its 0 unit, 12
// of nodes and 28 of optional data. A case changes just the part it is about.
struct record_parts {
  uint32_t attributes = 0x1;
  std::u16string description = u"Entry";
  std::vector<std::vector<uint8_t>> nodes = {node(0x04, 0x04, 8, 4), end_node};
  std::optional<uint16_t> list_length;  // default: the nodes' bytes
  std::vector<uint8_t> optional_data = bytes_of(u"root=/dev/sda1");
  bool description_terminated = true;
};

// Field order is fixed by the EFI_LOAD_OPTION layout: attributes, list length, description, device
// path list, optional data. Nothing is padded, so later parts can start at odd offsets.
std::vector<uint8_t> record(const record_parts& parts) {
  std::vector<uint8_t> list;
  for (const auto& n : parts.nodes) list.insert(list.end(), n.begin(), n.end());
  // An explicit value replaces the real length in the header while the nodes stay as they are,
  // which lets the two disagree.
  uint16_t list_length = parts.list_length ? *parts.list_length : static_cast<uint16_t>(list.size());
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(parts.attributes >> (8 * i)));
  bytes.push_back(static_cast<uint8_t>(list_length));
  bytes.push_back(static_cast<uint8_t>(list_length >> 8));
  std::vector<uint8_t> description = bytes_of(parts.description);
  bytes.insert(bytes.end(), description.begin(), description.end());
  if (parts.description_terminated) bytes.insert(bytes.end(), {0, 0});
  bytes.insert(bytes.end(), list.begin(), list.end());
  bytes.insert(bytes.end(), parts.optional_data.begin(), parts.optional_data.end());
  return bytes;
}

// Starts from the valid defaults and applies one change, so a rejected case differs from an
// accepted record in a known way.
template <typename F>
record_parts with(F change) {
  record_parts parts;
  change(parts);
  return parts;
}

struct record_case {
  const char* name;
  std::vector<uint8_t> bytes;
  bool unwrapped;
  std::string expected;  // the command line
};

// A rejected record shows up as text made from its first units. Attributes 0x3 give the unit
// 0x0003 and then a 0 unit, so the line is "\x03"; 0x2001 gives U+2001, which is "\xe2\x80\x81" in
// UTF-8.
TEST_F(load_options, whole_records_are_unwrapped_and_anything_else_is_text) {
  // Taken as text, a record with attributes 0x1 ends at its second unit.
  const record_case cases[] = {
      {"valid_record", record({}), true, "root=/dev/sda1"},
      {"all_known_attributes", record(with([](record_parts& p) { p.attributes = 0x1f09; })), true, "root=/dev/sda1"},
      {"end_node_type_0xff", record(with([](record_parts& p) { p.nodes.back() = node(0xff, 0xff, 4); })), true,
       "root=/dev/sda1"},
      {"end_of_instance_is_no_end", record(with([](record_parts& p) {
         // Subtype 0x01 ends one instance of a multi-instance path. The walk has to go on past it
         // to the real end node, or the optional data would seem to start too early.
         p.nodes = {node(0x7f, 0x01, 4), node(0x01, 0x01, 6, 2), end_node};
       })),
       true, "root=/dev/sda1"},
      {"empty_description", record(with([](record_parts& p) { p.description = u""; })), true, "root=/dev/sda1"},
      {"end_node_only", record(with([](record_parts& p) { p.nodes = {end_node}; })), true, "root=/dev/sda1"},
      {"no_optional_data", record(with([](record_parts& p) { p.optional_data.clear(); })), true, ""},
      {"unknown_attribute_bit", record(with([](record_parts& p) { p.attributes = 0x3; })), false, "\x03"},
      {"attribute_bit_above_category", record(with([](record_parts& p) { p.attributes = 0x2001; })), false,
       "\xe2\x80\x81"},
      {"node_shorter_than_4", record(with([](record_parts& p) { p.nodes = {node(0x04, 0x04, 3), end_node}; })), false,
       "\x01"},
      {"node_past_the_end", record(with([](record_parts& p) {
         // The node claims 0x400 bytes where 4 remain, so stepping over it would leave the record.
         p.nodes = {node(0x04, 0x04, 0x400)};
         p.optional_data.clear();
       })),
       false, "\x01"},
      {"list_length_too_small", record(with([](record_parts& p) { p.list_length = 8; })), false, "\x01"},
      {"list_length_too_large", record(with([](record_parts& p) { p.list_length = 14; })), false, "\x01"},
      {"no_end_node", record(with([](record_parts& p) {
         // The list length matches its single 8-byte node, but the list finishes without an end
         // node.
         p.nodes = {node(0x04, 0x04, 8, 4)};
         p.optional_data.clear();
       })),
       false, "\x01"},
      {"description_runs_out", record(with([](record_parts& p) {
         // With nodes and optional data gone too, the record ends right after "Entry", so the
         // search for the description's 0 unit must stop at the option size.
         p.description_terminated = false;
         p.nodes.clear();
         p.optional_data.clear();
       })),
       false, "\x01"},
      {"shorter_than_6_bytes", std::vector<uint8_t>{0x01, 0x00, 0x00, 0x00}, false, "\x01"},
      {"optional_data_at_an_odd_offset", record(with([](record_parts& p) {
         // The nodes take 7 + 4 = 11 bytes, so the optional data starts at offset 6 + 12 + 11 =
         // 29.
         p.nodes = {node(0x04, 0x04, 7, 3), end_node};
         p.optional_data = bytes_of(u"x\U0001F600y");
       })),
       true, "x\xf0\x9f\x98\x80y"},
  };
  for (const bool odd_start : {false, true}) {
    SCOPED_TRACE(odd_start ? "at an odd address" : "at an even address");
    for (const record_case& c : cases) {
      reset_fake_firmware();
      // Each warning is printed once per flag, so without this just the first accepted record
      // would show the messages.
      warned_load_option_descriptor = warned_optional_data_workaround = false;
      conversion got = convert(c.bytes, std::nullopt, odd_start);
      ASSERT_NE(got.line, nullptr) << c.name;
      EXPECT_EQ(got.text, c.expected) << c.name;
      EXPECT_EQ(firmware().console_latin1(), c.unwrapped ? descriptor_warning : "") << c.name;
      ASSERT_EQ(firmware().measurements.size(), 1u) << c.name;
      // This also holds for an accepted record, so the measurement has to use the options as
      // passed in, not the unwrapped part.
      EXPECT_EQ(firmware().measurements[0].bytes, c.bytes) << c.name << ": the whole record is measured";
    }
  }
}

// Calls the unwrapping directly, as its in-out pointer and size are hidden behind the finished
// line in the other tests.
TEST_F(load_options, unwrapping_points_at_the_optional_data) {
  std::vector<uint8_t> bytes = record({});
  const auto* options = reinterpret_cast<const uint16_t*>(bytes.data());
  uint32_t size = static_cast<uint32_t>(bytes.size());
  unwrap_whole_load_option(&options, &size);
  size_t offset = 6 + 12 + 12;  // header, "Entry" and its 0 unit, two nodes
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(options), bytes.data() + offset);
  EXPECT_EQ(size, bytes.size() - offset);

  // A valid record without optional data yields null and 0, not a pointer just past its end.
  std::vector<uint8_t> empty = record(with([](record_parts& p) { p.optional_data.clear(); }));
  options = reinterpret_cast<const uint16_t*>(empty.data());
  size = static_cast<uint32_t>(empty.size());
  unwrap_whole_load_option(&options, &size);
  EXPECT_EQ(options, nullptr);
  EXPECT_EQ(size, 0u);

  // Text that is no valid record leaves both values as they were.
  std::vector<uint8_t> text = bytes_of(u"quiet splash");
  options = reinterpret_cast<const uint16_t*>(text.data());
  size = static_cast<uint32_t>(text.size());
  unwrap_whole_load_option(&options, &size);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(options), text.data());
  EXPECT_EQ(size, text.size());

  // A null pointer is left alone together with its size, so the 40 must not be taken to mean
  // readable bytes.
  const uint16_t* none = nullptr;
  uint32_t none_size = 40;
  unwrap_whole_load_option(&none, &none_size);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(none_size, 40u);
}

TEST_F(load_options, each_firmware_bug_warning_is_printed_once_per_boot) {
  std::vector<uint8_t> bytes = record({});
  convert(bytes);
  EXPECT_EQ(firmware().console_latin1(), descriptor_warning);
  EXPECT_TRUE(warned_load_option_descriptor);
  EXPECT_TRUE(warned_optional_data_workaround);

  // Again, as the file loader's search of the same options does.
  reset_fake_firmware();
  // Unwraps the same bytes without a conversion. The reset clears the fake firmware but not the
  // warning flags, so the record is still unwrapped, silently this time.
  const auto* options = reinterpret_cast<const uint16_t*>(bytes.data());
  uint32_t size = static_cast<uint32_t>(bytes.size());
  unwrap_whole_load_option(&options, &size);
  // 30 is the offset of the optional data: 6 + 12 + 12.
  EXPECT_EQ(size, bytes.size() - 30);
  EXPECT_EQ(firmware().console_latin1(), "");

  // The flags are separate.
  reset_fake_firmware();
  // Clearing one flag brings back its message alone.
  warned_optional_data_workaround = false;
  conversion got = convert(bytes);
  EXPECT_EQ(got.text, "root=/dev/sda1");
  EXPECT_EQ(firmware().console_latin1(), "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n");

  // Warnings are level 4: "quiet" hides them.
  reset_fake_firmware();
  warned_load_option_descriptor = warned_optional_data_workaround = false;
  // A message is shown when its level is below the threshold, and 4 is not below 4. The flag is
  // set all the same, so a hidden warning counts as given and does not appear later.
  stub_message_threshold = 4;
  convert(bytes);
  EXPECT_EQ(firmware().console_latin1(), "");
  EXPECT_TRUE(warned_load_option_descriptor);
  stub_message_threshold = default_message_threshold;
}

}  // namespace
