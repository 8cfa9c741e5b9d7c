// The test loader's own options: the words of the multiboot command line
// before "--"; everything after "--" becomes the image's command line.
#pragma once

#include <stdint.h>

enum class entry_kind : uint8_t { entry_32, entry_64, entry_16 };
enum class block_kind : uint8_t { filled, copied_first_sector };

// entry=16: where the command line goes. "old" ones use the old protocol
// (0xa33f at 0x20, offset at 0x22 of the setup segment); old_ignored sets
// command_line_low as well, the old words naming a decoy.
enum class setup_command_line : uint8_t { low, high, none, old_low, old_high, old_ignored };
enum class setup_a20 : uint8_t { open, closed_port_92, closed_keyboard_controller };

struct setup_entry_options {
  bool other_stack_segment;  // SS differs from DS at the jump
  bool heap;                 // loader_flag_bits bit 7 with setup_workspace_top
  setup_command_line command_line;
  bool pre_switch_hook;
  uint32_t sectors;          // setup sectors loaded; 0: all the header names
  setup_a20 a20;
  bool bios_refuses_a20;
};

struct loader_options {
  entry_kind entry;
  uint64_t head;            // where the protected-mode part goes (_head)
  block_kind block;
  uint8_t paging_levels;    // 64-bit entry: depth of the loader's tables (4, 5)
  bool node_above_4g;       // hand over a boot_data_node above 4 GiB
  bool node_loop;           // hand over a boot_data_node whose next_node is itself
  const char* image_command_line;  // points into the parsed text; "" if none
  uint32_t image_command_line_bytes;
  setup_entry_options setup;  // entry=16 only
};

// Parses `text` (NUL-terminated). A first word without '=' is the file name
// the starting loader put in front and is skipped. Returns nullptr or the
// text of the first problem found.
const char* parse_loader_options(const char* text, loader_options* options);
