// The VGA, VESA and BIOS display adapters: probing, mode lists, switching,
// and the monitor's EDID.
#include "setup16/rm_video.h"

#include "setup16/setup.h"

// Finds the display modes each adapter offers, switches to a chosen one and records the resulting
// screen in setup_block. The detect functions return a count and leave a mode list, either a fixed
// table or records built on the heap; the switch functions take one such record. VGA detection
// must come before BIOS detection, which depends on adapter_class, and VESA detection fills the
// controller buffer that the VESA switch and the EDID read use later. Probing BIOS modes really
// changes the screen, so the starting mode is set again afterwards.
uint32_t adapter_class;
uint32_t graphics_mode_set;
uint32_t screen_restore_wanted;
uint32_t forced_text_columns;
uint32_t forced_text_rows;
uint8_t vbe_mode_info_buffer[256];
uint8_t vbe_controller_info_buffer[256];

namespace {

constexpr uint32_t vbe_ok = 0x004f;

const video_mode_record cga_modes[] = {{0x0f00, 80, 25, 0}};
const video_mode_record ega_modes[] = {{0x0f00, 80, 25, 0}, {0x0f01, 80, 43, 0}};
const video_mode_record vga_modes[] = {
    {0x0f00, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0}, {0x0f03, 80, 28, 0},
    {0x0f05, 80, 30, 0}, {0x0f06, 80, 34, 0}, {0x0f07, 80, 60, 0},
};
struct vga_class {
  const char* name;
  const video_mode_record* modes;
  uint32_t count;
};
// Indexed by adapter_class; each count must match the length of its array.
const vga_class vga_classes[] = {
    {"CGA/MDA/HGC", cga_modes, 1},
    {"EGA", ega_modes, 2},
    {"VGA", vga_modes, 7},
};

uint32_t int10(uint32_t eax, uint32_t ebx = 0, uint32_t ecx = 0, interrupt_register_image* out = nullptr) {
  interrupt_register_image r;
  rm_register_image_reset(&r);
  r.eax = eax;
  r.ebx = ebx;
  r.ecx = ecx;
  interrupt_register_image result;
  if (!out) out = &result;
  rm_bios_call(0x10, &r, out);
  return out->eax;
}

// Copies the bytes because BIOS fields need not be aligned for T.
template <typename T>
T buffer_field(const uint8_t* buffer, unsigned offset) {
  T value;
  __builtin_memcpy(&value, buffer + offset, sizeof value);
  return value;
}

// Each call overwrites the one shared buffer, so callers must take their fields before asking
// about another mode. Clearing it first makes fields the BIOS skips read as zero.
uint32_t vbe_mode_info(uint16_t mode) {
  __builtin_memset(vbe_mode_info_buffer, 0, sizeof vbe_mode_info_buffer);
  interrupt_register_image r;
  rm_register_image_reset(&r);
  r.eax = 0x4f01;
  r.ecx = mode;
  r.edi = rm_near_offset(vbe_mode_info_buffer);
  rm_bios_call(0x10, &r, &r);
  return low_word(r.eax);
}

// Supported (bit 0) with BIOS text output (bit 2) and not graphics (bit 4).
bool vbe_text_mode(uint16_t attributes) { return (attributes & 0x15) == 0x05; }
// Needs supported, colour, graphics and linear frame buffer, bits 0, 3, 4 and 7; 0x9b passes, 0x1b
// does not.
bool vbe_graphics_attributes(uint16_t attributes) { return (attributes & 0x99) == 0x99; }

video_mode_record* new_heap_record() {
  if (rm_heap_free_bytes() < sizeof(video_mode_record)) return nullptr;
  return static_cast<video_mode_record*>(rm_heap_alloc(sizeof(video_mode_record)));
}

void load_8x8_glyphs() {
  int10(0x1112);
  int10(0x1200, 0x20);
  // Cursor emulation goes off before the shape is set, or the BIOS could rescale the scan lines
  // given next.
  int10(0x1201, 0x34);
  int10(0x0100, 0, 0x0607);
}

void load_8x14_glyphs() {
  int10(0x1111);
  int10(0x1201, 0x34);
  int10(0x0100, 0, 0x0b0c);
}

void crtc_480_line_timing() {
  // Register 0x11 must come first: its bit 7 write-protects registers 0 to 7, and 0x0c clears it.
  static const uint8_t registers[][2] = {{0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea},
                                         {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04}};
  uint16_t crtc = rm_crtc_index_port();
  for (const auto& r : registers) rm_vga_reg_write(crtc, r[0], r[1]);
  // Read at 0x3cc but written at 0x3c2. Bit 0 is among those kept, so the CRTC stays at the same
  // port.
  port_write8((port_read8(0x3cc) & 0x0d) | 0xe2, 0x3c2);
}

void crtc_display_end(uint16_t lines) {
  uint16_t crtc = rm_crtc_index_port();
  rm_vga_reg_write(crtc, 0x07, 0x3e);
  // Only the low eight bits fit here; bit 8 comes from the 0x3e in register 7. For 480 lines, 479
  // is 0x1df and 0xdf is written.
  rm_vga_reg_write(crtc, 0x12, static_cast<uint8_t>(lines - 1));
}

}  // namespace

