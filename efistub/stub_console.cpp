#include "efistub/stub_console.h"

#include <stdarg.h>

#include "efistub/firmware_services.h"
#include "lib/stub_format.h"
#include "lib/stub_options.h"

namespace {

constexpr char level_marker = 0x01;
constexpr int message_buffer_bytes = 256;
constexpr int conversion_units = 128;
// A character adds at most two units (CR LF, or a surrogate pair), so a
// piece is sent once this many are buffered.
constexpr int piece_units = conversion_units - 2;

int leading_ones(uint8_t byte) {
  int count = 0;
  for (; count < 8 && (byte & (0x80 >> count)); ++count) {
  }
  return count;
}

// The code point of the k-byte sequence at text, or -1 when it is not a
// valid, shortest, non-surrogate one. A NUL is no continuation byte, so this
// never reads past the end.
int32_t decode_sequence(const uint8_t* text, int k) {
  uint32_t code_point = text[0] & (0x7fu >> k);
  for (int i = 1; i < k; ++i) {
    if ((text[i] & 0xc0) != 0x80) return -1;
    code_point = code_point << 6 | (text[i] & 0x3f);
  }
  const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code_point < shortest[k] || code_point > 0x10ffff) return -1;
  if (code_point >= 0xd800 && code_point <= 0xdfff) return -1;
  return static_cast<int32_t>(code_point);
}

}  // namespace

extern "C" {

void console_write_utf8(const char* text) {
  uint16_t units[conversion_units];
  int count = 0;
  auto* p = reinterpret_cast<const uint8_t*>(text);
  while (*p != 0) {
    uint8_t byte = *p;
    if (byte == '\n') units[count++] = '\r';
    int k = leading_ones(byte);
    int32_t code_point = (k >= 2 && k <= 4) ? decode_sequence(p, k) : -1;
    if (code_point < 0) {
      units[count++] = byte;  // shown as Latin-1
      p += 1;
    } else if (code_point <= 0xffff) {
      units[count++] = static_cast<uint16_t>(code_point);
      p += k;
    } else {
      units[count++] = static_cast<uint16_t>(0xd800 + ((code_point - 0x10000) >> 10));
      units[count++] = static_cast<uint16_t>(0xdc00 + (code_point & 0x3ff));
      p += k;
    }
    if (*p == 0 || count >= piece_units) {
      units[count] = 0;
      console_write_wide(units);
      count = 0;
    }
  }
}

int console_print_levelled(const char* format, ...) {
  int level = -1;
  if (format[0] == level_marker && format[1] >= '0' && format[1] <= '7') level = format[1] - '0';
  if (level >= stub_message_threshold) return 0;
  if (level != -1) console_write_utf8("EFI stub: ");
  const char* text = format;
  if (text[0] == level_marker && (level != -1 || text[1] == 'c')) text += 2;

  char buffer[message_buffer_bytes];
  va_list arguments;
  va_start(arguments, format);
  int length = stub_vsnprintf(buffer, sizeof buffer, text, arguments);
  va_end(arguments);
  console_write_utf8(buffer);
  if (length > message_buffer_bytes - 1) {
    console_write_utf8("[Message truncated]\n");
    return -1;
  }
  return length;
}

}  // extern "C"
