// The test loader's own options: the words of the multiboot command line
// before "--"; everything after "--" becomes the image's command line.
#pragma once

#include <stdint.h>

enum class entry_kind : uint8_t { entry_32, entry_64 };
enum class block_kind : uint8_t { filled, copied_first_sector };

struct loader_options {
  entry_kind entry;
  uint64_t head;            // where the protected-mode part goes (_head)
  block_kind block;
  uint8_t paging_levels;    // 64-bit entry: depth of the loader's tables (4, 5)
  bool node_above_4g;       // hand over a boot_data_node above 4 GiB
  bool node_loop;           // hand over a boot_data_node whose next_node is itself
  const char* image_command_line;  // points into the parsed text; "" if none
  uint32_t image_command_line_bytes;
};

// Parses `text` (NUL-terminated). A first word without '=' is the file name
// the starting loader put in front and is skipped. Returns nullptr or the
// text of the first problem found.
const char* parse_loader_options(const char* text, loader_options* options);
