// The command-line lookups and the tokenizer. The lookups read the line in
// place inside a heap block that ends exactly where their 64 KiB window
// does, with or without a NUL before it, and must give what a plain split
// into words gives; the tokenizer works on an exact NUL-terminated copy.
#include <cctype>
#include <cstdlib>
#include <string>

#include "decompressor/cmdline.h"
#include "fuzz_support.h"
#include "image/boot_parameter_block.h"
#include "lib/boot_globals.h"
#include "lib/char_class.h"
#include "lib/cmdline_tokenizer.h"
#include "reference_number.h"

namespace {

constexpr size_t window_bytes = 0x10000;

const char* const known_options[] = {"mem", "nokaslr", "acpi", "acpi_rsdp", "earlyprintk", "console",
                                     "mem_encrypt=on", "mem_encrypt=off", "no5lvl", "memmap", "m", "="};

bool lookup_blank(uint8_t c) { return c >= 0x01 && c <= 0x20; }

struct word {
  size_t start;
  std::string text;
  bool reaches_window_end;
};

// The words of the line as the window shows it: up to its NUL or the end.
std::vector<word> words_of(const uint8_t* line, size_t visible, bool nul_inside) {
  std::vector<word> words;
  for (size_t i = 0; i < visible;) {
    if (lookup_blank(line[i])) {
      i++;
      continue;
    }
    size_t start = i;
    while (i < visible && !lookup_blank(line[i])) i++;
    words.push_back({start, std::string(line + start, line + i), i == visible && !nul_inside});
  }
  return words;
}

void check_lookups(const uint8_t* line, size_t visible, bool nul_inside, const std::string& option,
                   int size, boot_parameter_block& block) {
  std::vector<word> words = words_of(line, visible, nul_inside);
  int expected_value = -1;
  std::string value;
  int expected_position = 0;
  for (const word& w : words) {
    if (!option.empty() && w.text.size() > option.size() && w.text.compare(0, option.size(), option) == 0 &&
        w.text[option.size()] == '=') {
      value = w.text.substr(option.size() + 1);
      expected_value = static_cast<int>(value.size());
    }
    if (!expected_position && !option.empty() && w.text == option && !w.reaches_window_end)
      expected_position = static_cast<int>(w.start) + 1;
  }
  uint64_t address = reinterpret_cast<uint64_t>(line);
  block.header_copy.command_line_low = static_cast<uint32_t>(address);
  block.command_line_high = static_cast<uint32_t>(address >> 32);
  active_boot_block = &block;
  REQUIRE(cmdline_from_boot_block() == address);

  // (A window without a NUL is read whole: once is enough there.)
  for (bool through_block : {false, true}) {
    if (through_block && !nul_inside) break;
    exact_block buffer(static_cast<size_t>(size));
    std::memset(buffer.data(), 0x5a, buffer.size());
    char* out = reinterpret_cast<char*>(buffer.data());
    int got = through_block ? cmdline_option_value(option.c_str(), out, size)
                            : cmdline_value_scan(address, option.c_str(), out, size);
    REQUIRE(got == expected_value);
    if (size > 0) {
      size_t kept = expected_value < 0 ? 0 : std::min<size_t>(value.size(), static_cast<size_t>(size) - 1);
      REQUIRE(std::memcmp(out, value.data(), kept) == 0 && out[kept] == 0);
    }
    REQUIRE((through_block ? cmdline_option_position(option.c_str()) : cmdline_word_scan(address, option.c_str())) ==
            expected_position);
  }

  // No command line: both say so and the buffer stays as it was.
  block.header_copy.command_line_low = 0;
  block.command_line_high = 0;
  char untouched[4] = {'a', 'b', 'c', 'd'};
  REQUIRE(cmdline_option_value(option.c_str(), untouched, 4) == -1);
  REQUIRE(std::memcmp(untouched, "abcd", 4) == 0);
  REQUIRE(cmdline_option_position(option.c_str()) == -1);
  REQUIRE(cmdline_word_scan(0, option.c_str()) == -1);
  active_boot_block = nullptr;
}

// Every parameter the tokenizer takes stays inside the copy, and the walk
// always moves on.
void check_tokenizer(const std::vector<uint8_t>& text) {
  exact_block copy(text.size() + 1, text.data(), text.size());
  char* start = reinterpret_cast<char*>(copy.data());
  char* end = start + text.size();  // the NUL
  char* p = first_non_blank(start);
  REQUIRE(p >= start && p <= end && !is_tokenizer_blank(*p));
  while (*p != 0) {
    char* name;
    char* value;
    char* next = take_name_value_pair(p, &name, &value);
    REQUIRE(next > p && next <= end);
    REQUIRE(name == p || (name == p + 1 && *p == '"'));
    REQUIRE(name + std::strlen(name) < next || *next == 0);
    if (value) REQUIRE(value > name && value <= end && value + std::strlen(value) <= end);
    REQUIRE(!is_tokenizer_blank(*next));
    p = next;
  }
}

uint64_t reference_size(const char* s, size_t* end) {
  reference_number n = reference_parse(s, 0);
  unsigned shift = 0;
  switch (s[n.end]) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    case 'T': case 't': shift = 40; break;
    case 'P': case 'p': shift = 50; break;
    case 'E': case 'e': shift = 60; break;
    default: break;
  }
  *end = n.end + (shift ? 1 : 0);
  return n.value << shift;
}

