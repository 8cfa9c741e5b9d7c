// Only the road of a firmware without PCI devices is built so far: no option
// ROM is captured and no device is touched.
#include "efistub/pci_devices.h"

extern "C" void capture_pci_option_roms(boot_parameter_block*) {}

extern "C" void quiesce_pci_dma() {}
