// The EFI stub's messages: levelled texts on the firmware's console.
//
// A message text may begin with the byte 0x01 and a level digit '0'-'7'
// (the stub uses 3 errors, 4 warnings, 6 information, 7 debug) or 'c' (no
// level). Levelled messages below stub_message_threshold are printed after
// "EFI stub: "; the others are dropped. Texts go to ConOut as UTF-16 with
// CR before every LF.
#pragma once

#include <stdint.h>

#define STUB_LEVEL_ERROR "\x01" "3"
#define STUB_LEVEL_WARNING "\x01" "4"
#define STUB_LEVEL_INFO "\x01" "6"
#define STUB_LEVEL_DEBUG "\x01" "7"
#define STUB_NO_LEVEL "\x01" "c"

extern "C" {
// Formats into a 256-byte buffer. Returns 0 when the level suppressed the
// message, -1 when it was cut (then "[Message truncated]\n" follows it),
// else the bytes printed without "EFI stub: ".
int console_print_levelled(const char* format, ...);

// UTF-8 to the console, in pieces of at most 127 units; a byte that does
// not start a valid sequence is shown as its Latin-1 character.
void console_write_utf8(const char* text);
}
