// Our own GDT and an interrupt table for the 32 exception vectors: a fault
// in the checks is reported as a failure instead of resetting the machine.
// Installed only after the entry state has been recorded.
#pragma once

#include <stdint.h>

void install_exception_handling();

// What the stubs in entry.S leave on the stack.
struct exception_frame {
  uint64_t vector;
  uint64_t error_code;
  uint64_t rip;
  uint64_t cs;
  uint64_t rflags;
  uint64_t rsp;
  uint64_t ss;
};

extern "C" [[noreturn]] void exception_stop(const exception_frame* frame);
