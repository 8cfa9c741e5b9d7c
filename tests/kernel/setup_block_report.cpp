#include "setup_block_report.h"

#include "report.h"

namespace {

constexpr unsigned edid_bytes = 128;
constexpr uint8_t edid_unread_fill = 0x13;

void emit_hex_bytes(const uint8_t* bytes, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    emit_char("0123456789abcdef"[bytes[i] >> 4]);
    emit_char("0123456789abcdef"[bytes[i] & 15]);
  }
}

void info_list(const char* key, const uint64_t* values, unsigned n) {
  info_begin(key);
  for (unsigned i = 0; i < n; ++i) {
    if (i) emit_char(' ');
    emit_hex(values[i]);
  }
  end_line();
}

// "name_NN" with a two-digit decimal index.
void indexed_key(char* key, unsigned length, unsigned index) {
  key[length - 2] = static_cast<char>('0' + index / 10 % 10);
  key[length - 1] = static_cast<char>('0' + index % 10);
}

uint16_t u16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint64_t u64_at(const uint8_t* p) {
  uint64_t v = 0;
  for (unsigned i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

void report_display(const display_record& d) {
  info_hex("display_class", d.display_class);
  const uint64_t text[] = {d.text_mode_number, d.text_columns, d.text_rows, d.font_height,
                           d.active_display_page};
  info_list("display_text", text, 5);
  const uint64_t cursor[] = {d.cursor_column, d.cursor_row, d.cursor_flags};
  info_list("display_cursor", cursor, 3);
  info_hex("display_adapter_bx", d.adapter_info_bx);
  const uint64_t frame[] = {d.frame_width,      d.frame_height,     d.frame_depth,
                            d.frame_line_bytes, d.frame_base_low,   d.frame_memory_size,
                            d.frame_page_count, d.vbe_mode_attributes};
  info_list("display_frame", frame, 8);
  const uint64_t colours[] = {d.red_bits,  d.red_shift,  d.green_bits, d.green_shift,
                              d.blue_bits, d.blue_shift, d.spare_bits, d.spare_shift};
  info_list("display_colours", colours, 8);
  const uint64_t entry[] = {d.vbe_entry_segment, d.vbe_entry_offset};
  info_list("display_vbe_entry", entry, 2);
}

// EDID: all 0x13 when the setup program could not read one, all 0 when no
// setup program ran; otherwise a base block with its header and checksum.
void report_and_check_edid(const uint8_t* edid) {
  bool all_fill = true, all_zero = true;
  uint8_t sum = 0;
  for (unsigned i = 0; i < edid_bytes; ++i) {
    all_fill = all_fill && edid[i] == edid_unread_fill;
    all_zero = all_zero && edid[i] == 0;
    sum = static_cast<uint8_t>(sum + edid[i]);
  }
  info_begin("display_edid");
  if (all_fill) {
    emit_text("unread");
  } else if (all_zero) {
    emit_text("zero");
  } else {
    emit_hex_bytes(edid, 20);
  }
  end_line();
  static const uint8_t header[8] = {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
  bool valid = true;
  for (unsigned i = 0; i < 8; ++i) valid = valid && edid[i] == header[i];
  if (all_fill || all_zero || (valid && sum == 0)) {
    check_pass("display_edid");
  } else {
    check_fail_begin("display_edid");
    emit_text(valid ? "checksum " : "no EDID header, sum ");
    emit_hex(sum);
    end_line();
  }
}

// Only reported: a loader that copies the image's first sector leaves the
// image's bytes in these kept fields, so no rule holds on every road; the
// boot test compares them with the disks it attached.
void report_disks(const boot_parameter_block& block) {
  info_decimal("disk_record_count", block.disk_record_count);
  info_decimal("disk_signature_count", block.disk_signature_count);
  unsigned records = block.disk_record_count <= disk_record_capacity ? block.disk_record_count : 0;
  char key[] = "disk_record_00";
  for (unsigned i = 0; i < records; ++i) {
    const disk_record& r = block.disk_records[i];
    const uint8_t* p = r.device_parameters;
    indexed_key(key, sizeof key - 1, i);
    // drive, version, interface bits, CHS maxima, then the AH=48h buffer's
    // size, total sectors and bytes per sector.
    const uint64_t fields[] = {r.drive_number, r.edd_version, r.interface_bits, r.chs_cylinders_max,
                               r.chs_heads_max, r.chs_sectors_per_track, u16_at(p), u64_at(p + 0x10),
                               u16_at(p + 0x18)};
    info_list(key, fields, 9);
  }
  char signature_key[] = "disk_signature_00";
  for (unsigned i = 0; i < disk_signature_slots; ++i) {
    if (block.disk_signatures[i] == 0) continue;
    indexed_key(signature_key, sizeof signature_key - 1, i);
    info_hex(signature_key, block.disk_signatures[i]);
  }
}

}  // namespace

void report_and_check_setup_block(const boot_parameter_block& block) {
  info_hex("e801_memory_kib", block.e801_memory_kib);
  info_hex("bios88_memory_kib", block.display.bios88_memory_kib);
  const uint64_t e980[] = {block.bios_e980_registers[0], block.bios_e980_registers[1],
                           block.bios_e980_registers[2], block.bios_e980_registers[3]};
  info_list("bios_e980_registers", e980, 4);
  info_hex("keyboard_shift_state", block.keyboard_shift_state);
  info_hex("video_mode_request", block.header_copy.video_mode_request);
  info_begin("header_copy");
  emit_hex_bytes(reinterpret_cast<const uint8_t*>(&block.header_copy), sizeof block.header_copy);
  end_line();
  report_display(block.display);
  report_and_check_edid(block.display_edid);
  report_disks(block);
}
