// The benchmark build's counter at the PE entry (bootimage_entry_counter).
// Under QEMU's -icount shift=0 the time-stamp counter advances by one per
// instruction, so the test kernel's entry_tsc minus tsc_final minus
// tsc_line_cost is what the stub and the firmware ran between the PE entry
// and the kernel's entry, this report left out.
#pragma once

#include <stdint.h>

extern "C" {
// Port of QEMU's isa-debugcon device the lines go to.
constexpr uint16_t entry_counter_port = 0xe9;

// Called first thing by firmware_image_entry with the counter it read:
// prints "stub: tsc_entry", "stub: tsc_line_cost" (what printing such a line
// costs) and "stub: tsc_final" (the counter read last before returning),
// each as 0x and hexadecimal digits.
void entry_counter_report(uint64_t entry_count);
}
