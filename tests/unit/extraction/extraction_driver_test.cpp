// extraction_main on the simulated machine, with the real command-line
// lookups, console and interrupt-table retirement, and stand-ins for the
// placement choice, memory acceptance and the unpacker.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "decompressor/boot_idt.h"
#include "decompressor/console.h"
#include "decompressor/extraction.h"
#include "lib/boot_globals.h"
#include "lib/unpack/bump_heap.h"
#include "lib/unpack/payload_unpack.h"
#include "simulated_machine.h"

// The image's build-time facts, as this test's payload has them.
extern "C" {
extern const uint8_t kernel_payload_start[16] = {};
extern const uint32_t kernel_unpacked_size = 0x36e82b8;
extern const uint64_t kernel_footprint_size = 0x2c30000;
}

namespace {

// The larger of the two sizes above, rounded up to whole 2 MiB blocks: 0x36e82b8 exceeds 0x2c30000
// and rounds up to 0x3800000. Changing either size may change this value too.
constexpr uint64_t image_reservation = 0x3800000;
// A multiple of 2 MiB, so a run that keeps it passes the physical alignment check.
constexpr uint64_t default_output = 0x2000000;
constexpr uint64_t entry_offset = 0x1234;

// What the stand-ins saw, and what they are told to do.
struct placement_call {
  uint64_t input, output, needed, virt;
  // The heap bounds, serial port and RSDP are copied from globals during the call. They show what
  // the driver had prepared by then, not what it left at the end.
  uint64_t heap_start, heap_end;
  uint32_t serial_port;
  uint64_t acpi_root_pointer;
};
struct unpack_call {
  uint64_t output, virt;
  error_callback callback;
  // The machine's count of interrupt-table loads when unpacking began; 0 means the table had not
  // been retired yet.
  int idt_loads;
};
struct driver_world {
  std::optional<placement_call> placement;
  uint64_t chosen_output = 0, chosen_virt = 0;  // 0: keep
  bool bitmap_present = false;
  std::vector<std::pair<uint64_t, uint64_t>> accepted;
  // Written again on each acceptance, so with several ranges it describes the last one.
  bool accepted_before_unpack = false;
  std::optional<unpack_call> unpacked;
};
driver_world world;

// A 16550 at 0x3f8 that is always ready and keeps what it transmits.
struct uart_model {
  // Bit 7 decides whether offsets 0 and 1 reach the divisor or the data and interrupt registers,
  // so the model has to remember it between writes.
  uint8_t line_control = 0;
  uint8_t divisor_low = 0, divisor_high = 0;
  std::string transmitted;
  // Runs parallel to transmitted: entry i is the number of interrupt-table loads made when byte i
  // was sent. This orders printing against the table's retirement.
  std::vector<int> idt_loads_per_byte;
};
uart_model uart;

// The handlers capture nothing and work on the global uart, so assigning a fresh uart_model resets
// the device they serve without attaching it again.
void attach_uart() {
  attach_port_device({0x3f8, 8,
                      [](uint16_t port) -> uint8_t {
                        switch (port - 0x3f8) {
                          case 3: return uart.line_control;
                          // Line status with the transmitter-empty bit set, so code that polls
                          // before each byte goes on at once instead of waiting forever.
                          case 5: return 0x20;
                          default: return 0;
                        }
                      },
                      [](uint16_t port, uint8_t value) {
                        // Sampled before the switch, so a write to line control affects the writes
                        // after it and not itself.
                        bool latch = uart.line_control & 0x80;
                        switch (port - 0x3f8) {
                          case 0:
                            if (latch) {
                              uart.divisor_low = value;
                            } else {
                              // With the latch closed, offset 0 is the transmit register. Divisor
                              // bytes must not land here, or the baud set-up would appear as
                              // printed text.
                              uart.transmitted += static_cast<char>(value);
                              uart.idt_loads_per_byte.push_back(machine().idt_loads);
                            }
                            break;
                          case 1:
                            // With the latch closed this offset is the interrupt-enable register,
                            // which the model ignores.
                            if (latch) uart.divisor_high = value;
                            break;
                          case 3: uart.line_control = value; break;
                        }
                      }});
}

}  // namespace

