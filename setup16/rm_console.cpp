// Character output through the BIOS teletype and the console UART, the
// formatter, the command-line lookups and the serial-port choice.
#include "setup16/setup.h"

// While 0, characters go to the BIOS screen only; a port stored by rm_uart_setup makes
// rm_emit_char copy each one there too.
uint32_t setup_serial_base;

namespace {

// Indexed by the digit after "ttyS": 0 or 1.
const uint16_t setup_serial_port_bases[2] = {0x3f8, 0x2f8};
const char formatter_digits[] = "0123456789ABCDEF";
// The divisor for a speed is this value over the speed: 115200 / 9600 = 12.
constexpr int32_t uart_clock = 115200;
constexpr int32_t default_baud = 9600;
constexpr uint32_t transmit_wait_reads = 0xffff;
// rm_printf's buffer: the stack may be 1 KiB in all (an old loader with its
// own stack segment), and the longest message, a menu line, needs less
// than 90 bytes.
constexpr uint32_t printf_buffer_bytes = 128;

}  // namespace

void rm_emit_char(char c) {
  // The carriage return goes first, to both outputs; the recursion is one level deep because '\r'
  // fails this test.
  if (c == '\n') rm_emit_char('\r');
  interrupt_register_image r;
  rm_register_image_reset(&r);
  r.eax = 0x0e00 | static_cast<uint8_t>(c);
  r.ebx = 7;
  r.ecx = 1;
  rm_bios_call(0x10, &r, nullptr);
  if (setup_serial_base == 0) return;
  uint16_t base = static_cast<uint16_t>(setup_serial_base);
  // Bit 5 of the line status says the transmitter can take a byte. After 65535 reads the byte is
  // written anyway, so a dead UART slows the boot but cannot hang it.
  for (uint32_t i = 0; i < transmit_wait_reads && !(port_read8(base + 5) & 0x20); ++i) rm_spin_hint();
  port_write8(static_cast<uint8_t>(c), base);
}

void rm_emit_text(const char* s) {
  while (*s) rm_emit_char(*s++);
}

namespace {

enum : unsigned {
  fmt_zero_pad = 1,
  fmt_signed = 2,
  fmt_plus = 4,
  fmt_space = 8,
  fmt_left = 0x10,
  fmt_lower = 0x20,
  fmt_prefix = 0x40,
};

// Output that counts every byte but stores only what fits before the NUL.
struct bounded_output {
  char* buf;
  uint32_t size;
  uint32_t length;
  void put(char c) {
    // With size 4 this stores three characters and leaves the last byte for the NUL; size 0 stores
    // nothing.
    if (length + 1 < size) buf[length] = c;
    ++length;
  }
  void repeat(char c, int n) {
    while (n-- > 0) put(c);
  }
};

// Writes padding, sign, prefix, precision zeros and digits, in that order. Each part is first
// taken off width, so what remains is the padding: 255 in base 16 with width 6, prefix and lower
// case leaves 6 - 2 - 2 = 2 and gives two spaces and "0xff"; with zero padding it gives "0x00ff".
void rm_format_number(bounded_output& out, uint32_t value, unsigned base, int width, int precision,
                      unsigned flags) {
  if (flags & fmt_left) flags &= ~fmt_zero_pad;
  char pad = (flags & fmt_zero_pad) ? '0' : ' ';
  char sign = 0;
  if ((flags & fmt_signed) && static_cast<int32_t>(value) < 0) {
    sign = '-';
    // Unsigned negation also holds for the most negative value: 0x80000000 stays itself and prints
    // as 2147483648 after the sign.
    value = 0u - value;
  } else if (flags & fmt_plus) {
    sign = '+';
  } else if (flags & fmt_space) {
    sign = ' ';
  }
  if (sign) --width;
  if (flags & fmt_prefix) width -= base == 16 ? 2 : base == 8 ? 1 : 0;
  // The longest case, a 32-bit value in octal, needs 11 digits.
  char digits[12];
  int count = 0;
  char lower = (flags & fmt_lower) ? 0x20 : 0;
  do {
    // Digits come out lowest first and are printed backwards below. Setting bit 0x20 turns 'A'
    // into 'a' and leaves '0' to '9' as they are, since they already have it.
    digits[count++] = static_cast<char>(formatter_digits[value % base] | lower);
    value /= base;
  } while (value != 0);
  // A precision that was not given is -1, so it rises to the digit count here.
  if (precision < count) precision = count;
  width -= precision;
  // Spaces go before the sign, zeros after the sign and prefix, and left-aligned padding after the
  // digits. Clearing width keeps the later steps from padding again.
  if (!(flags & (fmt_zero_pad | fmt_left))) out.repeat(' ', width), width = 0;
  if (sign) out.put(sign);
  if (flags & fmt_prefix) {
    if (base == 8 || base == 16) out.put('0');
    if (base == 16) out.put(static_cast<char>('X' | lower));
  }
  if (!(flags & fmt_left)) out.repeat(pad, width), width = 0;
  out.repeat('0', precision - count);
  while (count > 0) out.put(digits[--count]);
  out.repeat(' ', width);
}

// Advances the caller's pointer to the first character that is not a digit.
int skip_decimal(const char*& fmt) {
  int n = 0;
  while (*fmt >= '0' && *fmt <= '9') n = n * 10 + (*fmt++ - '0');
  return n;
}

}  // namespace

