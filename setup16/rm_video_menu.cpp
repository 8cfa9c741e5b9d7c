// The video step: text-screen snapshot and restore, the mode prompt and
// menu, and resolving a mode number to an adapter's record.
#include "setup16/rm_video.h"
#include "setup16/setup.h"

namespace {

// Brings the display to the requested mode. Text state is read from the BIOS into
// setup_block.display, the screen's cells are copied to the heap, adapters are probed, and the
// number is applied, with a new prompt after each failure. The text state is then read again and
// the saved cells are written back at the new size. Probing fills in the record counts that the
// menu and the number lookup walk, so it has to come before both.
constexpr uint16_t mode_ask = 0xfffd;
constexpr uint16_t mode_extended = 0xfffe;
constexpr uint16_t mode_normal = 0xffff;
constexpr uint16_t mode_keep = 0x0f04;
constexpr uint16_t blank_cell = 0x0720;
// Digits 28, 12, 10 and 23 give 28*4096 + 12*256 + 10*16 + 23 = 0x1ccb7. That lies above 0xffff,
// so no four hex digits can produce it, and it must be compared before the value is narrowed to 16
// bits.
constexpr uint32_t scan_word = 0x1ccb7;  // "scan" read as base-36 digits in base 16
constexpr unsigned key_wait_second_changes = 30;

struct {
  uint32_t columns, rows, cursor_x, cursor_y;
  uint8_t* buffer;
} saved_screen;
uint32_t text_memory_segment;
// Indexed by an adapter's unsafe value, 0 or 1, so each group is probed once and a second scan
// skips detection.
uint8_t adapter_probe_done[2];

interrupt_register_image bios(uint8_t number, uint32_t eax, uint32_t ebx = 0, uint32_t edx = 0) {
  interrupt_register_image r;
  rm_register_image_reset(&r);
  r.eax = eax;
  r.ebx = ebx;
  r.edx = edx;
  rm_bios_call(number, &r, &r);
  return r;
}

void cursor_snapshot() {
  interrupt_register_image r = bios(0x10, 0x0300);
  display_record& d = setup_block.display;
  d.cursor_column = low_byte(r.edx);
  d.cursor_row = high_byte(r.edx);
  uint8_t ch = high_byte(r.ecx), cl = low_byte(r.ecx);
  // Hidden when bit 5 of the start line is set or the end line comes before the start: CH 0x0d
  // with CL 0x0e is visible, the reverse is not.
  if ((ch & 0x20) || (cl & 0x1f) < (ch & 0x1f)) d.cursor_flags |= 1;
}

void text_mode_snapshot() {
  cursor_snapshot();
  interrupt_register_image r = bios(0x10, 0x0f00);
  display_record& d = setup_block.display;
  d.text_mode_number = low_byte(r.eax) & 0x7f;
  d.active_display_page = high_byte(r.ebx);
  text_memory_segment = d.text_mode_number == 7 ? 0xb000 : 0xb800;
  d.font_height = rm_linear_read16(bda_font_height);
  uint32_t columns = forced_text_columns ? forced_text_columns : rm_linear_read16(bda_text_columns);
  // The row byte in the BIOS data area exists from EGA on, so class 0 is taken as 25 rows. It
  // holds rows minus one: 24 means 25.
  uint32_t rows = forced_text_rows         ? forced_text_rows
                  : adapter_class == 0     ? 25
                                           : rm_linear_read8(bda_text_rows_minus_one) + 1u;
  d.text_columns = static_cast<uint8_t>(columns);
  d.text_rows = static_cast<uint8_t>(rows);
}

uint32_t text_memory() { return text_memory_segment * 16; }

void save_screen() {
  const display_record& d = setup_block.display;
  saved_screen = {d.text_columns, d.text_rows, d.cursor_column, d.cursor_row, nullptr};
  uint32_t cells = saved_screen.columns * saved_screen.rows;
  // Keeps 512 bytes spare beyond the cells: 80x25 needs 4512 free bytes and takes 4000. With less,
  // buffer stays null and restore_screen does nothing.
  if (rm_heap_free_bytes() < (cells + 256) * 2) return;
  saved_screen.buffer = static_cast<uint8_t*>(rm_heap_alloc(cells * 2));
  rm_copy_fs_source(saved_screen.buffer, text_memory(), cells * 2);
}

// Crops or pads the saved cells to the size in setup_block.display, so text_mode_snapshot must run
// after the mode change. Going from 80x25 to 132x43 gives 25 rows of 80 copied and 52 blank cells,
// then 18 blank rows.
void restore_screen() {
  if (!screen_restore_wanted || graphics_mode_set || !saved_screen.buffer) return;
  const display_record& d = setup_block.display;
  uint32_t columns = d.text_columns, rows = d.text_rows;
  uint32_t copied = saved_screen.columns < columns ? saved_screen.columns : columns;
  for (uint32_t y = 0; y < rows; ++y) {
    uint32_t row = text_memory() + y * columns * 2;
    uint32_t x = 0;
    if (y < saved_screen.rows) {
      rm_copy_fs_target(row, saved_screen.buffer + y * saved_screen.columns * 2, copied * 2);
      x = copied;
    }
    for (; x < columns; ++x) rm_linear_write16(row + x * 2, blank_cell);
  }
  uint32_t cx = saved_screen.cursor_x, cy = saved_screen.cursor_y;
  if (columns <= cx) cx = columns - 1;
  if (rows <= cy) cy = rows - 1;
  bios(0x10, 0x0200, 0, (cy << 8) | cx);
  cursor_snapshot();
}

void adapters_enumerate(uint32_t unsafe) {
  if (adapter_probe_done[unsafe]) return;
  adapter_probe_done[unsafe] = 1;
  for (display_adapter_record& a : display_adapters) {
    if (a.unsafe == unsafe) a.count = static_cast<uint32_t>(a.detect_entry());
  }
}

bool keystroke_waiting() { return !(bios(0x16, 0x0100).eflags & eflags_zero); }
uint8_t rtc_seconds() { return high_byte(bios(0x1a, 0x0200).edx); }
uint8_t key_read() { return low_byte(bios(0x16, 0x0000).eax); }

void keystrokes_discard() {
  while (keystroke_waiting()) key_read();
}

// Returns 0 on timeout. A key with no ASCII code also reads as 0, so the caller sees the two
// alike.
uint8_t keystroke_or_timeout() {
  uint8_t seconds = rtc_seconds();
  unsigned changes = 0;
  for (;;) {
    if (keystroke_waiting()) return key_read();
    uint8_t now = rtc_seconds();
    if (now != seconds) {
      seconds = now;
      if (++changes == key_wait_second_changes) return 0;
    }
  }
}

char menu_label(unsigned n) {
  if (n < 10) return static_cast<char>('0' + n);
  if (n < 36) return static_cast<char>('a' + n - 10);
  return ' ';
}

void show_menu() {
  uint32_t total = 0;
  for (const display_adapter_record& a : display_adapters) total += a.count;
  unsigned columns = total > 19 ? 3 : 1;
  for (unsigned c = 0; c < columns; ++c) rm_emit_text("Mode: Resolution:  Type: ");
  rm_emit_text("\n");
  unsigned listed = 0;
  for (const display_adapter_record& a : display_adapters) {
    for (uint32_t i = 0; i < a.count; ++i) {
      const video_mode_record& m = a.mode_list[i];
      if (!m.x || !m.y) continue;
      char resolution[16];
      if (m.depth) {
        rm_sprintf(resolution, sizeof resolution, "%dx%d", m.y, m.depth);
      } else {
        rm_sprintf(resolution, sizeof resolution, "%d", m.y);
      }
      uint16_t id = m.id ? m.id : static_cast<uint16_t>((m.y << 8) + m.x);
      rm_printf("%c %03X %4dx%-7s %-6s", menu_label(listed), id, m.x, resolution, a.name);
      if (++listed % columns == 0) rm_emit_text("\n");
    }
  }
  if (listed % columns) rm_emit_text("\n");
  rm_emit_text("Enter a video mode or \"scan\" to scan for additional modes: ");
}

// Up to four characters 0-9, A-Z, a-z, read as base-36 digits in base 16.
uint32_t read_mode_input(unsigned* length) {
  char input[4];
  unsigned n = 0;
  for (;;) {
    uint8_t key = key_read();
    if (key == 0x0d) {
      rm_emit_text("\n");
      break;
    }
    if (key == 0x08) {
      if (n) {
        --n;
        rm_emit_text("\b \b");
      }
      continue;
    }
    bool alnum = (key >= '0' && key <= '9') || ((key | 0x20) >= 'a' && (key | 0x20) <= 'z');
    if (alnum && n < sizeof input) {
      input[n++] = static_cast<char>(key);
      rm_emit_char(static_cast<char>(key));
    }
  }
  uint32_t value = 0;
  for (unsigned i = 0; i < n; ++i) {
    char c = input[i];
    unsigned digit = (c >= '0' && c <= '9') ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    // Digits go up to 35, so the single label g gives 16 and works as a menu position. The largest
    // input, zzzz, gives 152915, well within 32 bits.
    value = value * 16 + digit;
  }
  *length = n;
  return value;
}

uint16_t menu_choice() {
  for (;;) {
    show_menu();
    unsigned length;
    uint32_t value = read_mode_input(&length);
    if (length == 0) return mode_keep;
    if (value != scan_word) return static_cast<uint16_t>(value);
    adapters_enumerate(1);
  }
}

uint16_t mode_prompt() {
  rm_emit_text("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
  // Keys typed before the prompt are dropped so they can't answer it. In the loop below, an
  // unexpected key rings the bell and starts a fresh wait.
  keystrokes_discard();
  for (;;) {
    uint8_t key = keystroke_or_timeout();
    if (key == 0 || key == ' ') return mode_keep;
    if (key == 0x0d) return menu_choice();
    rm_emit_char('\a');
  }
}

// Accepts a position in the combined list, the record's id, or its size packed as rows and
// columns: 80x25 is (25 << 8) + 80 = 0x1950, the number the menu shows for a record without an id.
bool record_matches(const video_mode_record& r, uint32_t m, uint32_t n) {
  return (m == n && (r.x || r.y)) || m == r.id || m == static_cast<uint32_t>((r.y << 8) + r.x);
}

void recompute_display_end() {
  uint32_t rows = forced_text_rows ? forced_text_rows : rm_linear_read8(bda_text_rows_minus_one) + 1u;
  uint32_t lines = rows * rm_linear_read8(bda_font_height) - 1;
  uint16_t crtc = rm_crtc_index_port();
  // Bit 7 of register 0x11 write-protects registers 0 to 7, so it is cleared before 0x07 is
  // changed.
  rm_vga_reg_write(crtc, 0x11, rm_vga_reg_read(crtc, 0x11) & 0x7f);
  rm_vga_reg_write(crtc, 0x12, static_cast<uint8_t>(lines));
  uint8_t overflow = rm_vga_reg_read(crtc, 0x07);
  // Bits 8 and 9 of the last line go to bits 1 and 6 here, which 0xbd clears first. 25 rows of 16
  // lines end at 399 = 0x18f: 0x8f in register 0x12, bit 1 set, bit 6 clear.
  rm_vga_reg_write(crtc, 0x07,
                   static_cast<uint8_t>((overflow & 0xbd) | ((lines >> 7) & 0x02) | ((lines >> 3) & 0x40)));
}

}  // namespace

int rm_video_mode_listed(uint16_t id) {
  for (const display_adapter_record& a : display_adapters) {
    for (uint32_t i = 0; i < a.count; ++i) {
      if (a.mode_list[i].id == id) return 1;
    }
  }
  return 0;
}

int rm_mode_number_apply(uint16_t mode) {
  if (mode == mode_keep) return 0;
  // Translated before the mask below; otherwise bit 15 of 0xffff and 0xfffe would count as a
  // request to recompute the display end.
  if (mode == mode_normal) mode = 0x0f00;
  if (mode == mode_extended) mode = 0x0f01;
  uint32_t m = mode & 0x7fff;
  int result = -1;
  uint32_t n = 0;
  bool matched = false;
  for (display_adapter_record& a : display_adapters) {
    for (uint32_t i = 0; i < a.count && !matched; ++i) {
      video_mode_record& r = a.mode_list[i];
      if (record_matches(r, m, n)) {
        matched = true;
        // The first match decides: if its switch fails, no later record or number range is tried
        // and the caller gets -1.
        result = a.switch_entry(&r) ? -1 : 0;
      }
      if (r.x || r.y) ++n;
    }
  }
  if (!matched) {
    for (display_adapter_record& a : display_adapters) {
      if (m >= a.ext_first && m < static_cast<uint32_t>(a.ext_first) + a.ext_count) {
        video_mode_record r = {static_cast<uint16_t>(m), 0, 0, 0};
        matched = true;
        result = a.switch_entry(&r) ? -1 : 0;
        break;
      }
    }
  }
  if (result != 0) return -1;
  // Runs after the switch because it edits the registers and reads the font height of the new
  // mode.
  if (mode & 0x8000) recompute_display_end();
  return 0;
}

void rm_display_mode_step() {
  uint16_t mode = setup_block.header_copy.video_mode_request;
  // Rewinds the heap, dropping whatever was allocated there before this step.
  setup_heap_next = setup_working_end;
  if (!graphics_mode_set) text_mode_snapshot();
  save_screen();
  adapters_enumerate(0);
  if (mode == mode_ask) mode = mode_prompt();
  while (rm_mode_number_apply(mode) != 0) {
    rm_printf("Undefined video mode number: %x\n", mode);
    mode = mode_prompt();
  }
  // Stores the number finally accepted, which is mode_keep if the prompt was declined or timed
  // out.
  setup_block.header_copy.video_mode_request = mode;
  rm_edid_read();
  if (!graphics_mode_set) text_mode_snapshot();
  restore_screen();
}