// Takes its record before it changes anything, so output and virt are the values the driver
// proposed. It dereferences active_boot_block, which SetUp leaves null, so the driver must set
// that pointer before it asks for a placement.
extern "C" void pick_load_addresses(uint64_t input, uint64_t* output, uint64_t needed, uint64_t* virt) {
  world.placement = placement_call{input,
                                   *output,
                                   needed,
                                   *virt,
                                   bump_heap.heap_start,
                                   bump_heap.heap_end,
                                   early_console_state.console_serial_port,
                                   active_boot_block->acpi_root_pointer};
  if (world.chosen_output) *output = world.chosen_output;
  if (world.chosen_virt) *virt = world.chosen_virt;
}

extern "C" bool find_acceptance_bitmap() { return world.bitmap_present; }

extern "C" void accept_unaccepted_range(uint64_t start, uint64_t size) {
  world.accepted.emplace_back(start, size);
  // True while no unpack call is recorded, which is how the order of the two steps is checked.
  world.accepted_before_unpack = !world.unpacked;
}

extern "C" uint64_t unpack_kernel_payload(uint64_t output, uint64_t virt, error_callback callback) {
  // The load count is taken now because the driver goes on to load the empty table after this call
  // returns.
  world.unpacked = unpack_call{output, virt, callback, machine().idt_loads};
  return entry_offset;
}

namespace {

class extraction_driver : public testing::Test {
 protected:
  void SetUp() override {
    reset_simulated_machine();
    world = driver_world{};
    uart = uart_model{};
    attach_uart();
    std::memset(&block, 0, sizeof(block));
    // Null rather than &block, so a test that finds it set knows the driver did it.
    active_boot_block = nullptr;
    early_console_state = {};
    port_io_hooks = {};
    bump_heap = {};
    early_nmi_count = 0;
    decompressor_idt = {};
  }

  void set_command_line(const char* text) {
    // The block holds just an address, so the text must live in a member that outlasts the run.
    // The copy comes first because assigning to the string can move its buffer.
    command_line = text;
    uint64_t address = reinterpret_cast<uint64_t>(command_line.c_str());
    // The address is split over two 32-bit fields: 0x7ffc12345678 gives low 0x12345678 and high
    // 0x7ffc. Without the high half, a text above 4 GiB would not be found.
    block.header_copy.command_line_low = static_cast<uint32_t>(address);
    block.command_line_high = static_cast<uint32_t>(address >> 32);
  }

  // Runs the driver; a fatal stop leaves the text it printed on the UART.
  std::optional<uint64_t> run(uint64_t output = default_output) {
    // The simulated halt is an exception, so a fatal stop unwinds to here and becomes an empty
    // result.
    try {
      return extraction_main(&block, output);
    } catch (const machine_halted&) {
      return std::nullopt;
    }
  }

  boot_parameter_block block;
  std::string command_line;
};

TEST_F(extraction_driver, returns_entry_in_default_place_and_records_block) {
  // Starting with all bits set shows that one flag is cleared and the rest are kept: 0xff becomes
  // 0xfd, which is bit 1 alone.
  block.header_copy.loader_flag_bits = 0xff;
  std::optional<uint64_t> entry = run();
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, default_output + entry_offset);
  EXPECT_EQ(active_boot_block, &block);
  EXPECT_EQ(block.header_copy.loader_flag_bits, 0xfd);
  ASSERT_TRUE(world.unpacked);
  EXPECT_EQ(world.unpacked->output, default_output);
  EXPECT_EQ(world.unpacked->virt, kernel_link_base);
  EXPECT_EQ(world.unpacked->callback, &fatal_halt);
}

