// Warning output and fatal stops of the decompressor.
#pragma once

extern "C" {
// Prints the message framed by blank lines.
void print_warning(const char* message);
// Prints the message as a warning, then " -- System halted", and halts for ever.
[[noreturn]] void fatal_halt(const char* message);
}
