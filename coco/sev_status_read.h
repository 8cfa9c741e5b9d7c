// The SEV status as the EFI stub checks it before it does anything else.
#pragma once

#include <stdint.h>

extern "C" {
// The SEV status MSR when CPUID reports SEV support, else 0.
uint64_t sev_status_msr_read();
// With SEV-SNP active: the enabled status bits the system does not support;
// 0 otherwise.
uint64_t snp_unsupported_status_bits(uint64_t status);
}
