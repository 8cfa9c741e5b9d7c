// Only the road of firmware from other vendors is built so far: nothing is
// done for any vendor yet.
#include "efistub/vendor_quirks.h"

extern "C" void vendor_firmware_quirks(boot_parameter_block*) {}
