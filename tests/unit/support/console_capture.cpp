#include "console_capture.h"

#include "decompressor/console.h"

std::vector<std::string>& captured_warnings() {
  static std::vector<std::string> warnings;
  return warnings;
}

extern "C" void print_warning(const char* message) { captured_warnings().emplace_back(message); }

extern "C" [[noreturn]] void fatal_halt(const char* message) { throw fatal_stop{message}; }