// The order is fixed, as the detect functions reach their own entries by index 0, 1 and 2.
display_adapter_record display_adapters[display_adapter_count] = {
    {"VGA", rm_vga_card_switch, rm_vga_card_detect, nullptr, 0, 0, 0, 0},
    {"VESA", rm_vesa_card_switch, rm_vesa_card_detect, nullptr, 0, 0, 0x200, 0x200},
    {"BIOS", rm_bios_card_switch, rm_bios_card_detect, nullptr, 0, 1, 0x100, 0x80},
};

uint16_t rm_crtc_index_port() { return (port_read8(0x3cc) & 1) ? 0x3d4 : 0x3b4; }

uint8_t rm_vga_reg_read(uint16_t port, uint8_t index) {
  port_write8(index, port);
  return port_read8(port + 1);
}

void rm_vga_reg_write(uint16_t port, uint8_t index, uint8_t value) {
  // One word write sets both ports: the index goes to the port and the value to the next one.
  port_write16(static_cast<uint16_t>((value << 8) | index), port);
}

int rm_vga_card_detect() {
  interrupt_register_image r;
  int10(0x1200, 0x10, 0, &r);
  setup_block.display.adapter_info_bx = low_word(r.ebx);
  uint32_t cls = 0;
  // BL comes back unchanged when the BIOS lacks this EGA call, which leaves class 0.
  if (low_byte(r.ebx) != 0x10) {
    cls = 1;
    if (low_byte(int10(0x1a00)) == 0x1a) {
      cls = 2;
      setup_block.display.display_class = 1;
    }
  }
  adapter_class = cls;
  display_adapter_record& vga = display_adapters[0];
  vga.name = vga_classes[cls].name;
  vga.mode_list = const_cast<video_mode_record*>(vga_classes[cls].modes);
  return static_cast<int>(vga_classes[cls].count);
}

int rm_vga_card_switch(video_mode_record* mode) {
  // Mode 7 is kept for monochrome; anything else starts from mode 3. Fonts and timing must follow,
  // because a mode set resets them.
  uint8_t base = (low_byte(int10(0x0f00)) == 7) ? 7 : 3;
  int10(base);
  screen_restore_wanted = 1;
  forced_text_columns = mode->x;
  forced_text_rows = mode->y;
  switch (mode->id) {
    case 0x0f01:
      load_8x8_glyphs();
      break;
    case 0x0f02:
      // The choice of 350 scan lines takes effect only at the next mode set, hence the mode 3
      // call; 350 / 8 gives 43 rows.
      int10(0x1201, 0x30);
      int10(0x0003);
      load_8x8_glyphs();
      break;
    case 0x0f03:
      load_8x14_glyphs();
      break;
    case 0x0f05:
      crtc_480_line_timing();
      crtc_display_end(480);
      break;
    case 0x0f06:
      crtc_480_line_timing();
      load_8x14_glyphs();
      // 34 rows of 14 lines make 476. It comes after the font load, which makes the BIOS
      // recalculate the display end.
      crtc_display_end(476);
      break;
    case 0x0f07:
      crtc_480_line_timing();
      load_8x8_glyphs();
      crtc_display_end(480);
      break;
  }
  return 0;
}

