// Stopping PCI devices' DMA before the kernel proper takes over memory.
#pragma once

extern "C" {
// Disconnects the drivers of devices off bus 0 (display controllers
// excepted) and clears bus mastering on bridges.
void quiesce_pci_dma();
}
