#include "report.h"

#include "kernel_layout.h"
#include "machine_access.h"
#include "serial_port.h"

namespace {

EARLY_DATA uint32_t checks_passed;
EARLY_DATA uint32_t checks_failed;
EARLY_DATA bool verdict_printed;

void emit_unsigned(uint64_t value, unsigned base) {
  char digits[24];
  unsigned n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  while (n != 0) emit_char(digits[--n]);
}

void line_start(const char* kind, const char* name) {
  emit_text(kind);
  emit_char(' ');
  emit_text(name);
  emit_text(": ");
}

}  // namespace

void emit_char(char c) { serial_write_char(c); }

void emit_text(const char* text) {
  while (*text != 0) emit_char(*text++);
}

void emit_hex(uint64_t value) {
  emit_text("0x");
  emit_unsigned(value, 16);
}

void emit_decimal(uint64_t value) { emit_unsigned(value, 10); }

void emit_hex_digits(uint64_t value, unsigned digits) {
  while (digits != 0) emit_char("0123456789abcdef"[(value >> (4 * --digits)) & 0xf]);
}

void emit_signed_hex(int64_t value) {
  if (value < 0) {
    emit_char('-');
    emit_hex(0 - static_cast<uint64_t>(value));
  } else {
    emit_hex(static_cast<uint64_t>(value));
  }
}

void end_line() { emit_char('\n'); }

void emit_escaped(const uint8_t* bytes, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t c = bytes[i];
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      emit_char(static_cast<char>(c));
    } else {
      emit_text("\\x");
      emit_char("0123456789abcdef"[c >> 4]);
      emit_char("0123456789abcdef"[c & 15]);
    }
  }
}

void info_begin(const char* key) { line_start("info", key); }

void info_hex(const char* key, uint64_t value) {
  info_begin(key);
  emit_hex(value);
  end_line();
}

void info_decimal(const char* key, uint64_t value) {
  info_begin(key);
  emit_decimal(value);
  end_line();
}

void info_text(const char* key, const char* value) {
  info_begin(key);
  emit_text(value);
  end_line();
}

void check_pass(const char* name) {
  ++checks_passed;
  line_start("check", name);
  emit_text("pass");
  end_line();
}

void check_fail_begin(const char* name) {
  ++checks_failed;
  line_start("check", name);
  emit_text("FAIL ");
}

bool check_equal(const char* name, uint64_t got, uint64_t expected) {
  if (got == expected) {
    check_pass(name);
    return true;
  }
  check_fail_begin(name);
  emit_text("expected ");
  emit_hex(expected);
  emit_text(" got ");
  emit_hex(got);
  end_line();
  return false;
}

void finish_report() {
  if (!verdict_printed) {
    verdict_printed = true;
    emit_text("handoff: ");
    emit_decimal(checks_passed);
    emit_text(" passed, ");
    emit_decimal(checks_failed);
    emit_text(" failed");
    end_line();
  }
  // A report without any check proves nothing: that is a fail too.
  bool passed = checks_failed == 0 && checks_passed != 0;
  port_out32(debug_exit_port, passed ? exit_code_pass : exit_code_fail);
  halt_forever();
}