int rm_vesa_card_detect() {
  // The list starts at the next free heap address and relies on the records following one another,
  // so nothing else may be allocated during the loop.
  video_mode_record* list = reinterpret_cast<video_mode_record*>(rm_heap_aligned_next());
  display_adapters[1].mode_list = list;
  interrupt_register_image r;
  rm_register_image_reset(&r);
  r.eax = 0x4f00;
  r.edi = rm_near_offset(vbe_controller_info_buffer);
  rm_bios_call(0x10, &r, &r);
  if (low_word(r.eax) != vbe_ok || rm_strncmp(reinterpret_cast<const char*>(vbe_controller_info_buffer), "VESA", 4) ||
      buffer_field<uint16_t>(vbe_controller_info_buffer, 4) <= 0x0101)
    return 0;
  uint16_t list_offset = buffer_field<uint16_t>(vbe_controller_info_buffer, 14);
  uint16_t list_segment = buffer_field<uint16_t>(vbe_controller_info_buffer, 16);
  uint32_t list_linear = static_cast<uint32_t>(list_segment) * 16 + list_offset;
  // The list has no length: it ends at 0xffff. Bound the walk by the
  // buffer it lies in - our controller buffer, or else its own segment.
  uint32_t buffer_linear = rm_linear_of(vbe_controller_info_buffer);
  uint32_t list_end = static_cast<uint32_t>(list_segment) * 16 + 0x10000;
  if (list_linear >= buffer_linear && list_linear < buffer_linear + sizeof vbe_controller_info_buffer)
    list_end = buffer_linear + sizeof vbe_controller_info_buffer;
  int count = 0;
  for (uint32_t p = list_linear; p + 2 <= list_end; p += 2) {
    uint16_t m = rm_linear_read16(p);
    if (m == 0xffff || rm_heap_free_bytes() < sizeof(video_mode_record)) break;
    // With numbers capped at 0x1ff, the stored ids stay within 0x200 to 0x3ff.
    if (m > 0x1ff || vbe_mode_info(m) != vbe_ok) continue;
    uint16_t attributes = buffer_field<uint16_t>(vbe_mode_info_buffer, 0);
    uint16_t depth;
    if (vbe_text_mode(attributes)) {
      depth = 0;
    } else if (vbe_graphics_attributes(attributes) &&
               (vbe_mode_info_buffer[0x1b] == 4 || vbe_mode_info_buffer[0x1b] == 6) &&
               vbe_mode_info_buffer[0x18] == 1) {
      depth = vbe_mode_info_buffer[0x19];
    } else {
      continue;
    }
    // Cannot be null: the free space was checked at the top of this pass and nothing has been
    // allocated since.
    video_mode_record* rec = new_heap_record();
    *rec = {static_cast<uint16_t>(m + 0x200), buffer_field<uint16_t>(vbe_mode_info_buffer, 0x12),
            buffer_field<uint16_t>(vbe_mode_info_buffer, 0x14), depth};
    ++count;
  }
  return count;
}

