// The test loader's way into the real-mode setup program (entry=16): a
// 16-bit stub (real_mode_stub.S) copied below 1 MiB, which leaves protected
// mode, prepares the gate and the BIOS as the options ask and jumps to the
// setup program. Its first bytes are this plan, which the loader fills.
#pragma once

#define REAL_MODE_STUB_BASE 0x8000     // linear; the stub runs at segment 0x0800
#define REAL_MODE_STUB_SEGMENT 0x0800
#define REAL_MODE_STUB_STACK_TOP 0x1000  // offset in the stub's segment
#define REAL_MODE_PLAN_SETUP_SEGMENT 0x00
#define REAL_MODE_PLAN_STACK_SEGMENT 0x02
#define REAL_MODE_PLAN_STACK_POINTER 0x04
#define REAL_MODE_PLAN_A20 0x06
#define REAL_MODE_PLAN_BIOS_REFUSES_A20 0x07
#define REAL_MODE_PLAN_OLD_INT15 0x08
#define REAL_MODE_PLAN_ENTRY 0x0c
#define REAL_MODE_PLAN_SIZE 0x10       // the stub's code follows
// Loader GDT selectors of the way down: 16-bit code based at the stub, and
// 16-bit flat data, whose limits real mode keeps.
#define SELECTOR_CODE16 0x20
#define SELECTOR_DATA16 0x28

#ifndef __ASSEMBLER__

#include "image/record_layout.h"

// How the stub leaves address line 20 before the jump.
enum : uint8_t { a20_left_open = 0, a20_closed_port_92 = 1, a20_closed_keyboard_controller = 2 };

struct __attribute__((packed)) real_mode_plan {
  uint16_t setup_segment;
  uint16_t stack_segment;     // SS and SP at the jump
  uint16_t stack_pointer;
  uint8_t a20;
  uint8_t bios_refuses_a20;   // its INT 15h hook answers AX=2401h with carry set
  uint32_t old_int15;         // the BIOS's vector, kept by the stub
  uint16_t entry_offset;      // far pointer of the jump: 0x200 in the setup segment
  uint16_t entry_segment;
};

RECORD_FIELD_AT(real_mode_plan, setup_segment, REAL_MODE_PLAN_SETUP_SEGMENT);
RECORD_FIELD_AT(real_mode_plan, stack_segment, REAL_MODE_PLAN_STACK_SEGMENT);
RECORD_FIELD_AT(real_mode_plan, stack_pointer, REAL_MODE_PLAN_STACK_POINTER);
RECORD_FIELD_AT(real_mode_plan, a20, REAL_MODE_PLAN_A20);
RECORD_FIELD_AT(real_mode_plan, bios_refuses_a20, REAL_MODE_PLAN_BIOS_REFUSES_A20);
RECORD_FIELD_AT(real_mode_plan, old_int15, REAL_MODE_PLAN_OLD_INT15);
RECORD_FIELD_AT(real_mode_plan, entry_offset, REAL_MODE_PLAN_ENTRY);
RECORD_SIZE_IS(real_mode_plan, REAL_MODE_PLAN_SIZE);

extern "C" const uint8_t real_mode_stub[], real_mode_stub_end[], real_mode_stub_pre_switch_hook[];
// Loads the loader's GDT and goes down to the copied stub; never returns.
extern "C" [[noreturn]] void loader_real_mode_jump();

#endif