void check_values(const std::vector<uint8_t>& text, const std::string& word_text) {
  exact_block copy(text.size() + 1, text.data(), text.size());
  const char* s = reinterpret_cast<const char*>(copy.data());

  size_t end_index;
  uint64_t size = reference_size(s, &end_index);
  const char* end;
  REQUIRE(parse_size_suffix(s, &end) == size);
  REQUIRE(end == s + end_index);
  REQUIRE(parse_size_suffix(s, nullptr) == size);

  // Items of a comma-separated list; a comma at the very end opens none.
  std::string list(s);
  bool listed = false;
  for (size_t at = 0; at < list.size();) {
    size_t comma = list.find(',', at);
    std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    listed |= item == word_text;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  // Callers look up fixed words, never empty and without commas.
  if (!word_text.empty() && word_text.find(',') == std::string::npos) {
    exact_block word_copy(word_text.size() + 1, word_text.data(), word_text.size());
    REQUIRE(list_contains(s, reinterpret_cast<const char*>(word_copy.data())) == listed);
  }

  // Counting the integers and storing them, with a slot to spare, agree.
  // (An int holds the count: only numbers of at most five characters keep
  // every count of a 4 KiB text within it.)
  int counted = 0;
  const char* counted_end = parse_int_list(s, 0, &counted);
  REQUIRE(counted_end >= s && counted_end <= s + text.size());
  REQUIRE(parse_int_list(s, 0, nullptr) == counted_end);
  size_t run = 0, longest = 0;
  for (const char* c = s; *c; c++) longest = std::max(longest, run = std::isalnum(static_cast<uint8_t>(*c)) ? run + 1 : 0);
  if (longest > 5) return;
  REQUIRE(counted >= 0);
  if (counted <= 1000) {
    size_t slots = static_cast<size_t>(counted) + 2;
    exact_block ints(slots * sizeof(int));
    const char* stored_end = parse_int_list(s, static_cast<int>(slots), reinterpret_cast<int*>(ints.data()));
    REQUIRE(reinterpret_cast<int*>(ints.data())[0] == counted);
    REQUIRE(stored_end == counted_end);
  }
  // Fewer slots than items: only they are written.
  exact_block few(3 * sizeof(int));
  parse_int_list(s, 3, reinterpret_cast<int*>(few.data()));
  REQUIRE(reinterpret_cast<int*>(few.data())[0] == std::min(counted, 2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_reader in(data, size);
  unsigned offset = in.u8() & 15;
  uint8_t option_choice = in.u8();
  int value_size = in.u8() % 24;
  uint8_t shape = in.u8();
  std::string option;
  if (option_choice < 0xc0) {
    option = known_options[option_choice % std::size(known_options)];
  } else {
    for (uint8_t b : in.bytes(option_choice & 15))
      if (b) option.push_back(static_cast<char>(b));
  }
  std::vector<uint8_t> text = in.rest();
  if (text.size() > window_bytes - offset) text.resize(window_bytes - offset);

  // The window's block: the line at its start, then a NUL; or, with no NUL,
  // the line, blanks, and the line again ending at the window's end.
  auto* base = static_cast<uint8_t*>(std::aligned_alloc(16, window_bytes));
  uint8_t* line = base + offset;
  size_t room = window_bytes - offset;
  if (!text.empty()) std::memcpy(line, text.data(), text.size());
  bool nul_inside = (shape & 7) != 7 || text.empty();
  size_t visible;
  if (nul_inside) {
    if (text.size() < room) {
      line[text.size()] = 0;
    } else {
      text.pop_back();
      line[text.size()] = 0;
    }
    visible = std::strlen(reinterpret_cast<char*>(line));
  } else {
    for (uint8_t& b : text)
      if (b == 0) b = 'x';
    std::memset(line, ' ', room);
    std::memcpy(line, text.data(), text.size());
    size_t tail = std::min(text.size(), room - text.size());
    std::memcpy(line + room - tail, text.data() + text.size() - tail, tail);
    visible = room;
  }
  auto* block = static_cast<boot_parameter_block*>(std::calloc(1, sizeof(boot_parameter_block)));
  check_lookups(line, visible, nul_inside, option, value_size, *block);
  std::free(block);
  std::free(base);

  std::vector<uint8_t> short_text(text.begin(), text.begin() + static_cast<ptrdiff_t>(std::min<size_t>(text.size(), 4096)));
  check_tokenizer(short_text);
  std::string word_text = option;
  check_values(short_text, word_text);
  return 0;
}
