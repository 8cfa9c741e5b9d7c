// The test loader's real-mode road (entry=16): the setup sectors in their
// segment with the loader fields filled in, the command line where the
// options put it, then the jump through the real-mode stub.
#pragma once

#include "tests/loader/loader_options.h"

// Fixed places, so that a boot test can tell where the setup program's
// stack must be: the setup segment, the heap end a loader announces and
// the stack top a loader that shares the segment gives.
constexpr uint16_t fixture_setup_segment = 0x1000;
constexpr uint16_t fixture_workspace_top = 0xde00;
constexpr uint16_t fixture_shared_stack_top = 0xe000;

struct setup_entry_inputs {
  const uint8_t* image;
  uint32_t image_bytes;
  uint32_t head;               // where the protected-mode part was put
  const char* command_line;    // NUL-terminated, somewhere above 1 MiB
  uint32_t initrd_address;     // 0 for none
  uint32_t initrd_size;
};

// Returns the problem, or enters the setup program.
const char* enter_setup_program(const setup_entry_inputs& inputs, const setup_entry_options& options);
