// SHA-256 (FIPS 180-4), for replaying measurements into a PCR and checking
// the digests the firmware logged. Plain code: the host tests run it too.
#pragma once

#include <stdint.h>

constexpr unsigned sha256_bytes = 32;

struct sha256_state {
  uint32_t h[8];
  uint64_t total;  // bytes added so far
  uint8_t block[64];
  uint32_t filled;
};

void sha256_begin(sha256_state& s);
void sha256_add(sha256_state& s, const uint8_t* data, uint64_t length);
void sha256_end(sha256_state& s, uint8_t digest[sha256_bytes]);
void sha256(const uint8_t* data, uint64_t length, uint8_t digest[sha256_bytes]);

// PCR extension: pcr = SHA-256(pcr || digest).
void pcr_extend_sha256(uint8_t pcr[sha256_bytes], const uint8_t digest[sha256_bytes]);