int rm_vesa_card_switch(video_mode_record* mode) {
  uint16_t vbe_mode = static_cast<uint16_t>(mode->id - 0x200);
  // Asked again because the buffer holds whichever mode was queried last.
  if (vbe_mode_info(vbe_mode) != vbe_ok) return -1;
  uint16_t attributes = buffer_field<uint16_t>(vbe_mode_info_buffer, 0);
  bool text = vbe_text_mode(attributes);
  if (!text) {
    if (!vbe_graphics_attributes(attributes)) return -1;
    // Bit 14 requests the linear frame buffer: id 0x318 becomes 0x118, then 0x4118.
    vbe_mode |= 0x4000;
  }
  if (low_word(int10(0x4f02, vbe_mode)) != vbe_ok) return -1;
  graphics_mode_set = text ? 0 : 1;
  if (text) {
    forced_text_columns = mode->x;
    forced_text_rows = mode->y;
    screen_restore_wanted = 1;
    return 0;
  }
  display_record& d = setup_block.display;
  const uint8_t* info = vbe_mode_info_buffer;
  d.display_class = 0x23;
  d.vbe_mode_attributes = attributes;
  d.frame_line_bytes = buffer_field<uint16_t>(info, 0x10);
  d.frame_width = buffer_field<uint16_t>(info, 0x12);
  d.frame_height = buffer_field<uint16_t>(info, 0x14);
  d.frame_depth = info[0x19];
  d.frame_page_count = info[0x1d];
  d.frame_base_low = buffer_field<uint32_t>(info, 0x28);
  // Fills eight one-byte fields at once, so the size and shift pairs in display_record must keep
  // the VBE order from red_bits on.
  __builtin_memcpy(&d.red_bits, info + 0x1f, 8);
  d.frame_memory_size = buffer_field<uint16_t>(vbe_controller_info_buffer, 0x12);
  if (d.frame_depth <= 8) {
    uint8_t dac_bits = 6;
    // Palette entries have 6 bits per colour unless the controller can switch width; then 8 are
    // requested and BH tells what was granted.
    if (vbe_controller_info_buffer[10] & 1) {
      interrupt_register_image r;
      if (low_word(int10(0x4f08, 0x0800, 0, &r)) == vbe_ok) dac_bits = high_byte(r.ebx);
    }
    d.red_bits = d.green_bits = d.blue_bits = d.spare_bits = dac_bits;
    d.red_shift = d.green_shift = d.blue_shift = d.spare_shift = 0;
  }
  interrupt_register_image r;
  if (low_word(int10(0x4f0a, 0, 0, &r)) == vbe_ok) {
    d.vbe_entry_segment = r.es;
    d.vbe_entry_offset = low_word(r.edi);
  }
  return 0;
}

int rm_bios_mode_by_number(uint8_t mode) {
  int10(mode);
  uint8_t now = low_byte(int10(0x0f00));
  screen_restore_wanted = 1;
  // A BIOS may ignore a mode it lacks, so the mode is read back, without the keep-memory flag in
  // bit 7. On a mismatch the starting text mode is set again if needed.
  if ((now & 0x7f) == mode) return 0;
  if ((now & 0x7f) != setup_block.display.text_mode_number) int10(setup_block.display.text_mode_number);
  return -1;
}

int rm_bios_card_switch(video_mode_record* mode) { return rm_bios_mode_by_number(static_cast<uint8_t>(mode->id)); }

int rm_bios_card_detect() {
  if (adapter_class != 1 && adapter_class != 2) return 0;
  uint8_t remembered = setup_block.display.text_mode_number;
  display_adapters[2].mode_list = reinterpret_cast<video_mode_record*>(rm_heap_aligned_next());
  int count = 0;
  for (uint16_t id = 0x114; id <= 0x17f && rm_heap_free_bytes() >= sizeof(video_mode_record); ++id) {
    if (rm_video_mode_listed(id)) continue;
    if (rm_bios_mode_by_number(static_cast<uint8_t>(id - 0x100)) != 0) continue;
    // Both the attribute and the graphics controller must report text, or the mode is skipped.
    if ((rm_vga_reg_read(0x3c0, 0x10) & 1) || (rm_vga_reg_read(0x3ce, 0x06) & 1)) continue;
    // This is the low byte of the cursor address, expected to be zero just after a mode set.
    if (rm_vga_reg_read(rm_crtc_index_port(), 0x0f) != 0) continue;
    video_mode_record* rec = new_heap_record();
    *rec = {id, rm_linear_read16(bda_text_columns),
            static_cast<uint16_t>(rm_linear_read8(bda_text_rows_minus_one) + 1), 0};
    ++count;
  }
  rm_bios_mode_by_number(remembered);
  return count;
}

void rm_edid_read() {
  // The fill pattern stays in place when no EDID can be read.
  __builtin_memset(setup_block.display_edid, 0x13, sizeof setup_block.display_edid);
  // Needs VBE 2.0 or later; the version is zero, and the read is skipped, if no controller data
  // was stored.
  if (buffer_field<uint16_t>(vbe_controller_info_buffer, 4) <= 0x01ff) return;
  interrupt_register_image r;
  rm_register_image_reset(&r);
  r.eax = 0x4f15;
  r.es = 0;
  rm_bios_call(0x10, &r, &r);
  if (low_word(r.eax) != vbe_ok) return;
  rm_register_image_reset(&r);
  r.eax = 0x4f15;
  r.ebx = 1;
  r.edi = rm_near_offset(setup_block.display_edid);
  rm_bios_call(0x10, &r, nullptr);
}
