// The test loader: started by QEMU's multiboot support with bootimage as
// its first module, it places the protected-mode part at the address the
// options ask for, fills a boot parameter block and enters boot_entry_32 or
// boot_entry_64 (README.md). Its own messages go to COM2, so that COM1
// carries only what the image and the kernel print.

#include "tests/loader/boot_block_fill.h"
#include "tests/loader/identity_tables.h"
#include "tests/loader/jump_plan.h"
#include "tests/loader/loader_machine.h"
#include "tests/loader/loader_memory.h"
#include "tests/loader/loader_options.h"
#include "tests/loader/multiboot.h"
#include "tests/loader/setup_entry.h"

// Only the addresses of these symbols are used, as the bounds of the loader in the overlap check.
extern "C" uint8_t loader_image_start[], loader_image_end[];

namespace {

constexpr uint16_t com2 = 0x2f8;
constexpr uint16_t debug_exit_port = 0xf4;
constexpr uint8_t debug_exit_loader_failed = 0x7f;
constexpr uint64_t four_gib = 0x100000000ull;
constexpr uint64_t two_mib = 0x200000;
constexpr uint32_t garbage_behind_image = 0x100000;  // covers zero-filled data and table area
constexpr uint8_t garbage_byte = 0xa5;
constexpr uint32_t boot_entry_64_offset = 0x200;

boot_parameter_block loader_block __attribute__((aligned(4096)));
char loader_command_line[4096] __attribute__((aligned(16)));
memory_map_entry loader_memory_map[memory_map_table_capacity];
identity_table_space loader_tables;
uint8_t loader_node_staging[high_node_bytes];
boot_data_node loader_loop_node;
jump_plan loader_plan;

void serial_setup() {
  port_out_byte(com2 + 1, 0x00);  // no interrupts
  // While the divisor latch is open, the first two ports hold the divisor instead of data and
  // interrupt enable. Writing 0x03 to the line control port closes it again, so this order
  // matters.
  port_out_byte(com2 + 3, 0x80);  // divisor latch
  port_out_byte(com2 + 0, 0x01);  // 115200 baud
  port_out_byte(com2 + 1, 0x00);
  port_out_byte(com2 + 3, 0x03);  // 8N1
  port_out_byte(com2 + 2, 0xc7);  // FIFO on, cleared
}

void put_char(char c) {
  // Bit 5 of the line status register says that the transmitter can take another byte.
  while ((port_in_byte(com2 + 5) & 0x20) == 0) {
  }
  port_out_byte(com2, static_cast<uint8_t>(c));
}

void put_text(const char* text) {
  while (*text != '\0') put_char(*text++);
}

// Always 16 digits: the counter lines then cost the same every time.
void put_hex(uint64_t value) {
  put_text("0x");
  for (int shift = 60; shift >= 0; shift -= 4) put_char("0123456789abcdef"[(value >> shift) & 0xf]);
}

void put_field(const char* name, uint64_t value) {
  put_text(" ");
  put_text(name);
  put_text("=");
  put_hex(value);
}

// Where QEMU has its debug exit device at this port, the write ends the run with status (0x7f <<
// 1) | 1 = 255; otherwise the loader halts.
[[noreturn]] void fail(const char* problem) {
  put_text("loader: error: ");
  put_text(problem);
  put_text("\n");
  port_out_byte(debug_exit_port, debug_exit_loader_failed);
  halt_forever();
}

// The ends are exclusive, so ranges that only touch, such as one ending and another starting at
// 0x200000, do not overlap.
bool ranges_overlap(uint64_t a_start, uint64_t a_end, uint64_t b_start, uint64_t b_end) {
  return a_start < b_end && b_start < a_end;
}

uint64_t identity_address(const void* page) { return reinterpret_cast<uintptr_t>(page); }

// Fills loader_memory_map and sets *ram_end to the highest end of a RAM range among the entries
// converted. Ranges past the table's capacity are dropped and do not count for *ram_end either.
uint32_t convert_memory_map(const multiboot_info& info, uint64_t* ram_end) {
  uint32_t count = 0;
  *ram_end = 0;
  uint32_t cursor = info.memory_map_address;
  uint32_t end = info.memory_map_address + info.memory_map_length;
  while (cursor < end && count < memory_map_table_capacity) {
    const auto* range = reinterpret_cast<const multiboot_memory_range*>(cursor);
    memory_map_entry& entry = loader_memory_map[count++];
    entry.range_start = range->range_start;
    entry.range_length = range->range_length;
    entry.range_kind = range->range_type;
    if (range->range_type == map_kind_ram && range->range_start + range->range_length > *ram_end) {
      *ram_end = range->range_start + range->range_length;
    }
    // record_size does not include its own four bytes, so a record of size 20 moves the cursor by
    // 24.
    cursor += range->record_size + sizeof(range->record_size);
  }
  return count;
}

// A place above 4 GiB whose node header and payload lie in two 2 MiB blocks.
uint64_t high_node_address(uint32_t map_count) {
  for (uint32_t i = 0; i < map_count; ++i) {
    const memory_map_entry& entry = loader_memory_map[i];
    if (entry.range_kind != map_kind_ram) continue;
    // A range wholly below 4 GiB gets a start at or past its end, so it fails the test below
    // without a case of its own.
    uint64_t start = entry.range_start < four_gib ? four_gib : entry.range_start;
    uint64_t end = entry.range_start + entry.range_length;
    // Rounds up to a 2 MiB boundary, then goes to the end of that block less one header. From
    // 0x100000000 the header ends exactly at 0x100200000 and the payload starts there, so an image
    // that maps only the header's block cannot read the payload.
    uint64_t node = ((start + two_mib - 1) & ~(two_mib - 1)) + two_mib - sizeof(boot_data_node);
    if (node + high_node_bytes <= end) return node;
  }
  fail("node=high needs RAM above 4 GiB (-m more than 4G)");
}

text_screen_state screen_from_bios_data_area() {
  uintptr_t bda_address = 0x400;
  asm("" : "+r"(bda_address));  // a real address, not a null-based array
  const volatile uint8_t* bda = reinterpret_cast<const volatile uint8_t*>(bda_address);
  text_screen_state screen;
  screen.mode = bda[0x49];
  screen.columns = bda[0x4a];
  // The BIOS stores the last row's number, so 24 means 25 rows.
  screen.rows = static_cast<uint8_t>(bda[0x84] + 1);
  screen.cursor_column = bda[0x50];
  screen.cursor_row = bda[0x51];
  screen.font_height = static_cast<uint16_t>(bda[0x85] | (bda[0x86] << 8));
  return screen;
}

bool cpu_has_long_mode() {
  // The highest extended leaf is asked first, because the answer to an unsupported leaf says
  // nothing about bit 29.
  if (cpuid(0x80000000, 0).eax < 0x80000001) return false;
  return (cpuid(0x80000001, 0).edx >> 29) & 1;
}

bool cpu_has_la57() {
  // Leaf 7 is read only if the CPU reports it, since some CPUs answer a leaf beyond the highest
  // with another leaf's data.
  if (cpuid(0, 0).eax < 7) return false;
  return (cpuid(7, 0).ecx >> 16) & 1;
}

// The counter read last before the jump, and what printing it costs, so
// that a run under -icount can count the image's instructions alone.
[[noreturn]] void announce_and_jump(const jump_plan* plan) {
  // The probe and final lines have the same length, so the cost of the first stands for that of
  // the last. With a probe of 1000, a second reading of 1500 and a final count of 3000, the jump
  // comes at about 3500. Changing one of the two texts alone would skew this.
  uint64_t probe = read_time_stamp_counter();
  put_text("loader: tsc_probe ");
  put_hex(probe);
  put_text("\n");
  uint64_t after_probe = read_time_stamp_counter();
  put_text("loader: tsc_line_cost ");
  put_hex(after_probe - probe);
  put_text("\n");
  uint64_t final_count = read_time_stamp_counter();
  put_text("loader: tsc_final ");
  put_hex(final_count);
  put_text("\n");
  loader_jump(plan);
}

}  // namespace

