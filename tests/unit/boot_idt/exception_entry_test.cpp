// The exception entry stubs themselves, entered as the processor enters them
// and left through their own IRET: the frame the handler sees, the handler's
// view of the machine, and what the interrupted code gets back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "decompressor/boot_idt.h"

extern "C" {
void deliver_exception(void (*stub)(), uint64_t error_code, int push_error_code, uint64_t* registers, uint64_t rip);
void exception_resume_point();
void exception_two_byte_instruction();
extern uint64_t handler_entry_rsp, handler_entry_rflags;
extern uint32_t handler_called;
}

namespace {

constexpr uint32_t general_registers = 15;
constexpr uint32_t resume_rsp = 15, resume_rflags = 16;
constexpr uint64_t direction_flag = 0x400;

struct observation {
  trap_frame frame;
  const trap_frame* frame_address;
  uint64_t error_code;
  std::function<void(trap_frame&)> edit;
};
observation observed;

}  // namespace

extern "C" void observe_trap(trap_frame* frame, uint64_t error_code) {
  std::memcpy(&observed.frame, frame, sizeof(*frame));
  observed.frame_address = frame;
  observed.error_code = error_code;
  if (observed.edit) observed.edit(*frame);
}

namespace {

uint64_t address_of(void (*f)()) { return reinterpret_cast<uint64_t>(f); }

uint64_t current_cs() {
  uint16_t cs;
  asm("movw %%cs, %0" : "=r"(cs));
  return cs;
}

// A value per register that no other register or frame word holds.
uint64_t pattern(uint32_t i) { return 0x5a5a000000000000ull | (uint64_t{i + 1} << 32) | (0x1000 + i); }

struct stub_case {
  const char* name;
  void (*stub)();
  bool processor_pushes_error_code;
  uint64_t error_code;  // what the handler must see
  uint32_t handler;     // 1 page fault, 2 NMI, 3 early #VC, 4 GHCB #VC
  bool steps_over_instruction;
};

class exception_entry : public testing::TestWithParam<stub_case> {};

TEST_P(exception_entry, hands_the_handler_a_full_frame_and_resumes_from_it) {
  const stub_case& c = GetParam();
  uint64_t registers[17];
  for (uint32_t i = 0; i < general_registers; i++) registers[i] = pattern(i);
  uint64_t rip = address_of(c.steps_over_instruction ? exception_two_byte_instruction : exception_resume_point);

  // The handler writes the registers a #VC handler emulates into, and moves
  // past the faulting instruction where the case says so.
  observed = {};
  observed.edit = [&](trap_frame& frame) {
    frame.rax = 0xaaaa;
    frame.rbx = 0xbbbb;
    frame.rcx = 0xcccc;
    frame.rdx = 0xdddd;
    if (c.steps_over_instruction) frame.rip += 2;
  };
  handler_called = 0;
  deliver_exception(c.stub, c.error_code, c.processor_pushes_error_code, registers, rip);

  ASSERT_EQ(handler_called, c.handler);
  const trap_frame& f = observed.frame;
  uint64_t words[sizeof(trap_frame) / 8];
  std::memcpy(words, &f, sizeof(words));
  for (uint32_t i = 0; i < general_registers; i++) EXPECT_EQ(words[i], pattern(i)) << "frame word " << i;
  EXPECT_EQ(f.error_code, c.error_code);
  EXPECT_EQ(observed.error_code, c.error_code) << "second handler argument";
  EXPECT_EQ(f.rip, rip);
  EXPECT_EQ(f.cs, current_cs());
  EXPECT_TRUE(f.rflags & direction_flag) << "the interrupted flags, as pushed";
  // 21 words ending at the 16-byte boundary below the interrupted stack.
  uint64_t frame_top = f.rsp & ~uint64_t{15};
  EXPECT_EQ(reinterpret_cast<uint64_t>(observed.frame_address), frame_top - sizeof(trap_frame));

  // Compiled handlers run with DF clear and the call alignment of the ABI.
  EXPECT_FALSE(handler_entry_rflags & direction_flag);
  EXPECT_EQ((handler_entry_rsp + 8) % 16, 0u);

  // Back in the interrupted code: the frame's registers, stack and flags.
  for (uint32_t i = 0; i < general_registers; i++) {
    uint64_t expected = pattern(i);
    if (i == 10) expected = 0xaaaa;  // rax
    if (i == 5) expected = 0xbbbb;   // rbx
    if (i == 11) expected = 0xcccc;  // rcx
    if (i == 12) expected = 0xdddd;  // rdx
    EXPECT_EQ(registers[i], expected) << "register word " << i;
  }
  EXPECT_EQ(registers[resume_rsp], f.rsp);
  EXPECT_TRUE(registers[resume_rflags] & direction_flag);
}

INSTANTIATE_TEST_SUITE_P(
    stubs, exception_entry,
    testing::Values(stub_case{"page_fault", page_fault_entry_stub, true, 0x02, 1, false},
                    // The processor pushes no error code for an NMI: the stub's 0 fills the slot.
                    stub_case{"nmi", nmi_entry_stub, false, 0, 2, false},
                    stub_case{"vc_early", vc_entry_stub_early, true, 0x72, 3, true},
                    stub_case{"vc_ghcb", vc_entry_stub_ghcb, true, 0x7b, 4, true}),
    [](const testing::TestParamInfo<stub_case>& info) { return info.param.name; });

}  // namespace
