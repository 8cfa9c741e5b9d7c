// Page-state changes of an SEV-SNP guest, made when a page gains or loses
// the encryption bit in the identity map.
#pragma once

#include <stdint.h>

extern "C" {
// After the page's entry has gained the encryption bit.
void make_page_private(uint64_t address);
// Before the page's entry loses the encryption bit.
void make_page_shared(uint64_t address);
}