// Checks the input, places the image and then takes one of two roads: the real-mode setup program,
// or a boot block and jump plan for entry at 32 or 64 bits. Each problem ends in fail, so later
// steps can rely on the earlier checks.
extern "C" [[noreturn]] void loader_main(uint32_t magic, const multiboot_info* info) {
  // Comes first because fail reports over this port.
  serial_setup();
  put_text("loader: started\n");
  if (magic != multiboot_entry_magic) fail("not started by a multiboot loader");
  uint32_t needed = multiboot_info_has_command_line | multiboot_info_has_modules | multiboot_info_has_memory_map;
  // All three flags must be set, as the fields behind them are read below without further tests.
  if ((info->flags & needed) != needed) fail("command line, module or memory map missing");

  loader_options options;
  if (const char* problem = parse_loader_options(reinterpret_cast<const char*>(info->command_line), &options)) {
    fail(problem);
  }
  if (info->module_count < 1) fail("no module: pass bootimage with -initrd");
  const auto* module = reinterpret_cast<const multiboot_module*>(info->module_list);
  const auto* image = reinterpret_cast<const uint8_t*>(module->module_start);
  uint32_t image_bytes = module->module_end - module->module_start;
  // A second module is the initial RAM disk, left where it was loaded.
  const multiboot_module* initrd = info->module_count >= 2 ? module + 1 : nullptr;
  // The setup sector count and the header are read from these first bytes.
  if (image_bytes < sizeof(boot_parameter_block)) fail("module too short for bootimage");

  uint64_t ram_end = 0;
  uint32_t map_count = convert_memory_map(*info, &ram_end);

  // The protected-mode part, then garbage where its zero-filled data goes.
  uint32_t part_offset = protected_part_offset(image);
  if (part_offset >= image_bytes) fail("setup part longer than the module");
  uint32_t part_bytes = image_bytes - part_offset;
  uint64_t head = options.head;
  // The garbage behind the image counts as part of the range, so the checks below cover both
  // writes.
  uint64_t part_end = head + part_bytes + garbage_behind_image;
  if (part_end > four_gib) fail("head= puts the image beyond 4 GiB");
  // The copy reads from the first module and the loader goes on running afterwards, so neither may
  // be overwritten; the initrd must also survive, as it is handed over in place.
  if (ranges_overlap(head, part_end, reinterpret_cast<uintptr_t>(loader_image_start),
                     reinterpret_cast<uintptr_t>(loader_image_end)) ||
      ranges_overlap(head, part_end, module->module_start, module->module_end) ||
      (initrd && ranges_overlap(head, part_end, initrd->module_start, initrd->module_end))) {
    fail("head= overlaps the loader or its modules");
  }
  auto* destination = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(head));
  loader_copy(destination, image + part_offset, part_bytes);
  // Makes an image that takes its zero-filled data for already cleared fail visibly.
  loader_fill(destination + part_bytes, garbage_byte, garbage_behind_image);

  const char* text = options.image_command_line;
  uint32_t text_bytes = options.image_command_line_bytes;
  image_boot_header header;
  loader_copy(&header, image + image_boot_header_offset, sizeof(header));
  // The limit comes from the image's own header and does not count the NUL added below.
  if (text_bytes > header.command_line_limit) fail("command line longer than the image accepts");
  loader_copy(loader_command_line, text, text_bytes);
  loader_command_line[text_bytes] = '\0';

  if (options.entry == entry_kind::entry_16) {
    put_text("loader: entering the real-mode setup program, head=");
    put_hex(head);
    put_text("\nloader: command line ");
    put_text(loader_command_line);
    put_text("\n");
    setup_entry_inputs setup{image, image_bytes, static_cast<uint32_t>(head), loader_command_line,
                             initrd ? initrd->module_start : 0,
                             initrd ? initrd->module_end - initrd->module_start : 0};
    // enter_setup_program returns only a problem text, so control does not go on to the boot block
    // and the jump plan.
    fail(enter_setup_program(setup, options.setup));
  }

  uint64_t node = options.node_above_4g ? high_node_address(map_count) : 0;
  if (options.node_loop) {
    // A list that never ends: the image must bound its walks. A kind whose
    // payload nothing on this road reads, so only the walk is tested.
    node = reinterpret_cast<uintptr_t>(&loader_loop_node);
    loader_loop_node.next_node = node;
    loader_loop_node.node_type = node_device_properties;
    loader_loop_node.node_payload_bytes = 0;
  }

  boot_block_inputs inputs{image, image_bytes, head,
                           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(loader_command_line)),
                           loader_memory_map, map_count, screen_from_bios_data_area(), node,
                           initrd ? initrd->module_start : 0,
                           initrd ? initrd->module_end - initrd->module_start : 0,
                           options.block == block_kind::copied_first_sector};
  // Runs before the plan is made, so an image without a proper header is refused before any jump
  // is prepared.
  if (const char* problem = fill_boot_block(&loader_block, inputs)) fail(problem);

  jump_plan& plan = loader_plan;
  loader_fill(&plan, 0, sizeof(plan));
  plan.block = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&loader_block));
  plan.entry_address = static_cast<uint32_t>(head);
  plan.mode = jump_to_entry_32;
  // The high node needs long mode even for the 32-bit entry, because the copy to its place above 4
  // GiB is made there; the plan's mode then has loader_jump leave long mode again.
  bool long_mode = options.entry == entry_kind::entry_64 || options.node_above_4g;
  if (options.entry == entry_kind::entry_64) {
    plan.entry_address += boot_entry_64_offset;
    plan.mode = jump_to_entry_64;
  }
  if (long_mode) {
    if (!cpu_has_long_mode()) fail("the CPU has no long mode");
    bool five_level = options.paging_levels == 5;
    if (five_level && !cpu_has_la57()) fail("paging=5 needs a CPU with LA57");
    // At least 4 GiB are mapped, so that addresses below that limit work however little RAM there
    // is.
    uint64_t mapped = ram_end > four_gib ? ram_end : four_gib;
    // Rounded up to whole GiB: RAM ending at 5.5 GiB needs 6.
    uint32_t gigabytes = static_cast<uint32_t>((mapped + (1ull << 30) - 1) >> 30);
    // Refused here because build_identity_tables would quietly map less than was asked.
    if (gigabytes > identity_table_gigabytes) fail("RAM beyond what the loader's tables map");
    plan.top_table = static_cast<uint32_t>(
        build_identity_tables(&loader_tables, gigabytes, five_level, identity_address));
    plan.control4 = five_level ? 0x1020 : 0x20;  // PAE, LA57
  }
  if (options.node_above_4g) {
    // The node is prepared in low memory, since its destination cannot be reached before the
    // tables are in use; loader_jump does the copy.
    fill_high_node(loader_node_staging);
    plan.node_source = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(loader_node_staging));
    plan.node_destination = node;
    plan.node_bytes = sizeof(loader_node_staging);
  }

  put_text("loader: entering");
  put_field("entry", plan.entry_address);
  put_field("head", head);
  put_field("block", plan.block);
  put_field("copied", options.block == block_kind::copied_first_sector);
  put_field("paging", long_mode ? options.paging_levels : 0);
  put_field("node", node);
  put_text("\nloader: command line ");
  put_text(loader_command_line);
  put_text("\n");
  // Comes after all other output, so that none of it falls between the final counter reading and
  // the jump.
  announce_and_jump(&plan);
}
