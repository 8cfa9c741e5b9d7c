// The check for SEV-SNP features the system does not support, run at the end
// of the identity-map set-up.
#pragma once

#include <stdint.h>

// SEV status bits that may be set while SEV-SNP is active (bits 0, 1, 2, 7,
// 8, 9, 14, 17, 23); any other set bit is an unsupported feature.
constexpr uint64_t snp_unsupported_status_mask = 0xffffffffff7dbc78ull;

extern "C" {
// Returns unless SEV-SNP is active with an unsupported feature enabled;
// otherwise asks the hypervisor, through the GHCB page, to end the guest
// naming those features.
void stop_on_unsupported_features();
}
