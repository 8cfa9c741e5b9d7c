// Measured boot as the kernel proper finds it: PCR 9 read from the TPM
// itself (TPM2_PCR_Read, SHA-256 bank, through the TIS registers), and the
// event log the stub publishes as a configuration table, replayed for PCR 9
// (its entries, then the final-events table's entries logged after the
// copy) and compared with the PCR; the PCR 9 events must be the stub's
// tagged events, the initrd's digest that of the initrd handed over.
#pragma once

#include "image/boot_parameter_block.h"

// info lines tpm_*; the checks tpm_* where there is something to check.
void report_and_check_tpm(const boot_parameter_block& block);
