#include "device_report.h"

#include "efi_handoff.h"
#include "image/boot_data_node.h"
#include "page_tables.h"
#include "report.h"

namespace {

constexpr unsigned node_walk_limit = 64;

uint32_t crc32(const uint8_t* p, uint64_t n) {
  uint32_t crc = 0xffffffff;
  for (uint64_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xedb88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

void emit_field(uint8_t size, uint8_t shift) {
  emit_decimal(size);
  emit_char('@');
  emit_decimal(shift);
}

// Each channel's 8-bit value scaled into its field of the record.
uint32_t channel(uint32_t value, uint8_t bits, uint8_t shift) {
  if (bits == 0 || bits > 32 || shift >= 32) return 0;
  const uint32_t scaled = bits <= 8 ? value >> (8 - bits) : value << (bits - 8);
  return (bits == 32 ? scaled : scaled & ((uint32_t{1} << bits) - 1)) << shift;
}

// The colour of pixel (x, y): red the column's low byte, green the row's,
// blue their high bits above a marker, so that a swapped pair of channels,
// a wrong line length or a wrong base shows in a picture of the screen
// (tests/boot compares one).
uint32_t pattern_pixel(const display_record& d, uint32_t x, uint32_t y) {
  const uint32_t red = x & 0xff, green = y & 0xff, blue = ((x >> 8) << 5 | (y >> 8) << 2 | 1) & 0xff;
  return channel(red, d.red_bits, d.red_shift) | channel(green, d.green_bits, d.green_shift) |
         channel(blue, d.blue_bits, d.blue_shift);
}

// The pattern over the whole frame through the record's geometry and
// colour fields, read back.
void draw(const display_record& d, uint64_t base) {
  const uint32_t pixel_bytes = (d.frame_depth + 7u) / 8u;
  const uint64_t bytes = uint64_t{d.frame_line_bytes} * d.frame_height;
  if (pixel_bytes == 0 || pixel_bytes > 4 || uint64_t{d.frame_width} * pixel_bytes > d.frame_line_bytes) {
    check_fail_begin("frame_buffer_drawn");
    emit_text("depth ");
    emit_decimal(d.frame_depth);
    emit_text(" for the line length");
    end_line();
    return;
  }
  if (!physical_window(base, bytes)) {
    check_fail_begin("frame_buffer_drawn");
    emit_text("frame buffer not mappable");
    end_line();
    return;
  }
  volatile uint8_t* frame = reinterpret_cast<volatile uint8_t*>(base);
  for (uint32_t y = 0; y < d.frame_height; y++)
    for (uint32_t x = 0; x < d.frame_width; x++) {
      volatile uint8_t* at = frame + uint64_t{y} * d.frame_line_bytes + uint64_t{x} * pixel_bytes;
      const uint32_t pixel = pattern_pixel(d, x, y);
      for (uint32_t i = 0; i < pixel_bytes; i++) at[i] = static_cast<uint8_t>(pixel >> (8 * i));
    }
  for (uint32_t y = 0; y < d.frame_height; y++)
    for (uint32_t x = 0; x < d.frame_width; x++) {
      const volatile uint8_t* at = frame + uint64_t{y} * d.frame_line_bytes + uint64_t{x} * pixel_bytes;
      const uint32_t pixel = pattern_pixel(d, x, y);
      for (uint32_t i = 0; i < pixel_bytes; i++)
        if (at[i] != static_cast<uint8_t>(pixel >> (8 * i))) {
          check_fail_begin("frame_buffer_drawn");
          emit_text("pixel ");
          emit_decimal(x);
          emit_char(',');
          emit_decimal(y);
          end_line();
          return;
        }
    }
  check_pass("frame_buffer_drawn");
}

// display_class itself comes with the rest of the record (setup_block_report).
void report_display(const display_record& d) {
  if (d.display_class != display_class_efi_frame_buffer) return;
  const uint64_t base = d.frame_base_low | uint64_t{d.frame_base_high} << 32;
  info_decimal("frame_width", d.frame_width);
  info_decimal("frame_height", d.frame_height);
  info_decimal("frame_depth", d.frame_depth);
  info_decimal("frame_line_bytes", d.frame_line_bytes);
  info_hex("frame_base", base);
  info_hex("frame_memory_size", d.frame_memory_size);
  info_hex("frame_feature_bits", d.display_feature_bits);
  info_begin("frame_colours");  // red, green, blue, spare as size@shift
  emit_field(d.red_bits, d.red_shift);
  emit_char(',');
  emit_field(d.green_bits, d.green_shift);
  emit_char(',');
  emit_field(d.blue_bits, d.blue_shift);
  emit_char(',');
  emit_field(d.spare_bits, d.spare_shift);
  end_line();
  if (base != 0 && d.frame_line_bytes != 0) draw(d, base);
}

void report_rom(const boot_data_node& node) {
  const auto& rom = *reinterpret_cast<const pci_rom_node*>(node.node_payload);
  const bool whole = node.node_payload_bytes == rom.rom_length + sizeof(pci_rom_node);
  if (whole) {
    check_pass("pci_rom_node_length");
  } else {
    check_fail_begin("pci_rom_node_length");
    emit_hex(node.node_payload_bytes);
    end_line();
  }
  const char* const values[] = {"bytes", "crc32"};
  for (const char* what : values) {
    emit_text("info pci_rom_");
    emit_hex_digits(rom.vendor, 4);
    emit_char('_');
    emit_hex_digits(rom.devid, 4);
    emit_char('_');
    emit_text(what);
    emit_text(": ");
    const bool bytes = what[0] == 'b';
    if (bytes || physical_window(reinterpret_cast<uint64_t>(rom.rom_image), rom.rom_length))
      emit_hex(bytes ? rom.rom_length : crc32(rom.rom_image, rom.rom_length));
    else
      emit_text("(not mappable)");
    end_line();
  }
}

}  // namespace

void report_devices(const boot_parameter_block& block) {
  report_display(block.display);
  uint64_t roms = 0;
  // Option-ROM nodes are the stub's; a loader's nodes of that type are not
  // held to its rule.
  uint64_t next = efi_handoff(block).stub_road() ? block.header_copy.boot_data_list : 0;
  for (unsigned walked = 0; next != 0 && walked < node_walk_limit; walked++) {
    if (!physical_window(next, sizeof(boot_data_node))) break;
    const auto& node = *reinterpret_cast<const boot_data_node*>(next);
    if (node.node_type == node_pci_option_rom && physical_window(next, sizeof(boot_data_node) + node.node_payload_bytes)) {
      report_rom(node);
      roms++;
    }
    next = node.next_node;
  }
  info_decimal("pci_rom_nodes", roms);
}
