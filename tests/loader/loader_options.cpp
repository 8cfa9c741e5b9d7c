#include "tests/loader/loader_options.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Compares the word [word, word + length) with `name`.
bool word_is(const char* word, uint32_t length, const char* name) {
  uint32_t i = 0;
  for (; i < length && name[i] != '\0'; ++i) {
    if (word[i] != name[i]) return false;
  }
  return i == length && name[i] == '\0';
}

// 0 or 1 for the value that names one of the two choices, -1 for neither.
int pick(const char* value, uint32_t length, const char* first, const char* second) {
  if (word_is(value, length, first)) return 0;
  return word_is(value, length, second) ? 1 : -1;
}

bool parse_number(const char* text, uint32_t length, uint64_t* value) {
  uint64_t result = 0;
  uint32_t i = 0;
  uint32_t base = 10;
  if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i == length) return false;
  for (; i < length; ++i) {
    char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    if (result >> 59) return false;  // the next digit could overflow
    result = result * base + digit;
  }
  *value = result;
  return true;
}

const char* apply_option(const char* word, uint32_t length, loader_options* options) {
  uint32_t equals = 0;
  while (equals < length && word[equals] != '=') ++equals;
  if (equals == length) return "an option word needs '='";
  const char* value = word + equals + 1;
  uint32_t value_length = length - equals - 1;
  if (word_is(word, equals, "entry")) {
    int choice = pick(value, value_length, "32", "64");
    if (choice < 0) return "entry= takes 32 or 64";
    options->entry = choice == 0 ? entry_kind::entry_32 : entry_kind::entry_64;
  } else if (word_is(word, equals, "head")) {
    if (!parse_number(value, value_length, &options->head)) return "head= takes a number";
  } else if (word_is(word, equals, "block")) {
    int choice = pick(value, value_length, "filled", "copied");
    if (choice < 0) return "block= takes filled or copied";
    options->block = choice == 0 ? block_kind::filled : block_kind::copied_first_sector;
  } else if (word_is(word, equals, "paging")) {
    uint64_t levels = 0;
    if (!parse_number(value, value_length, &levels) || (levels != 4 && levels != 5)) {
      return "paging= takes 4 or 5";
    }
    options->paging_levels = static_cast<uint8_t>(levels);
  } else if (word_is(word, equals, "node")) {
    int choice = pick(value, value_length, "none", "high");
    if (choice < 0 && word_is(value, value_length, "loop")) choice = 2;
    if (choice < 0) return "node= takes none, high or loop";
    options->node_above_4g = choice == 1;
    options->node_loop = choice == 2;
  } else {
    return "unknown option";
  }
  return nullptr;
}

}  // namespace

const char* parse_loader_options(const char* text, loader_options* options) {
  *options = loader_options{entry_kind::entry_32, 0x100000, block_kind::filled, 4, false, false, "", 0};
  const char* cursor = text;
  bool first = true;
  while (true) {
    while (is_space(*cursor)) ++cursor;
    if (*cursor == '\0') break;
    const char* word = cursor;
    while (*cursor != '\0' && !is_space(*cursor)) ++cursor;
    uint32_t length = static_cast<uint32_t>(cursor - word);
    if (word_is(word, length, "--")) {
      while (is_space(*cursor)) ++cursor;
      const char* end = cursor;
      while (*end != '\0') ++end;
      while (end > cursor && is_space(end[-1])) --end;
      options->image_command_line = cursor;
      options->image_command_line_bytes = static_cast<uint32_t>(end - cursor);
      break;
    }
    bool has_equals = false;
    for (uint32_t i = 0; i < length; ++i) has_equals |= word[i] == '=';
    if (first && !has_equals) {
      first = false;
      continue;
    }
    first = false;
    if (const char* problem = apply_option(word, length, options)) return problem;
  }
  if (options->entry == entry_kind::entry_32 && options->paging_levels == 5) {
    return "paging=5 needs entry=64";
  }
  return nullptr;
}
