/*
 * Builds the block the image is entered with, on top of either zeroes or a copy of the image's own
 * first 4 KiB. The image is checked before the block is touched, so an error leaves the block as
 * it was. After the base is laid down, the display record, the header fields a loader owns and the
 * memory map are written the same way for both kinds. fill_high_node is separate and prepares only
 * the bytes of a boot data node.
 */
#include "tests/loader/boot_block_fill.h"

#include "tests/loader/loader_memory.h"

namespace {

struct block_range {
  uint16_t offset;
  uint16_t length;
};

// Offset and length come from the field itself, so the table follows changes in the block's
// layout.
#define UNKEPT(field) \
  block_range { offsetof(boot_parameter_block, field), sizeof(boot_parameter_block::field) }

// Every range that sanitising clears, the marker apart (it stays 0xff as the
// image has it).
constexpr block_range unkept_ranges[] = {
    UNKEPT(unused_054),          UNKEPT(acpi_root_pointer),    UNKEPT(unused_078),
    UNKEPT(initrd_address_high), UNKEPT(initrd_size_high),     UNKEPT(command_line_high),
    UNKEPT(unused_0cc),          UNKEPT(display_edid),         UNKEPT(keyboard_shift_state),
    UNKEPT(unused_1ed),          UNKEPT(unused_1f0),           UNKEPT(unused_26c),
    UNKEPT(unused_cd0),          UNKEPT(unused_eec),
};

#undef UNKEPT

constexpr uint32_t header_end = image_boot_header_offset + sizeof(image_boot_header);

}  // namespace

uint32_t protected_part_offset(const uint8_t* image) {
  // The first header byte counts the setup sectors after the boot sector: 7 gives (7 + 1) * 512 =
  // 4096.
  return (static_cast<uint32_t>(image[image_boot_header_offset]) + 1) * 512;
}

const char* fill_boot_block(boot_parameter_block* block, const boot_block_inputs& inputs) {
  // Must come before the header is read, since the header lies within these first 4 KiB.
  if (inputs.image_bytes < sizeof(boot_parameter_block)) return "image shorter than 4 KiB";
  image_boot_header header;
  loader_copy(&header, inputs.image + image_boot_header_offset, sizeof(header));
  if (header.header_magic != header_magic_hdrs) return "no HdrS header in the image";
  if (protected_part_offset(inputs.image) >= inputs.image_bytes) return "setup part longer than the image";

  auto* bytes = reinterpret_cast<uint8_t*>(block);
  if (inputs.copied_first_sector) {
    loader_copy(bytes, inputs.image, sizeof(boot_parameter_block));
    // The garbage goes in after the copy, which would otherwise overwrite it, so a range the image
    // fails to clear shows up as 0x5a bytes.
    for (const block_range& range : unkept_ranges) {
      loader_fill(bytes + range.offset, copied_block_garbage, range.length);
    }
  } else {
    loader_fill(bytes, 0, sizeof(boot_parameter_block));
    loader_copy(bytes + image_boot_header_offset, inputs.image + image_boot_header_offset,
                header_end - image_boot_header_offset);
  }

  display_record& display = block->display;
  // Needed for a copied block, where the image's own bytes lie here.
  loader_fill(&display, 0, sizeof(display));
  display.cursor_column = inputs.screen.cursor_column;
  display.cursor_row = inputs.screen.cursor_row;
  // Bit 7 of the BIOS mode byte is a flag, not part of the number: 0x83 is mode 3.
  display.text_mode_number = inputs.screen.mode & 0x7f;
  display.text_columns = inputs.screen.columns;
  display.text_rows = inputs.screen.rows;
  display.font_height = inputs.screen.font_height;
  display.display_class = display_class_vga_text;

  image_boot_header& copy = block->header_copy;
  copy.loader_id = 0xff;
  copy.protected_mode_entry = static_cast<uint32_t>(inputs.head);
  copy.command_line_low = inputs.command_line;
  copy.boot_data_list = inputs.first_node;
  copy.initrd_address_low = inputs.initrd_address;
  copy.initrd_size_low = inputs.initrd_size;
  // A copied block keeps the garbage in command_line_high: the image must
  // clear it before it reads the command line.

  uint32_t count = inputs.memory_map_count;
  // Clamped so that the copy stays inside the table; further ranges are dropped without an error.
  if (count > memory_map_table_capacity) count = memory_map_table_capacity;
  loader_copy(block->memory_map_table, inputs.memory_map, count * sizeof(memory_map_entry));
  block->memory_map_count = static_cast<uint8_t>(count);
  return nullptr;
}

void fill_high_node(uint8_t (&node)[high_node_bytes]) {
  loader_fill(node, 0, sizeof(node));
  // Zero-initialised, so next_node is 0 and this node ends the list.
  boot_data_node header{};
  header.node_type = node_indirect;
  header.node_payload_bytes = sizeof(indirect_payload);
  indirect_payload payload{};
  payload.inner_type = node_indirect;
  loader_copy(node, &header, sizeof(header));
  loader_copy(node + sizeof(header), &payload, sizeof(payload));
}
