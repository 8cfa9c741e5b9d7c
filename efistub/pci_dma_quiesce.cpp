// STAND-IN until the PCI walk is built: behaves as on firmware that offers
// no PCI I/O handles, where the walk returns silently having done nothing.
#include "efistub/pci_dma_quiesce.h"

extern "C" void quiesce_pci_dma() {}
