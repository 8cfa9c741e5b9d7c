// PCI option ROMs, copied for the kernel proper from the devices the
// firmware's PCI I/O protocol shows (quiescing their DMA: pci_dma_quiesce.h).
#pragma once

#include "image/boot_parameter_block.h"

extern "C" {
void capture_pci_option_roms(boot_parameter_block* block);
}
