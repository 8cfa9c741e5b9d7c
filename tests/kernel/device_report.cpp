#include "device_report.h"

#include "efi_handoff.h"
#include "image/boot_data_node.h"
#include "page_tables.h"
#include "report.h"

namespace {

constexpr unsigned node_walk_limit = 64;
constexpr uint32_t drawn_lines = 16;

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

// A gradient over the first lines, read back.
void draw(const display_record& d, uint64_t base) {
  const uint32_t lines = d.frame_height < drawn_lines ? d.frame_height : drawn_lines;
  const uint64_t bytes = uint64_t{d.frame_line_bytes} * lines;
  if (!physical_window(base, bytes)) {
    check_fail_begin("frame_buffer_drawn");
    emit_text("frame buffer not mappable");
    end_line();
    return;
  }
  volatile uint8_t* frame = reinterpret_cast<volatile uint8_t*>(base);
  for (uint64_t i = 0; i < bytes; i++) frame[i] = static_cast<uint8_t>(i * 3 + i / d.frame_line_bytes);
  for (uint64_t i = 0; i < bytes; i++)
    if (frame[i] != static_cast<uint8_t>(i * 3 + i / d.frame_line_bytes)) {
      check_fail_begin("frame_buffer_drawn");
      emit_text("byte ");
      emit_hex(i);
      end_line();
      return;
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

void emit_hex4(uint16_t value) {
  for (int shift = 12; shift >= 0; shift -= 4) emit_char("0123456789abcdef"[(value >> shift) & 0xf]);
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
    emit_hex4(rom.vendor);
    emit_char('_');
    emit_hex4(rom.devid);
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
