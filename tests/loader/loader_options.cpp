/*
 * Turns a text of key=value words into a filled loader_options record, reading the caller's text
 * in place without copying it. parse_loader_options sets the defaults, cuts the text at white
 * space and hands option words to apply_option, which settles the loader-wide keys and passes a
 * key it does not know to apply_setup_option. Failures travel up as constant texts, with nullptr
 * for success, so the first problem ends the parse. Rules that join two options are checked after
 * the last word, which leaves the order of the words free.
 */
#include "tests/loader/loader_options.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Compares the word [word, word + length) with `name`.
bool word_is(const char* word, uint32_t length, const char* name) {
  // Both ends must be reached together. Against "heap", the word "hea" stops at i = 3 with name[3]
  // == 'p', and "heaps" stops at the name's NUL with i = 4 below length 5, so neither matches.
  uint32_t i = 0;
  for (; i < length && name[i] != '\0'; ++i) {
    if (word[i] != name[i]) return false;
  }
  return i == length && name[i] == '\0';
}

// The index of the choice the value names, -1 for none.
template <unsigned count>
int pick_of(const char* value, uint32_t length, const char* const (&choices)[count]) {
  for (unsigned i = 0; i < count; ++i) {
    if (word_is(value, length, choices[i])) return static_cast<int>(i);
  }
  return -1;
}

int pick(const char* value, uint32_t length, const char* first, const char* second) {
  const char* const choices[] = {first, second};
  return pick_of(value, length, choices);
}

// Takes decimal, or hexadecimal after 0x, and writes *value only on success. An empty text fails;
// a bare "0x" is too short for the prefix test, is read as decimal and fails at the 'x'.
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
    // Past this check result is at most 2^59 - 1, so even result * 16 + 15 stays at 2^63 - 1.
    // Hexadecimal values from 2^63 up are therefore refused too.
    if (result >> 59) return false;  // the next digit could overflow
    result = result * base + digit;
  }
  *value = result;
  return true;
}

// Each field is assigned only after its value has been accepted, and a repeated key overwrites the
// earlier setting.
const char* apply_setup_option(const char* word, uint32_t equals, const char* value, uint32_t value_length,
                               setup_entry_options* setup) {
  if (word_is(word, equals, "stack")) {
    int choice = pick(value, value_length, "same", "other");
    if (choice < 0) return "stack= takes same or other";
    setup->other_stack_segment = choice == 1;
  } else if (word_is(word, equals, "heap")) {
    int choice = pick(value, value_length, "off", "on");
    if (choice < 0) return "heap= takes off or on";
    setup->heap = choice == 1;
  } else if (word_is(word, equals, "cmdline")) {
    const char* const choices[] = {"low", "high", "none", "old-low", "old-high", "old-ignored"};
    int choice = pick_of(value, value_length, choices);
    if (choice < 0) return "cmdline= takes low, high, none, old-low, old-high or old-ignored";
    // The index is cast straight to the enum, so the list must keep the order of
    // setup_command_line: "old-low" is index 3, old_low.
    setup->command_line = static_cast<setup_command_line>(choice);
  } else if (word_is(word, equals, "hook")) {
    int choice = pick(value, value_length, "off", "on");
    if (choice < 0) return "hook= takes off or on";
    setup->pre_switch_hook = choice == 1;
  } else if (word_is(word, equals, "sectors")) {
    uint64_t sectors = 0;
    // Zero is refused because setup->sectors == 0 already means that all the header's sectors are
    // loaded.
    if (!parse_number(value, value_length, &sectors) || sectors == 0 || sectors > 0x7f) {
      return "sectors= takes 1 to 127";
    }
    setup->sectors = static_cast<uint32_t>(sectors);
  } else if (word_is(word, equals, "a20")) {
    const char* const choices[] = {"open", "closed-92", "closed-kbc"};
    int choice = pick_of(value, value_length, choices);
    if (choice < 0) return "a20= takes open, closed-92 or closed-kbc";
    // Same order as setup_a20: "closed-kbc" is index 2, closed_keyboard_controller.
    setup->a20 = static_cast<setup_a20>(choice);
  } else if (word_is(word, equals, "bios-a20")) {
    int choice = pick(value, value_length, "pass", "refuse");
    if (choice < 0) return "bios-a20= takes pass or refuse";
    setup->bios_refuses_a20 = choice == 1;
  } else {
    return "unknown option";
  }
  return nullptr;
}

