#include "decompressor/console.h"

#include "decompressor/machine.h"

// The serial and text-screen console arrives with the boot-protocol entries;
// until then nothing runs that could print.
extern "C" void print_warning(const char*) {}

extern "C" [[noreturn]] void fatal_halt(const char* message) {
  print_warning(message);
  machine_halt_forever();
}
