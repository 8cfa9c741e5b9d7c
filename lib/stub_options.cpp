/*
 * Defines the settings with C linkage; all but the message threshold lie in zero-filled data.
 */
#include "lib/stub_options.h"

extern "C" {
uint8_t no_kaslr;
uint8_t no_initrd;
uint8_t no_5lvl;
int32_t mem_encrypt_choice;
uint8_t no_chunk;
uint8_t no_vamap;
uint8_t no_soft_reserve;
uint8_t disable_early_pci_dma;

int32_t stub_message_threshold = default_message_threshold;

bool honour_soft_reserved() { return !no_soft_reserve; }
}