TEST_F(extraction_driver, placement_sees_payload_reservation_and_prepared_state) {
  set_command_line("earlyprintk=serial,0x3f8,115200");
  block.acpi_root_pointer = 0xf5a30;
  ASSERT_TRUE(run());
  ASSERT_TRUE(world.placement);
  const placement_call& p = *world.placement;
  EXPECT_EQ(p.input, reinterpret_cast<uint64_t>(kernel_payload_start));
  EXPECT_EQ(p.output, default_output);
  EXPECT_EQ(p.needed, image_reservation);
  EXPECT_EQ(p.virt, kernel_link_base);
  EXPECT_EQ(p.heap_start, reinterpret_cast<uint64_t>(heap_area));
  EXPECT_EQ(p.heap_end, reinterpret_cast<uint64_t>(heap_area) + heap_area_size);
  EXPECT_EQ(p.serial_port, 0x3f8u);
  EXPECT_EQ(p.acpi_root_pointer, 0xf5a30u);
  // The divisor is 115200 divided by the baud rate, here 1. Zero would mean the latch was never
  // written.
  EXPECT_EQ(uart.divisor_low, 1);  // 115200 baud
}

TEST_F(extraction_driver, chosen_place_is_checked_unpacked_into_and_returned) {
  // Both values differ from the defaults and pass the checks: they are multiples of 2 MiB, and
  // 0x5000000 + 0x3800000 = 0x8800000 stays below 1 GiB.
  world.chosen_output = 0x7e00000;
  world.chosen_virt = 0x5000000;
  std::optional<uint64_t> entry = run();
  ASSERT_TRUE(entry);
  ASSERT_TRUE(world.unpacked);
  EXPECT_EQ(world.unpacked->output, 0x7e00000u);
  EXPECT_EQ(world.unpacked->virt, 0x5000000u);
  EXPECT_EQ(*entry, 0x7e00000u + entry_offset);
}

struct encryption_case {
  const char* name;
  const char* command_line;  // null: the block has none
  bool requested;
};

class encryption_request : public extraction_driver, public testing::WithParamInterface<encryption_case> {};

TEST_P(encryption_request, sets_capability_bit) {
  const encryption_case& c = GetParam();
  if (c.command_line) set_command_line(c.command_line);
  // Bit 7 starts clear and the other seven set, so 0xff means the request was added and 0x7f that
  // nothing changed.
  block.header_copy.image_capability_flags = 0x7f;
  ASSERT_TRUE(run());
  EXPECT_EQ(block.header_copy.image_capability_flags, c.requested ? 0xff : 0x7f);
}

// The last of several settings wins, whichever it is, and a value must match as a whole word:
// "onx" does not count as "on".
const encryption_case encryption_cases[] = {
    {"no_command_line", nullptr, false},
    {"neither_word", "quiet", false},
    {"on", "mem_encrypt=on", true},
    {"off_then_on", "mem_encrypt=off mem_encrypt=on", true},
    {"on_then_off", "mem_encrypt=on mem_encrypt=off", false},
    {"only_off", "mem_encrypt=off", false},
    {"on_inside_longer_word", "mem_encrypt=onx", false},
};
INSTANTIATE_TEST_SUITE_P(cases, encryption_request, testing::ValuesIn(encryption_cases),
                         [](const testing::TestParamInfo<encryption_case>& info) { return info.param.name; });

struct console_case {
  const char* name;
  uint8_t text_mode;
  uint32_t crtc_port;
  uint64_t video_memory;
};

class console_set_up : public extraction_driver, public testing::WithParamInterface<console_case> {};

// Nothing is printed in these runs, so the text memory is never touched.
TEST_P(console_set_up, follows_display_record) {
  // Mode 7 is the monochrome text mode, with its controller at 0x3b4 and memory at 0xb0000. Modes
  // 3 and 0 both get the colour pair, 0x3d4 and 0xb8000.
  const console_case& c = GetParam();
  block.display.text_mode_number = c.text_mode;
  block.display.text_columns = 80;
  block.display.text_rows = 25;
  ASSERT_TRUE(run());
  EXPECT_EQ(early_console_state.console_crtc_port, c.crtc_port);
  EXPECT_EQ(early_console_state.console_video_memory, c.video_memory);
  EXPECT_EQ(early_console_state.console_columns, 80u);
  EXPECT_EQ(early_console_state.console_rows, 25u);
  // SetUp empties the hook table, so these pointers can only have been installed during the run.
  EXPECT_EQ(port_io_hooks.input_byte, &port_in_byte);
  EXPECT_EQ(port_io_hooks.output_byte, &port_out_byte);
  EXPECT_EQ(port_io_hooks.output_word, &port_out_word);
}

