#include "coco/accept_memory.h"

#include "decompressor/console.h"

extern "C" {

uint64_t acceptance_bitmap_address;

bool find_acceptance_bitmap() { return false; }

void accept_unaccepted_range(uint64_t, uint64_t) {
  if (!acceptance_bitmap_address) return;
  // Neither TDX nor SEV-SNP acceptance exists yet.
  fatal_halt("Cannot accept memory: unknown platform\n");
}

}  // extern "C"
