/*
 * Answers a CPUID query from the copied table, then corrects the fields that a static table cannot
 * hold. The lookup takes the first matching entry; a leaf without one reads as zeros. Fix-ups then
 * take APIC and node IDs from the hypervisor, feature bits from CR4, and the XSAVE size from the
 * table's own component entries. The page must be copied and the three range maxima recorded
 * beforehand, since an unlisted leaf is judged by them.
 */
#include "coco/snp_cpuid_table.h"

#include "arch/machine.h"
#include "lib/boot_globals.h"

namespace {

constexpr uint64_t cr4_osxsave = 1u << 18;
constexpr uint64_t cr4_pke = 1u << 22;
constexpr uint32_t xss_msr = 0xda0;
constexpr uint32_t xsave_leaf = 0xd;
constexpr uint32_t xsave_legacy_and_header = 0x240;

// Subleaves are compared only for leaves that have them. For the size entries of leaf 0xd, an XCR0
// of 1 or 3 is accepted, while 7 leaves 5 after masking and is skipped.
bool entry_matches(const cpuid_table_entry& e, const cpuid_query& q) {
  if (e.function != q.function) return false;
  if (cpuid_leaf_has_subleaves(q.function) && e.subfunction != q.subfunction) return false;
  // The size entries of leaf 0xd hold only for the legacy XCR0 and no XSS.
  if (q.function == xsave_leaf && e.subfunction <= 1 && ((e.xcr0_in & ~uint64_t{2}) != 1 || e.xss_in != 0))
    return false;
  return true;
}

cpuid_query hypervisor_answer(uint8_t* ghcb, vc_context* context, uint32_t function, uint32_t subfunction) {
  cpuid_query q{function, subfunction, 0, 0, 0, 0};
  cpuid_from_hypervisor(ghcb, context, &q);
  return q;
}

// EBX of leaf 0xd subleaf 0 or 1: the size of the XSAVE area for the
// enabled components, from the table's component entries.
bool xsave_area_size(const cpuid_query& query, uint32_t* size_out) {
  // XGETBV faults unless CR4.OSXSAVE is set; without it only x87 state, bit 0, counts as enabled.
  uint64_t enabled = machine_read_cr4() & cr4_osxsave ? machine_xgetbv(0) : 1;
  bool compacted = false;
  // Subleaf 1 describes the compacted format. EAX bit 3 means XSAVES, which adds the supervisor
  // components from XSS; bit 1 means XSAVEC, which does not. With neither there is no size to
  // report.
  if (query.subfunction == 1) {
    if (query.eax & 0x8) {
      enabled |= machine_read_msr(xss_msr);
      compacted = true;
    } else if (query.eax & 0x2) {
      compacted = true;
    } else {
      return false;
    }
  }
  uint64_t seen = 0;
  uint32_t size = xsave_legacy_and_header;
  for (uint32_t i = 0; i < cpuid_page_copy.count && i < cpuid_table_capacity; i++) {
    const cpuid_table_entry& e = cpuid_page_copy.entries[i];
    if (e.function != xsave_leaf || e.subfunction < 2 || e.subfunction > 63) continue;
    uint64_t bit = uint64_t{1} << e.subfunction;
    // Counts each enabled component once, even if the table lists it twice.
    if (!(enabled & bit) || (seen & bit)) continue;
    seen |= bit;
    // Compacted areas add up the component sizes. In the standard format each component has a
    // fixed offset, so the furthest end wins: size 0x100 at offset 0x240 gives 0x340.
    if (compacted) {
      size += e.eax;
    } else if (e.eax + e.ebx > size) {
      size = e.eax + e.ebx;
    }
  }
  // Apart from x87 and SSE, which the legacy area covers, every enabled component must have been
  // found, or the size would be too small.
  if (seen != (enabled & ~uint64_t{3}) || size == 0) return false;
  *size_out = size;
  return true;
}

int apply_fixups(uint8_t* ghcb, vc_context* context, cpuid_query* q) {
  switch (q->function) {
    case 0x1: {
      cpuid_query h = hypervisor_answer(ghcb, context, 0x1, q->subfunction);
      q->ebx = (q->ebx & 0x00ffffff) | (h.ebx & 0xff000000);  // initial APIC ID
      q->edx = (q->edx & ~0x200u) | (h.edx & 0x200);          // on-chip APIC
      // OSXSAVE mirrors the guest's own CR4, which the table cannot know.
      if (machine_read_cr4() & cr4_osxsave) q->ecx |= 1u << 27;
      return 0;
    }
    case 0x7:
      q->ecx = (q->ecx & ~0x10u) | (machine_read_cr4() & cr4_pke ? 0x10u : 0);
      return 0;
    case 0xb:
      q->edx = hypervisor_answer(ghcb, context, 0xb, 0).edx;  // x2APIC ID
      return 0;
    case xsave_leaf:
      if (q->subfunction > 1) return 0;
      // The size is stored into the same query that is being read, which works because the write
      // comes last.
      return xsave_area_size(*q, &q->ebx) ? 0 : snp_cpuid_invalid;
    case 0x8000001e: {
      cpuid_query h = hypervisor_answer(ghcb, context, 0x8000001e, q->subfunction);
      q->eax = h.eax;                                  // extended APIC ID
      q->ebx = (q->ebx & ~0xffu) | (h.ebx & 0xff);     // compute-unit ID
      q->ecx = (q->ecx & ~0xffu) | (h.ecx & 0xff);     // node ID
      return 0;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

SURVIVES_RELOCATION snp_cpuid_page cpuid_page_copy;
SURVIVES_RELOCATION uint32_t snp_cpuid_std_max;
SURVIVES_RELOCATION uint32_t snp_cpuid_hyp_max;
SURVIVES_RELOCATION uint32_t snp_cpuid_ext_max;

int cpuid_from_snp_table(uint8_t* ghcb, vc_context* context, cpuid_query* query) {
  if (cpuid_page_copy.count == 0) return snp_cpuid_no_table;
  uint32_t count = cpuid_page_copy.count < cpuid_table_capacity ? cpuid_page_copy.count : cpuid_table_capacity;
  for (uint32_t i = 0; i < count; i++) {
    const cpuid_table_entry& e = cpuid_page_copy.entries[i];
    if (!entry_matches(e, *query)) continue;
    query->eax = e.eax;
    query->ebx = e.ebx;
    query->ecx = e.ecx;
    query->edx = e.edx;
    return apply_fixups(ghcb, context, query);
  }
  query->eax = query->ebx = query->ecx = query->edx = 0;
  uint32_t f = query->function;
  // An unlisted leaf within the standard range still gets its fix-ups on top of the zeros; one
  // beyond it stays all zero.
  if (f <= snp_cpuid_std_max) return apply_fixups(ghcb, context, query);
  if (f >= 0x80000000 && f <= snp_cpuid_ext_max && f == 0x8000001e) return apply_fixups(ghcb, context, query);
  return 0;
}

}  // extern "C"