const console_case console_cases[] = {
    {"monochrome", 7, 0x3b4, 0xb0000},
    {"colour_text", 3, 0x3d4, 0xb8000},
    {"mode_zero", 0, 0x3d4, 0xb8000},
};
INSTANTIATE_TEST_SUITE_P(cases, console_set_up, testing::ValuesIn(console_cases),
                         [](const testing::TestParamInfo<console_case>& info) { return info.param.name; });

struct destination_case {
  const char* name;
  uint64_t output;        // the entries' value
  uint64_t chosen_virt;   // 0: keep kernel_link_base
  const char* fault;      // null: accepted
};

class destination_check : public extraction_driver, public testing::WithParamInterface<destination_case> {};

TEST_P(destination_check, stops_before_unpacking) {
  const destination_case& c = GetParam();
  // The serial console is needed for the fault text to reach the UART model, where it is compared.
  set_command_line("earlyprintk=ttyS0,115200");
  world.chosen_virt = c.chosen_virt;
  std::optional<uint64_t> entry = run(c.output);
  if (!c.fault) {
    EXPECT_TRUE(entry);
    EXPECT_TRUE(world.unpacked);
    return;
  }
  EXPECT_FALSE(entry);
  // The stop must come before the unpacker is called, or it would write to a refused address.
  EXPECT_FALSE(world.unpacked);
  // Compares the whole output, so it also fails if the driver prints anything besides the fault.
  // Each newline arrives as a carriage return and line feed.
  EXPECT_EQ(uart.transmitted, std::string("\r\n\r\n") + c.fault + "\r\n\r\n -- System halted");
}

// The mapping limit is inclusive: 0x40000000 - 0x3800000 = 0x3c800000 ends exactly at 1 GiB and is
// accepted, while one 2 MiB block higher is refused. In the second row both addresses are
// misaligned, and the physical fault is the one reported.
const destination_case destination_cases[] = {
    {"physical_off_2m", 0x2001000, 0, "Destination physical address inappropriately aligned"},
    {"physical_checked_before_virtual", 0x2001000, 0x1001000,
     "Destination physical address inappropriately aligned"},
    {"virtual_off_2m", 0x2000000, 0x1001000, "Destination virtual address inappropriately aligned"},
    {"virtual_end_at_1g", 0x2000000, 0x40000000 - image_reservation, nullptr},
    {"virtual_end_past_1g", 0x2000000, 0x40000000 - image_reservation + 0x200000,
     "Destination virtual address is beyond the kernel mapping area"},
};
INSTANTIATE_TEST_SUITE_P(cases, destination_check, testing::ValuesIn(destination_cases),
                         [](const testing::TestParamInfo<destination_case>& info) { return info.param.name; });

TEST_F(extraction_driver, accepts_the_chosen_reservation_only_with_a_table) {
  world.chosen_output = 0x6000000;
  ASSERT_TRUE(run());
  EXPECT_TRUE(world.accepted.empty());

  // GoogleTest calls SetUp once per test, so the second run resets by hand; otherwise it would
  // start from the first run's record and globals.
  SetUp();
  world.chosen_output = 0x6000000;
  world.bitmap_present = true;
  ASSERT_TRUE(run());
  ASSERT_EQ(world.accepted.size(), 1u);
  // The start is the chosen 0x6000000 and not the default 0x2000000, so acceptance must follow
  // placement. The size is the full reservation rather than the payload's own size.
  EXPECT_EQ(world.accepted[0], std::make_pair(uint64_t{0x6000000}, image_reservation));
  EXPECT_TRUE(world.accepted_before_unpack);
}

