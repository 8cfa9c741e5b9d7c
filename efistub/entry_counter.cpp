/*
 * Writes time-stamp counter readings as text to the debug port, byte by byte, formatting each line
 * in a stack buffer.
 */
#include "efistub/entry_counter.h"

#include "arch/machine.h"
#include "lib/stub_format.h"

namespace {

void put_line(const char* name, uint64_t value) {
  char line[48];
  stub_snprintf(line, sizeof line, "stub: %s 0x%llx\n", name, static_cast<unsigned long long>(value));
  for (const char* p = line; *p; p++) machine_outb(entry_counter_port, static_cast<uint8_t>(*p));
}

}  // namespace

extern "C" void entry_counter_report(uint64_t entry_count) {
  put_line("tsc_entry", entry_count);
  // Read before the second line is printed, so the difference covers one line.
  const uint64_t after_line = machine_read_tsc();
  put_line("tsc_line_cost", after_line - entry_count);
  put_line("tsc_final", machine_read_tsc());
}
