// What one #VC emulation carries besides the interrupted registers.
#pragma once

#include <stdint.h>

#include "coco/insn_decoder.h"

struct trap_frame;

struct vc_context {
  trap_frame* frame;
  decoded_instruction_record instruction;
  // An exception the hypervisor asks the guest to take.
  uint64_t fault_vector;
  uint64_t fault_error_code;
  uint64_t fault_address;
};