const char* apply_option(const char* word, uint32_t length, loader_options* options) {
  uint32_t equals = 0;
  while (equals < length && word[equals] != '=') ++equals;
  if (equals == length) return "an option word needs '='";
  // The split is at the first '=', so later ones belong to the value. An empty value is legal here
  // and is refused by the number or choice check of its key.
  const char* value = word + equals + 1;
  uint32_t value_length = length - equals - 1;
  if (word_is(word, equals, "entry")) {
    const char* const choices[] = {"32", "64", "16"};
    int choice = pick_of(value, value_length, choices);
    if (choice < 0) return "entry= takes 32, 64 or 16";
    // The order follows entry_kind, not the size: "16" is index 2, entry_16.
    options->entry = static_cast<entry_kind>(choice);
  } else if (word_is(word, equals, "head")) {
    if (!parse_number(value, value_length, &options->head)) return "head= takes a number";
  } else if (word_is(word, equals, "block")) {
    int choice = pick(value, value_length, "filled", "copied");
    if (choice < 0) return "block= takes filled or copied";
    options->block = choice == 0 ? block_kind::filled : block_kind::copied_first_sector;
  } else if (word_is(word, equals, "paging")) {
    uint64_t levels = 0;
    // The check runs on the 64-bit number, before the narrowing: 260 cast to uint8_t would pass
    // for 4.
    if (!parse_number(value, value_length, &levels) || (levels != 4 && levels != 5)) {
      return "paging= takes 4 or 5";
    }
    options->paging_levels = static_cast<uint8_t>(levels);
  } else if (word_is(word, equals, "node")) {
    int choice = pick(value, value_length, "none", "high");
    if (choice < 0 && word_is(value, value_length, "loop")) choice = 2;
    if (choice < 0) return "node= takes none, high or loop";
    // Both flags are written each time, so they are never set together and the last node= wins.
    options->node_above_4g = choice == 1;
    options->node_loop = choice == 2;
  } else {
    return apply_setup_option(word, equals, value, value_length, &options->setup);
  }
  return nullptr;
}

}  // namespace

const char* parse_loader_options(const char* text, loader_options* options) {
  *options = loader_options{entry_kind::entry_32, 0x100000, block_kind::filled, 4, false, false, "", 0, {}};
  // The empty braces above leave the other setup fields zero: shared stack, low command line, all
  // sectors, A20 open.
  options->setup.heap = true;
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
      // The text is not cut, only measured, so trailing white space still follows the command line
      // in memory and the byte count must be used. "-- a b  " gives 3 bytes.
      options->image_command_line_bytes = static_cast<uint32_t>(end - cursor);
      break;
    }
    bool has_equals = false;
    for (uint32_t i = 0; i < length; ++i) has_equals |= word[i] == '=';
    // Only the first word may lack '='; a later one reaches apply_option and is reported.
    if (first && !has_equals) {
      first = false;
      continue;
    }
    first = false;
    if (const char* problem = apply_option(word, length, options)) return problem;
  }
  // Waiting until here lets paging=5 stand before entry=64.
  if (options->entry != entry_kind::entry_64 && options->paging_levels == 5) {
    return "paging=5 needs entry=64";
  }
  const setup_entry_options& setup = options->setup;
  // old_ignored is left out because it also sets the newer pointer. As the heap is on by default,
  // cmdline=old-low needs an explicit heap=off.
  bool old_protocol = setup.command_line == setup_command_line::old_low ||
                      setup.command_line == setup_command_line::old_high;
  if (old_protocol && setup.heap) return "the old command-line protocol needs heap=off";
  return nullptr;
}