// Formats with flags, width, precision and a qualifier, and returns the full length without the
// NUL, even when the buffer held less. Every conversion ends with fmt on its last character,
// because the loop's increment steps past it.
int rm_vformat(char* buf, uint32_t size, const char* fmt, va_list args) {
  bounded_output out{buf, size, 0};
  for (; *fmt; ++fmt) {
    if (*fmt != '%') {
      out.put(*fmt);
      continue;
    }
    unsigned flags = 0;
    for (;;) {
      char f = *++fmt;
      if (f == '-') flags |= fmt_left;
      else if (f == '+') flags |= fmt_plus;
      else if (f == ' ') flags |= fmt_space;
      else if (f == '#') flags |= fmt_prefix;
      else if (f == '0') flags |= fmt_zero_pad;
      else break;
    }
    // -1 means not given, which %p below tells apart from a width the format names; as a padding
    // count it prints nothing.
    int width = -1;
    if (*fmt >= '0' && *fmt <= '9') {
      width = skip_decimal(fmt);
    } else if (*fmt == '*') {
      ++fmt;
      width = va_arg(args, int);
      // As in C, a negative width from the arguments means left alignment: -8 becomes width 8 with
      // the left flag.
      if (width < 0) {
        width = -width;
        flags |= fmt_left;
      }
    }
    int precision = -1;
    if (*fmt == '.') {
      ++fmt;
      if (*fmt >= '0' && *fmt <= '9') {
        precision = skip_decimal(fmt);
      } else if (*fmt == '*') {
        ++fmt;
        precision = va_arg(args, int);
      } else {
        precision = 0;
      }
      if (precision < 0) precision = 0;
    }
    char qualifier = 0;
    // Only 'h' has an effect; 'l' and 'L' are skipped, as integer arguments are read as 32 bits
    // anyway.
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') qualifier = *fmt++;
    unsigned base = 10;
    switch (*fmt) {
      case 'c':
      case 's': {
        char c;
        const char* s = &c;
        int len = 1;
        if (*fmt == 'c') {
          c = static_cast<char>(va_arg(args, int));
        } else {
          s = va_arg(args, const char*);
          // The precision caps the scan, so a string with no NUL can be printed when its length is
          // given.
          len = static_cast<int>(rm_strnlen(s, precision < 0 ? 0xffffffffu : precision));
        }
        if (!(flags & fmt_left)) out.repeat(' ', width - len);
        for (int i = 0; i < len; ++i) out.put(s[i]);
        if (flags & fmt_left) out.repeat(' ', width - len);
        continue;
      }
      case 'p':
        if (width == -1) {
          width = 8;
          flags |= fmt_zero_pad;
        }
        rm_format_number(out, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(args, void*))), 16,
                         width, precision, flags);
        continue;
      case 'n':
        *va_arg(args, int*) = static_cast<int>(out.length);
        continue;
      case '%':
        out.put('%');
        continue;
      case 'o':
        base = 8;
        break;
      case 'x':
        flags |= fmt_lower;
        base = 16;
        break;
      case 'X':
        base = 16;
        break;
      case 'd':
      case 'i':
        flags |= fmt_signed;
        break;
      case 'u':
        break;
      default:
        out.put('%');
        if (*fmt) {
          out.put(*fmt);
        } else {
          // The format ended right after '%'. Stepping back lets the loop's increment land on the
          // NUL again instead of passing it.
          --fmt;
        }
        continue;
    }
    uint32_t value = va_arg(args, uint32_t);
    if (qualifier == 'h') {
      // 0xffff prints as -1 with %hd and as 65535 with %hu.
      value = (flags & fmt_signed) ? static_cast<uint32_t>(static_cast<int16_t>(value)) : (value & 0xffff);
    }
    rm_format_number(out, value, base, width, precision, flags);
  }
  // The NUL follows the text, or takes the last byte when the text was cut: 200 characters in a
  // 128-byte buffer put it at index 127.
  if (size != 0) buf[out.length < size ? out.length : size - 1] = 0;
  return static_cast<int>(out.length);
}

