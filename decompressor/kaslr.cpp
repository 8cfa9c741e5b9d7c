#include "decompressor/kaslr.h"

#include "decompressor/cmdline.h"
#include "decompressor/console.h"

extern "C" void pick_load_addresses(uint64_t, uint64_t*, uint64_t, uint64_t*) {
  if (cmdline_option_position("nokaslr") > 0) print_warning("KASLR disabled: 'nokaslr' on cmdline.");
}
