// The console the image's unpack objects reach, for host programs that run
// them: those objects have no unwind tables, so a fatal stop cannot become
// an exception; it prints its message and aborts.
#include <cstdio>
#include <cstdlib>

#include "lib/diagnostics.h"

extern "C" void print_warning(const char* message) { std::fprintf(stderr, "warning: %s\n", message); }

extern "C" [[noreturn]] void fatal_halt(const char* message) {
  std::fprintf(stderr, "fatal stop: %s\n", message);
  std::abort();
}
