/*
 * Lays out a setup program below 1 MiB and leaves for it through the real-mode stub. The image is
 * checked before low memory is touched; then the setup sectors are copied to their fixed segment,
 * and the loader fields and command line are written there, leaving the image as it was. Last
 * comes the stub, whose leading plan tells it which stack, A20 state and entry to use. A returned
 * text means failure, since success ends in a jump that does not come back.
 */
#include "tests/loader/setup_entry.h"

#include "image/image_boot_header.h"
#include "tests/loader/loader_memory.h"
#include "tests/loader/real_mode_plan.h"

namespace {

constexpr uint32_t sector_bytes = 512;
constexpr uint8_t short_load_garbage = 0xa5;
constexpr uint16_t setup_entry_offset = 0x200;
constexpr uint16_t old_command_line_magic = 0xa33f;
constexpr uint32_t old_magic_offset = 0x20;
constexpr uint32_t old_offset_offset = 0x22;
constexpr uint16_t old_low_offset = 0x7000;    // below the boundary: the setup segment
constexpr uint16_t old_high_offset = 0x9800;   // at or above it: segment 0x9000
constexpr uint32_t old_high_segment = 0x9000;
constexpr uint32_t low_command_line_offset = 0xf000;
constexpr char old_protocol_decoy[] = "old-protocol-decoy";

uint8_t* linear(uint32_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

// Copies the bytes as they lie in memory, low byte first on x86: 0xa33f is stored as 3f a3.
void write_u16(uint8_t* p, uint16_t value) { loader_copy(p, &value, sizeof value); }

uint32_t text_length(const char* text) {
  uint32_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

// Copies the text with its NUL to a linear address below 1 MiB.
void place_text(uint32_t address, const char* text) { loader_copy(linear(address), text, text_length(text) + 1); }

}  // namespace

const char* enter_setup_program(const setup_entry_inputs& inputs, const setup_entry_options& options) {
  image_boot_header header;
  loader_copy(&header, inputs.image + image_boot_header_offset, sizeof header);
  if (header.header_magic != header_magic_hdrs) return "no HdrS header in the image";
  // The header's count leaves out the boot sector in front, hence the + 1: a count of 4 gives 5 *
  // 512 = 2560 bytes.
  uint32_t setup_bytes = (static_cast<uint32_t>(header.setup_sector_count) + 1) * sector_bytes;
  uint32_t loaded_bytes = options.sectors ? (options.sectors + 1) * sector_bytes : setup_bytes;
  // This also keeps setup_bytes - loaded_bytes, the length of the fill below, from wrapping
  // around.
  if (loaded_bytes > setup_bytes) return "sectors= beyond the image's setup sectors";
  if (setup_bytes > inputs.image_bytes) return "setup part longer than the image";

  uint32_t base = static_cast<uint32_t>(fixture_setup_segment) * 16;
  uint8_t* setup = linear(base);
  loader_copy(setup, inputs.image, loaded_bytes);
  // What a short load leaves behind the loaded sectors is not the image.
  loader_fill(setup + loaded_bytes, short_load_garbage, setup_bytes - loaded_bytes);

  // From here on the header is changed in the low copy only.
  auto* copy = reinterpret_cast<image_boot_header*>(setup + image_boot_header_offset);
  copy->loader_id = 0xff;
  copy->protected_mode_entry = inputs.head;
  copy->initrd_address_low = inputs.initrd_address;
  copy->initrd_size_low = inputs.initrd_size;
  if (options.heap) {
    copy->loader_flag_bits = static_cast<uint8_t>(copy->loader_flag_bits | loader_flag_workspace_top_valid);
    copy->setup_workspace_top = fixture_workspace_top;
  } else {
    // The bit is cleared explicitly because the image's own header may have it set.
    copy->loader_flag_bits = static_cast<uint8_t>(copy->loader_flag_bits & ~loader_flag_workspace_top_valid);
  }
  if (options.pre_switch_hook) {
    uint32_t offset = static_cast<uint32_t>(real_mode_stub_pre_switch_hook - real_mode_stub);
    // A real-mode far pointer, segment in the high half. The stub is copied to offset 0 of its
    // segment (0x0800 * 16 = 0x8000), so the distance from its start is the offset.
    copy->pre_switch_hook = (static_cast<uint32_t>(REAL_MODE_STUB_SEGMENT) << 16) | offset;
  }

  // 0x10000 + 0xf000 = 0x1f000, above the shared stack top at 0xe000 in the same segment, so a
  // stack growing down moves away from the text.
  uint32_t low_text = base + low_command_line_offset;
  const char* text = inputs.command_line;
  switch (options.command_line) {
    case setup_command_line::low:
      place_text(low_text, text);
      copy->command_line_low = low_text;
      break;
    case setup_command_line::high:
      // The text stays where it is; the field holds 32 bits, so it must lie below 4 GiB.
      copy->command_line_low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text));
      break;
    case setup_command_line::none:
      copy->command_line_low = 0;
      break;
    case setup_command_line::old_low:
    case setup_command_line::old_high:
    case setup_command_line::old_ignored: {
      bool high = options.command_line == setup_command_line::old_high;
      uint16_t offset = high ? old_high_offset : old_low_offset;
      write_u16(setup + old_magic_offset, old_command_line_magic);
      write_u16(setup + old_offset_offset, offset);
      // old_high gives 0x90000 + 0x9800 = 0x99800, the other two 0x10000 + 0x7000 = 0x17000.
      uint32_t old_text = (high ? old_high_segment * 16 : base) + offset;
      if (options.command_line == setup_command_line::old_ignored) {
        // The two places hold different texts, so a setup program that follows the old words shows
        // itself by the decoy.
        place_text(old_text, old_protocol_decoy);
        place_text(low_text, text);
        copy->command_line_low = low_text;
      } else {
        place_text(old_text, text);
        // With the newer pointer zero, only the old words lead to the text.
        copy->command_line_low = 0;
      }
      break;
    }
  }

  uint32_t stub_bytes = static_cast<uint32_t>(real_mode_stub_end - real_mode_stub);
  // Code and stack can share the stub's segment: at most 0x800 bytes of code leave at least 0x800
  // below the stack top at 0x1000.
  if (stub_bytes > REAL_MODE_STUB_STACK_TOP / 2) return "the real-mode stub leaves its stack no room";
  auto* plan = reinterpret_cast<real_mode_plan*>(linear(REAL_MODE_STUB_BASE));
  // The copy must come before the fields are filled, since the plan is the stub's first bytes and
  // would be overwritten.
  loader_copy(plan, real_mode_stub, stub_bytes);
  plan->setup_segment = fixture_setup_segment;
  if (options.other_stack_segment) {
    plan->stack_segment = REAL_MODE_STUB_SEGMENT;
    plan->stack_pointer = REAL_MODE_STUB_STACK_TOP;
  } else {
    plan->stack_segment = fixture_setup_segment;
    plan->stack_pointer = fixture_shared_stack_top;
  }
  plan->a20 = options.a20 == setup_a20::closed_port_92               ? a20_closed_port_92
              : options.a20 == setup_a20::closed_keyboard_controller ? a20_closed_keyboard_controller
                                                                     : a20_left_open;
  plan->bios_refuses_a20 = options.bios_refuses_a20;
  // Segment 0x1000 with offset 0x200 is linear 0x10200, just past the first sector.
  plan->entry_offset = setup_entry_offset;
  plan->entry_segment = fixture_setup_segment;
  loader_real_mode_jump();
}