int rm_sprintf(char* buf, uint32_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = rm_vformat(buf, size, fmt, args);
  va_end(args);
  return n;
}

// Prints at most 127 characters but returns the uncut length.
int rm_printf(const char* fmt, ...) {
  char buf[printf_buffer_bytes];
  va_list args;
  va_start(args, fmt);
  int n = rm_vformat(buf, sizeof buf, fmt, args);
  va_end(args);
  rm_emit_text(buf);
  return n;
}

int rm_strncmp(const char* a, const char* b, uint32_t n) {
  for (; n != 0; --n, ++a, ++b) {
    uint8_t x = static_cast<uint8_t>(*a), y = static_cast<uint8_t>(*b);
    if (x != y) return x < y ? -1 : 1;
    // Both strings end here, so nothing behind the NUL is read.
    if (x == 0) break;
  }
  return 0;
}

int rm_strcmp(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return static_cast<uint8_t>(*a) - static_cast<uint8_t>(*b);
}

uint32_t rm_strnlen(const char* s, uint32_t max) {
  uint32_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

int rm_is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

namespace {

unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 16 is no digit in any base up to 16, so it ends the parsing loop, also at the NUL.
  return 16;
}

// s[1] is read only after s[0] proved to be '0', so an empty string is not overrun.
bool hex_prefix(const char* s) { return s[0] == '0' && (s[1] | 0x20) == 'x'; }

}  // namespace

// Base 0 picks the base from the text: "0x3f8" is hexadecimal, "010" is octal 8, "9600" is
// decimal. end receives the first character not used; when it equals the start, there were no
// digits. There is no overflow check: the value wraps at 64 bits.
uint64_t rm_parse_unsigned(const char* s, const char** end, unsigned base) {
  if (base == 0) {
    // A bare "0x" is not taken as hexadecimal here; it parses as octal 0 and stops at the 'x'.
    if (hex_prefix(s) && rm_is_hex_digit(s[2])) {
      base = 16;
      s += 2;
    } else {
      base = s[0] == '0' ? 8 : 10;
    }
  } else if (base == 16 && hex_prefix(s)) {
    s += 2;
  }
  uint64_t value = 0;
  for (unsigned d; (d = digit_value(*s)) < base; ++s) value = value * base + d;
  if (end) *end = s;
  return value;
}

namespace {

// The window the lookups scan: FS = address >> 4 reaches 64 KiB from there.
uint32_t command_line_window(uint32_t cmdline) { return 0x10000 - (cmdline & 0xf); }
// Control characters count as blanks, and so does NUL, which callers must test separately where it
// matters.
bool blank(uint8_t c) { return c <= 0x20; }

}  // namespace

