// Bits of guest_encryption_status (the cached SEV status MSR).
#pragma once

#include <stdint.h>

constexpr uint64_t sev_status_active = 0x1;
constexpr uint64_t sev_status_es = 0x2;
constexpr uint64_t sev_status_snp = 0x4;
