// State and routines the parts of the setup program share. Routines
// return 0 for success and -1 for failure unless stated otherwise.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "image/boot_parameter_block.h"
#include "setup16/rm_machine.h"

// The program's image: the header as the loader filled it, the end of the
// file's bytes and the end of the zero-cleared working data (the start of
// the heap).
extern "C" struct image_boot_header loader_header __asm__("image_boot_header");
extern "C" uint8_t setup_image_end[];
extern "C" uint8_t setup_working_end[];

constexpr uint32_t rm_below_1mib = 0x100000;

// The three port operations; every port access goes through them.
struct setup_port_operations {
  uint8_t (*read8)(uint16_t port);
  void (*write8)(uint8_t value, uint16_t port);
  void (*write16)(uint16_t value, uint16_t port);
};
extern setup_port_operations setup_port_hooks;

extern boot_parameter_block setup_block;
extern uint8_t* setup_heap_end;
extern uint8_t* setup_heap_next;

inline uint8_t port_read8(uint16_t port) { return setup_port_hooks.read8(port); }
inline void port_write8(uint8_t value, uint16_t port) { setup_port_hooks.write8(value, port); }
inline void port_write16(uint16_t value, uint16_t port) { setup_port_hooks.write16(value, port); }
void rm_port_delay();

// Heap (bump allocator over [setup_working_end, setup_heap_end)).
void* rm_heap_alloc(uint32_t n);
uint32_t rm_heap_free_bytes();
inline uint8_t* rm_heap_aligned_next() {
  return setup_working_end + ((setup_heap_next - setup_working_end + 1) & ~1u);
}

// Gateway idiom: reset, set the inputs, call, test the carry.
void rm_register_image_reset(interrupt_register_image* image);
inline bool carry_set(const interrupt_register_image& r) { return (r.eflags & eflags_carry) != 0; }

// Linear address of one of the program's objects.
inline uint32_t rm_linear_of(const void* object) {
  return static_cast<uint32_t>(rm_setup_segment()) * 16 + rm_near_offset(object);
}

// Console and command line.
void rm_emit_char(char c);
void rm_emit_text(const char* s);
int rm_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int rm_sprintf(char* buf, uint32_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int rm_vformat(char* buf, uint32_t size, const char* fmt, va_list args);
int rm_cmdline_value(uint32_t cmdline, const char* name, char* buf, int bufsize);
int rm_cmdline_flag(uint32_t cmdline, const char* name);
int rm_strncmp(const char* a, const char* b, uint32_t n);
int rm_strcmp(const char* a, const char* b);
uint32_t rm_strnlen(const char* s, uint32_t max);
int rm_is_hex_digit(char c);
uint64_t rm_parse_unsigned(const char* s, const char** end, unsigned base);
void rm_uart_setup(uint16_t port, int32_t baud);
void rm_serial_console_from_options();
extern uint32_t setup_serial_base;

// The command line's linear address, and the two readings of one that the
// program cannot scan (at or above 1 MiB, or none).
inline uint32_t rm_command_line() { return setup_block.header_copy.command_line_low; }
inline bool rm_command_line_high() { return rm_command_line() >= rm_below_1mib; }
// A bare word the program tests: present also when no command line can
// be read.
inline bool rm_flag_present(const char* word) {
  return rm_command_line_high() || rm_cmdline_flag(rm_command_line(), word) != 0;
}

// The main sequence and its steps.
extern "C" __attribute__((noreturn)) void rm_setup_main();
int rm_cpu_acceptance();
extern uint32_t setup_cpu_level;
void rm_memory_map_query();
void rm_disk_info_query();
void rm_display_mode_step();
__attribute__((noreturn)) void rm_leave_real_mode();
int rm_a20_gate_on();