TEST_F(extraction_driver, retires_table_after_unpacking_and_reports_nmis_first) {
  set_command_line("earlyprintk=serial");
  // Set after SetUp, which zeroes it, to stand for NMIs counted before the driver ran.
  early_nmi_count = 3;
  ASSERT_TRUE(run());
  ASSERT_TRUE(world.unpacked);
  EXPECT_EQ(world.unpacked->idt_loads, 0);
  EXPECT_EQ(machine().idt_loads, 1);
  // Limit and base 0 describe an empty table, so the handlers used during unpacking can no longer
  // be reached through it.
  EXPECT_EQ(machine().idt.limit, 0);
  EXPECT_EQ(machine().idt.base, 0u);
  EXPECT_EQ(uart.transmitted, "Spurious early NMIs ignored: 3\r\n");
  // Every byte of the report must precede the one table load. The text check above ensures that
  // this loop has bytes to visit.
  for (int loads : uart.idt_loads_per_byte) EXPECT_EQ(loads, 0);
}

TEST_F(extraction_driver, prints_nothing_of_its_own) {
  // Names a console so that silence means something: without one, the UART would stay empty even
  // if the driver printed.
  set_command_line("earlyprintk=serial");
  ASSERT_TRUE(run());
  EXPECT_EQ(uart.transmitted, "");
}

struct fault_case {
  const char* name;
  uint64_t output, virt, needed, heap;
  const char* fault;
};

class destination_fault_table : public testing::TestWithParam<fault_case> {};

// Calls the check directly with a chosen heap address, which the runs through the driver cannot
// vary.
TEST_P(destination_fault_table, names_first_failed_check) {
  const fault_case& c = GetParam();
  const char* fault = destination_fault(c.output, c.virt, c.needed, c.heap);
  if (!c.fault) {
    // The streamed text is evaluated only if the comparison fails, and then fault is not null.
    EXPECT_EQ(fault, nullptr) << fault;
  } else {
    ASSERT_NE(fault, nullptr);
    EXPECT_STREQ(fault, c.fault);
  }
}

// 64 TiB, and exclusive: a heap one byte below passes, and one at the limit is refused.
constexpr uint64_t heap_limit = uint64_t{1} << 46;
// Rows with two faults fix the order: physical alignment, then heap, then mapping area. The area's
// end is inclusive: 0x1000000 + 0x3f000000 = 0x40000000 passes, while 0x3f200000 ends at
// 0x40200000 and fails.
const fault_case fault_cases[] = {
    {"usable", 0x1000000, 0x1000000, image_reservation, 0x4000000, nullptr},
    {"heap_just_below_limit", 0x1000000, 0x1000000, image_reservation, heap_limit - 1, nullptr},
    {"heap_at_limit", 0x1000000, 0x1000000, image_reservation, heap_limit, "Destination address too large"},
    {"alignment_before_heap", 0x1100000, 0x1000000, image_reservation, heap_limit,
     "Destination physical address inappropriately aligned"},
    {"heap_before_mapping_area", 0x1000000, 0x3f000000, image_reservation, heap_limit,
     "Destination address too large"},
    {"reservation_fills_area", 0x1000000, 0x1000000, 0x3f000000, 0x4000000, nullptr},
    {"reservation_one_block_over", 0x1000000, 0x1000000, 0x3f200000, 0x4000000,
     "Destination virtual address is beyond the kernel mapping area"},
};
INSTANTIATE_TEST_SUITE_P(cases, destination_fault_table, testing::ValuesIn(fault_cases),
                         [](const testing::TestParamInfo<fault_case>& info) { return info.param.name; });

TEST(kernel_reservation, larger_size_in_whole_blocks) {
  EXPECT_EQ(kernel_reservation_size(0x36e82b8, 0x2c30000), 0x3800000u);  // the image's sizes
  // Here the second size is larger and rounds up to 0x2e00000. In the next line a size already on
  // a block boundary gains no extra block.
  EXPECT_EQ(kernel_reservation_size(0x100000, 0x2c30000), 0x2e00000u);
  EXPECT_EQ(kernel_reservation_size(0x400000, 0x400000), 0x400000u);
}

}  // namespace
