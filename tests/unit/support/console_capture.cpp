/*
 * Collects warnings in one list shared by the whole program and turns both kinds of fatal stop
 * into a thrown fatal_stop, so the caller never resumes; the list keeps growing until someone
 * clears it.
 */
#include "console_capture.h"

#include <cstdarg>
#include <cstdio>

#include "decompressor/console.h"

std::vector<std::string>& captured_warnings() {
  static std::vector<std::string> warnings;
  return warnings;
}

extern "C" void print_warning(const char* message) { captured_warnings().emplace_back(message); }

extern "C" [[noreturn]] void fatal_halt(const char* message) { throw fatal_stop{message}; }

// The message as the console would print it: formatted, a final newline dropped.
extern "C" [[noreturn]] void fatal_printf(const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  // Longer messages are cut to 1023 characters.
  std::vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  std::string message = text;
  if (!message.empty() && message.back() == '\n') message.pop_back();
  throw fatal_stop{message};
}