// Finds name=value and copies the value, cut to fit and NUL-terminated. Returns the uncut length,
// or -1 if the option is absent or there is no command line; in the latter case buf is not
// touched. The last occurrence wins: "console=ttyS0 console=tty0" gives "tty0" and 4.
int rm_cmdline_value(uint32_t cmdline, const char* name, char* buf, int bufsize) {
  if (cmdline == 0) return -1;
  enum { word_start, comparing, skipping, copying } state = word_start;
  const char* np = name;
  char* bp = buf;
  int length = -1;
  uint32_t window = command_line_window(cmdline);
  for (uint32_t i = 0; i < window; ++i) {
    uint8_t c = rm_linear_read8(cmdline + i);
    if (c == 0) break;
    switch (state) {
      case word_start:
        if (blank(c)) break;
        np = name;
        state = comparing;
        // The character that starts the word is also the first one to compare.
        [[fallthrough]];
      case comparing:
        if (c == '=' && *np == 0) {
          state = copying;
          bp = buf;
          length = 0;
        } else if (blank(c)) {
          state = word_start;
        } else if (c != static_cast<uint8_t>(*np++)) {
          // A word longer than the name also lands here: at the name's NUL nothing but '=' or a
          // blank is accepted, so np is not read beyond it.
          state = skipping;
        }
        break;
      case skipping:
        if (blank(c)) state = word_start;
        break;
      case copying:
        if (blank(c)) {
          state = word_start;
        } else {
          // Stops one byte short to keep room for the NUL, while length goes on counting.
          if (bufsize > 0 && bp - buf < bufsize - 1) *bp++ = static_cast<char>(c);
          ++length;
        }
        break;
    }
  }
  if (bufsize != 0) *bp = 0;
  return length;
}

// Looks for name as a whole word and returns its offset plus 1, so that a match at the very start
// differs from 0, not found. In "ro quiet", "quiet" gives 4; "quiet=1" does not match. -1 means no
// command line.
int rm_cmdline_flag(uint32_t cmdline, const char* name) {
  if (cmdline == 0) return -1;
  enum { word_start, comparing, skipping } state = word_start;
  const char* np = name;
  uint32_t word = 0;
  uint32_t window = command_line_window(cmdline);
  for (uint32_t i = 0; i < window; ++i) {
    uint8_t c = rm_linear_read8(cmdline + i);
    switch (state) {
      case word_start:
        if (c == 0) return 0;
        if (blank(c)) break;
        np = name;
        word = i + 1;
        state = comparing;
        [[fallthrough]];
      case comparing:
        // Tested before the end check below, so a flag that is the last word still counts.
        if (*np == 0 && (c == 0 || blank(c))) return static_cast<int>(word);
        if (c == 0) return 0;
        if (c != static_cast<uint8_t>(*np++)) state = skipping;
        break;
      case skipping:
        if (c == 0) return 0;
        if (blank(c)) state = word_start;
        break;
    }
  }
  return 0;
}

// Sets 8 data bits, no parity and one stop bit with UART interrupts and FIFO off, then the speed.
void rm_uart_setup(uint16_t port, int32_t baud) {
  port_write8(0x03, port + 3);
  port_write8(0, port + 1);
  port_write8(0, port + 2);
  port_write8(0x03, port + 4);
  // A speed of 0 never reaches here: both forms replace it by 9600.
  int32_t divisor = uart_clock / baud;
  uint8_t line_control = port_read8(port + 3);
  // While bit 7 is set, the first two ports hold the divisor instead of data and interrupt enable;
  // it must be cleared again before any character is sent.
  port_write8(line_control | 0x80, port + 3);
  port_write8(static_cast<uint8_t>(divisor), port);
  port_write8(static_cast<uint8_t>(divisor >> 8), port + 1);
  port_write8(line_control & ~0x80, port + 3);
  // Stored last, so rm_emit_char uses the port only once it is programmed.
  setup_serial_base = port;
}

