// What the block says about the display and the PCI option ROMs, reported
// on every road, and the frame buffer drawn into where one is described.
#pragma once

#include "image/boot_parameter_block.h"

// info lines: the display record's frame-buffer fields; per PCI option-ROM
// node, its size and CRC-32 under pci_rom_<vendor>_<device>; the node count.
// Checks: a described frame buffer takes and keeps a drawing; each ROM
// node's payload holds its header and the whole ROM.
void report_devices(const boot_parameter_block& block);
