// Page validation and page-state changes of an SEV-SNP guest: a page turned
// private is validated (PVALIDATE at VMPL0, else through the SVSM), a page
// turned shared loses its validation first.
#pragma once

#include <stdint.h>

extern "C" {
// Validates (true) or rescinds (false) one 4 KiB page; returns only on
// success.
void snp_validate_page(uint64_t virtual_address, uint64_t physical_address, bool validate);
// After the page's entry has gained the encryption bit (SEV-SNP only).
void make_page_private(uint64_t address);
// Before the page's entry loses the encryption bit (SEV-SNP only).
void make_page_shared(uint64_t address);
// Each 4 KiB step of [start, end) made private and validated; the caller
// has checked for SEV-SNP.
void make_range_private(uint64_t start, uint64_t end);
}
