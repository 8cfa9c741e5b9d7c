// Where the kernel found itself; filled before the switch to the virtual base.
#pragma once

#include <stdint.h>

struct kernel_placement {
  uint64_t physical_base;  // where kernel_image_start was loaded
  uint64_t virtual_base;   // the base the loader relocated the image for
  uint64_t image_span;     // kernel_image_start to kernel_image_end, page-rounded
};

extern kernel_placement placement;

extern "C" uint64_t early_setup();

// Clears .bss; position-independent so that it does not depend on the
// relocations the checks are about to look at.
void clear_bss();
