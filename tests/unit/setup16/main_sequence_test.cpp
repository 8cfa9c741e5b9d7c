// The main sequence end to end on a quiet simulated PC (a BIOS that
// answers nothing, an acceptable processor, address line 20 open).
#include <gtest/gtest.h>
#include <string.h>

#include "simulated_pc.h"

namespace {

constexpr uint32_t segment_base = simulated_pc::setup_segment * 16u;

// Call this after constructing the simulated_pc, whose constructor clears loader_header, and
// before a test sets header fields of its own. The leaves describe family 6 with long mode and
// leave the vendor zero, so no vendor's work-around applies.
void acceptable_processor(simulated_pc& pc) {
  pc.cpuid_leaves[0] = {1, 0, 0, 0};
  pc.cpuid_leaves[1] = {0x600, 0, 0, 0x07008161};
  pc.cpuid_leaves[0x80000000] = {0x80000001, 0, 0, 0};
  pc.cpuid_leaves[0x80000001] = {0, 0, 0, 1u << 29};
  loader_header.video_mode_request = 0xffff;
  loader_header.old_protocol_boundary = 0x8000;
  loader_header.protected_mode_entry = 0x100000;
}

// The simulated jump to protected mode throws its entry and block addresses, which ends
// rm_setup_main as the real jump would. A halt throws a different type that is not caught here, so
// it fails the test too.
entered_protected_mode run_main_sequence() {
  try {
    rm_setup_main();
  } catch (const entered_protected_mode& e) {
    return e;
  }
  ADD_FAILURE() << "the main sequence did not reach the switch";
  return {};
}

TEST(main_sequence, old_command_line_protocol) {
  const struct {
    const char* name;
    uint16_t magic, offset;
    uint32_t command_line_low, expected;
  } cases[] = {
      {"offset at the boundary: segment 0x9000", 0xa33f, 0x8000, 0, 0x98000},
      {"offset below it: the setup segment", 0xa33f, 0x7fff, 0, segment_base + 0x7fff},
      {"no magic", 0x1234, 0x8000, 0, 0},
      {"a loader's own command line wins", 0xa33f, 0x8000, 0x20000, 0x20000},
  };
  for (const auto& c : cases) {
    simulated_pc pc;
    acceptable_processor(pc);
    // The old protocol leaves its magic and offset at 0x20 and 0x22 of the setup segment. An
    // offset of 0x8000 reaches the boundary and gives 0x90000 + 0x8000 = 0x98000; 0x7fff stays
    // relative to the setup segment.
    memcpy(&pc.memory[segment_base + 0x20], &c.magic, 2);
    memcpy(&pc.memory[segment_base + 0x22], &c.offset, 2);
    loader_header.command_line_low = c.command_line_low;
    entered_protected_mode e = run_main_sequence();
    EXPECT_EQ(setup_block.header_copy.command_line_low, c.expected) << c.name;
    // rm_near_offset gives an object the same offset until the next simulated_pc is constructed,
    // so asking again after the run yields the one the program used.
    EXPECT_EQ(e.block, segment_base + rm_near_offset(&setup_block)) << c.name;
    EXPECT_EQ(e.entry, 0x100000u) << c.name;
  }
}

TEST(main_sequence, heap_end_from_the_workspace_or_the_stack_or_none) {
  const struct {
    const char* name;
    uint8_t flags;
    uint16_t workspace_top;
    uint32_t stack_pointer;
    uint32_t heap_end;  // setup-segment offset
    bool warning;
  } cases[] = {
      {"no bit 7: no heap", 0x01, 0x9e00, 0xa000, simulated_pc::working_end_offset, true},
      {"workspace below the stack's reserve", 0x81, 0x7000, 0xa000, 0x7200, false},
      {"stack's reserve below the workspace", 0x81, 0x9e00, 0xa000, 0x9c00, false},
  };
  for (const auto& c : cases) {
    simulated_pc pc;
    acceptable_processor(pc);
    loader_header.loader_flag_bits = c.flags;
    loader_header.setup_workspace_top = c.workspace_top;
    pc.stack_pointer = c.stack_pointer;
    run_main_sequence();
    // The end is the lower of workspace top + 0x200 and stack pointer - 0x400. With 0x7000 that is
    // 0x7200 against 0x9c00; with 0x9e00 it is 0xa000 against 0x9c00. Without bit 7 the end equals
    // the heap's start.
    EXPECT_EQ(rm_near_offset(setup_heap_end), c.heap_end) << c.name;
    EXPECT_EQ(pc.screen.find("WARNING: Ancient bootloader, some functionality may be limited!\r\n") !=
                  std::string::npos,
              c.warning)
        << c.name;
  }
}

TEST(main_sequence, header_copied_and_debug_announced_also_without_a_command_line) {
  for (bool with_line : {false, true}) {
    simulated_pc pc;
    acceptable_processor(pc);
    loader_header.loader_id = 0x72;
    if (with_line) {
      memcpy(&pc.memory[0x20000], "quiet", 6);
      loader_header.command_line_low = 0x20000;
    }
    run_main_sequence();
    // Only the first nine bytes are compared as a block; loader_id gets its own check.
    EXPECT_EQ(memcmp(&setup_block.header_copy, &loader_header, 0x1fa - 0x1f1), 0);
    EXPECT_EQ(setup_block.header_copy.loader_id, 0x72);
    EXPECT_EQ(pc.screen.find("early console in setup code\r\n") != std::string::npos, !with_line);
  }
}

}  // namespace