namespace {

// Takes values such as "serial,0x3f8,115200", "serial,ttyS1,115200" or "ttyS0,9600". pos walks
// over the parts: in the second, "serial," moves it to 7, "ttyS1" to 12 and the comma to 13, where
// the speed starts. "serial" alone gives 0x3f8 at 9600; a value that names no port leaves port 0
// and programs nothing.
void serial_from_earlyprintk(uint32_t cmdline) {
  char value[32];
  if (rm_cmdline_value(cmdline, "earlyprintk", value, sizeof value) <= 0) return;
  // The buffer holds at most 31 bytes and a NUL: every test below reads
  // only up to that NUL.
  int pos = 0;
  uint16_t port = 0;
  bool hex_port = false;
  if (rm_strncmp(value, "serial", 6) == 0) {
    port = 0x3f8;
    pos = 6;
  }
  if (value[pos] == ',') {
    if (pos == 6 && hex_prefix(value + pos + 1)) {
      hex_port = true;
      const char* end;
      port = static_cast<uint16_t>(rm_parse_unsigned(value + pos + 1, &end, 16));
      // Without digits, end stops just past the "0x", at pos + 3. That or port 0 falls back to
      // 0x3f8.
      if (port == 0 || end == value + pos + 3) {
        port = 0x3f8;
        pos = 7;
      } else {
        pos = static_cast<int>(end - value);
      }
    } else {
      ++pos;
    }
  }
  if (!hex_port && rm_strncmp(value + pos, "ttyS", 4) == 0) {
    // "ttyS" may end the value: the byte after it is then the NUL, and
    // the position stops there rather than past it.
    port = setup_serial_port_bases[value[pos + 4] == '1' ? 1 : 0];
    pos += value[pos + 4] ? 5 : 4;
  }
  if (value[pos] == ',') ++pos;
  const char* end;
  int32_t baud = static_cast<int32_t>(rm_parse_unsigned(value + pos, &end, 0));
  if (baud == 0 || end == value + pos) baud = default_baud;
  if (port != 0) rm_uart_setup(port, baud);
}

// Accepts only the "uart8250,io," and "uart,io," forms. As the lookup keeps the last console
// option, a later "console=tty0" means no serial port from here.
void serial_from_console(uint32_t cmdline) {
  char value[64];
  if (rm_cmdline_value(cmdline, "console", value, sizeof value) <= 0) return;
  const char* p;
  if (rm_strncmp(value, "uart8250,io,", 12) == 0) {
    p = value + 12;
  } else if (rm_strncmp(value, "uart,io,", 8) == 0) {
    p = value + 8;
  } else {
    return;
  }
  uint16_t port = static_cast<uint16_t>(rm_parse_unsigned(p, &p, 0));
  // No port: nothing to program, and no divisor to read back at ports 0-3.
  if (port == 0) return;
  int32_t baud;
  if (*p == ',') {
    // Parsing stops at the first non-digit, so "115200n8" gives 115200.
    baud = static_cast<int32_t>(rm_parse_unsigned(p + 1, nullptr, 0));
    if (baud == 0) baud = default_baud;
  } else {
    // Keep the speed the UART runs at; an unprogrammed or absent UART
    // reads divisor 0, which gets the default speed.
    uint8_t line_control = port_read8(port + 3);
    port_write8(line_control | 0x80, port + 3);
    // Low byte plus high byte: a divisor of 12 reads back as 9600 baud. The saved line control is
    // restored next, so the ports regain their normal meaning.
    uint32_t divisor = port_read8(port) | (port_read8(port + 1) << 8);
    port_write8(line_control, port + 3);
    baud = divisor ? uart_clock / static_cast<int32_t>(divisor) : default_baud;
  }
  rm_uart_setup(port, baud);
}

}  // namespace

void rm_serial_console_from_options() {
  uint32_t cmdline = rm_command_line();
  // The lookups take a 32-bit address, so a nonzero result here ends the search with no port
  // chosen.
  if (rm_command_line_high()) return;
  serial_from_earlyprintk(cmdline);
  // A base still at 0 shows that earlyprintk chose no port; otherwise its choice stands.
  if (setup_serial_base == 0) serial_from_console(cmdline);
}
