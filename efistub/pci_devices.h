// PCI devices seen through the firmware's PCI I/O protocol: their option
// ROMs for the kernel proper, and DMA stopped before the exit when asked.
#pragma once

#include "image/boot_parameter_block.h"

extern "C" {
void capture_pci_option_roms(boot_parameter_block* block);
void quiesce_pci_dma();
}
