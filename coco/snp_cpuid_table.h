// CPUID answered from the guest's private copy of the SEV-SNP CPUID page,
// with the fields that depend on the running processor or on the guest's
// own control registers filled in.
#pragma once

#include <stdint.h>

#include "coco/sev_ghcb.h"
#include "image/record_layout.h"

struct __attribute__((packed)) cpuid_table_entry {
  uint32_t function, subfunction;
  uint64_t xcr0_in, xss_in;  // the XCR0 and IA32_XSS the entry is valid for (leaf 0xd)
  uint32_t eax, ebx, ecx, edx;
  uint64_t reserved;
};
RECORD_FIELD_AT(cpuid_table_entry, xcr0_in, 0x08);
RECORD_FIELD_AT(cpuid_table_entry, xss_in, 0x10);
RECORD_FIELD_AT(cpuid_table_entry, eax, 0x18);
RECORD_SIZE_IS(cpuid_table_entry, 48);

constexpr uint32_t cpuid_table_capacity = 64;

struct __attribute__((packed)) snp_cpuid_page {
  uint32_t count;  // 0: no table
  uint8_t reserved[12];
  cpuid_table_entry entries[cpuid_table_capacity];
};
RECORD_FIELD_AT(snp_cpuid_page, entries, 0x10);
RECORD_SIZE_IS(snp_cpuid_page, 3088);

constexpr int snp_cpuid_no_table = -95;
constexpr int snp_cpuid_invalid = -22;

extern "C" {
extern snp_cpuid_page cpuid_page_copy;
// EAX of the entries for leaves 0, 0x40000000 and 0x80000000; 0 without one.
extern uint32_t snp_cpuid_std_max, snp_cpuid_hyp_max, snp_cpuid_ext_max;

// 0 with the four outputs filled; -95 without a table (query untouched);
// -22 when the XSAVE size of leaf 0xd cannot be computed. ghcb and context
// go to cpuid_from_hypervisor for the processor-dependent fields.
int cpuid_from_snp_table(uint8_t* ghcb, vc_context* context, cpuid_query* query);
}
