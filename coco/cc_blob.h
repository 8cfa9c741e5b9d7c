// The confidential-computing blob the firmware leaves for an SEV-SNP guest,
// and the fields of the SNP secrets page it names that the image reads.
// Both are outside input: the image never writes them.
#pragma once

#include <stdint.h>

#include "image/record_layout.h"

constexpr uint32_t cc_blob_magic = 0x45444d41;  // "AMDE"

struct __attribute__((packed)) cc_blob {
  uint32_t blob_magic;
  uint8_t unread_04[4];
  uint64_t secrets_page_address;
  uint32_t secrets_page_length;
  uint8_t unread_14[4];
  uint64_t cpuid_page_address;
  uint32_t cpuid_page_length;
  uint8_t unread_24[4];
};
RECORD_FIELD_AT(cc_blob, secrets_page_address, 0x08);
RECORD_FIELD_AT(cc_blob, secrets_page_length, 0x10);
RECORD_FIELD_AT(cc_blob, cpuid_page_address, 0x18);
RECORD_FIELD_AT(cc_blob, cpuid_page_length, 0x20);
RECORD_SIZE_IS(cc_blob, 40);

constexpr uint32_t snp_secrets_page_bytes = 4096;

// The SVSM's part of the secrets page.
struct __attribute__((packed)) snp_secrets_svsm_fields {
  uint64_t secrets_svsm_size;
  uint64_t secrets_svsm_calling_area;
  uint8_t unread_158[4];
  uint8_t secrets_svsm_guest_vmpl;
};
RECORD_FIELD_AT(snp_secrets_svsm_fields, secrets_svsm_calling_area, 0x08);
RECORD_FIELD_AT(snp_secrets_svsm_fields, secrets_svsm_guest_vmpl, 0x14);
constexpr uint32_t snp_secrets_svsm_fields_at = 0x148;
