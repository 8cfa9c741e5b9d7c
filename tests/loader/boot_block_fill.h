// How the test loader fills the boot parameter block: either from zeroes,
// the way a loader that follows the boot protocol does, or starting from a
// copy of the image's first 4 KiB with garbage in every range that the
// image must clear (a loader that copied the first sector).
#pragma once

#include "image/boot_data_node.h"
#include "image/boot_parameter_block.h"

// Text-mode state as the BIOS data area describes it.
struct text_screen_state {
  uint8_t mode;
  uint8_t columns;
  uint8_t rows;
  uint8_t cursor_column;
  uint8_t cursor_row;
  uint16_t font_height;
};

struct boot_block_inputs {
  const uint8_t* image;        // the whole bootimage file
  uint32_t image_bytes;
  uint64_t head;               // where the protected-mode part was put
  uint32_t command_line;       // address of the NUL-terminated text, 0 for none
  const memory_map_entry* memory_map;
  uint32_t memory_map_count;
  text_screen_state screen;
  uint64_t first_node;         // boot_data_list, 0 for none
  uint32_t initrd_address;     // the second module, 0 for none
  uint32_t initrd_size;
  bool copied_first_sector;
};

// The byte that marks the unkept ranges of a copied block.
constexpr uint8_t copied_block_garbage = 0x5a;

// Returns nullptr, or what is wrong with the image.
const char* fill_boot_block(boot_parameter_block* block, const boot_block_inputs& inputs);

// Offset of the protected-mode part in the file, from its header.
uint32_t protected_part_offset(const uint8_t* image);

// The node the loader puts above 4 GiB: an indirect node that names no
// out-of-line data.
constexpr uint32_t high_node_bytes = sizeof(boot_data_node) + sizeof(indirect_payload);
void fill_high_node(uint8_t (&node)[high_node_bytes]);
