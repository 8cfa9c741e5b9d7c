// The report on COM1, one record per line:
//   info <key>: <value>
//   check <name>: pass
//   check <name>: FAIL <detail>
// and, last, exactly one verdict line
//   handoff: <passed> passed, <failed> failed
// after which QEMU is left through isa-debug-exit.
#pragma once

#include <stdint.h>

constexpr uint16_t debug_exit_port = 0xf4;
// QEMU exits with (code << 1) | 1: 33 for a pass, 35 for a fail.
constexpr uint32_t exit_code_pass = 0x10;
constexpr uint32_t exit_code_fail = 0x11;

void emit_text(const char* text);
void emit_char(char c);
// 0x followed by lowercase digits, no leading zeros.
void emit_hex(uint64_t value);
void emit_decimal(uint64_t value);
// Exactly `digits` lowercase hexadecimal digits, no prefix.
void emit_hex_digits(uint64_t value, unsigned digits);
// "-0x..." for negative values.
void emit_signed_hex(int64_t value);
void end_line();
// The bytes, those outside 0x20-0x7e and the backslash as \xNN.
void emit_escaped(const uint8_t* bytes, uint64_t count);

// Starts "info <key>: "; the caller emits the value and ends the line.
void info_begin(const char* key);
void info_hex(const char* key, uint64_t value);
void info_decimal(const char* key, uint64_t value);
void info_text(const char* key, const char* value);

void check_pass(const char* name);
// Starts "check <name>: FAIL "; the caller emits the detail and ends the line.
void check_fail_begin(const char* name);
// Passes when got equals expected; otherwise "FAIL expected E got G".
bool check_equal(const char* name, uint64_t got, uint64_t expected);

// Prints the verdict line (only once) and leaves QEMU; halts where there is
// no exit device.
[[noreturn]] void finish_report();
