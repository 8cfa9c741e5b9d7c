#include "coco/accept_memory.h"

#include "lib/diagnostics.h"

extern "C" {

bool find_acceptance_bitmap() { return false; }

void accept_range_on_platform(uint64_t, uint64_t) {
  // Neither TDX nor SEV-SNP acceptance exists yet.
  fatal_halt("Cannot accept memory: unknown platform\n");
}

}  // extern "C"
