/*
 * Works out in one start-up pass which SEV level the guest has and leaves the findings in globals.
 * The pass asks CPUID, looks for a CC blob and, if there is one, copies its CPUID page before
 * asking again, so that the second answer no longer comes from the hypervisor. The status MSR then
 * decides what follows: GHCB negotiation for SEV-ES, feature and VMPL checks for SEV-SNP. The
 * encryption mask is set last, once those checks have passed. A separate probe caches a positive
 * SEV-SNP answer and fills in SVSM data the pass did not record.
 */
#include "coco/sev_startup.h"

#include "arch/machine.h"
#include "coco/cc_blob.h"
#include "coco/sev_ghcb.h"
#include "coco/sev_guest_state.h"
#include "coco/sev_status.h"
#include "coco/snp_cpuid_table.h"
#include "decompressor/efi_tables.h"
#include "image/boot_data_node.h"
#include "lib/boot_data_walk.h"
#include "lib/boot_globals.h"
#include "lib/diagnostics.h"
#include "lib/string_routines.h"

namespace {

constexpr efi_guid confidential_blob_guid = make_efi_guid(0x067b1f5f, 0xcf26, 0x44c5, 0x855493d777912d42);

constexpr uint32_t svsm_calling_area_msr = 0xc001f000;
constexpr uint64_t ghcb_highest_supported_version = 2;
constexpr uint64_t hypervisor_feature_snp = 1u << 0;
constexpr uint64_t hypervisor_feature_below_vmpl0 = 1u << 5;
constexpr uint64_t rmpadjust_vmpl1_no_permissions = 1;
constexpr uint64_t low_4gib = uint64_t{1} << 32;

// Reason codes of the system's own set (set 1).
constexpr uint32_t reason_vmpl_without_svsm = 3, reason_cpuid_page = 4, reason_secrets_page = 6,
                   reason_svsm_size = 7, reason_svsm_vmpl = 8, reason_svsm_area = 9;

// One round trip of the GHCB MSR protocol: VMGEXIT hands the request to the hypervisor, and its
// reply comes back in the same MSR. Callers must compare the reply's code bits before relying on
// the rest.
uint64_t msr_protocol_request(uint64_t request) {
  machine_write_msr(ghcb_msr, request);
  machine_vmgexit();
  return machine_read_msr(ghcb_msr);
}

uint64_t blob_from_efi_tables(const boot_parameter_block* block) {
  uint64_t tables;
  uint32_t count;
  if (config_tables_from_boot_block(block, &tables, &count) != 0) return 0;
  return vendor_table_by_guid(block, tables, count, confidential_blob_guid);
}

// Takes the first pointer node whose payload is long enough. The 32-bit address is zero-extended,
// and 0 means that none was found.
uint64_t blob_from_boot_data(const boot_parameter_block* block) {
  boot_data_walk walk = boot_data_walk_start(block, walker_sev_startup);
  while (const boot_data_node* node = boot_data_walk_next(&walk)) {
    if (node->node_type != node_cc_blob_pointer) continue;
    uint32_t address;
    if (node->node_payload_bytes < sizeof(address)) continue;  // nothing past its payload is read
    BOOTLIB_NAME(memcpy)(&address, node->node_payload, sizeof(address));
    return address;
  }
  return 0;
}

// An EFI table wins over a node.
uint64_t find_cc_blob(const boot_parameter_block* block) {
  if (uint64_t blob = blob_from_efi_tables(block)) return blob;
  return blob_from_boot_data(block);
}

void copy_cpuid_page(const cc_blob* blob) {
  const auto* page = reinterpret_cast<const snp_cpuid_page*>(blob->cpuid_page_address);
  // The zero address must be ruled out before page->count is read. A count above the capacity
  // would send the loop below past the end of entries.
  if (!blob->cpuid_page_address || blob->cpuid_page_length < 4096 || page->count == 0 ||
      page->count > cpuid_table_capacity)
    ghcb_msr_terminate(1, reason_cpuid_page);
  BOOTLIB_NAME(memcpy)(&cpuid_page_copy, page, sizeof(cpuid_page_copy));
  for (uint32_t i = 0; i < cpuid_page_copy.count; i++) {
    const cpuid_table_entry& e = cpuid_page_copy.entries[i];
    if (e.function == 0) snp_cpuid_std_max = e.eax;
    if (e.function == 0x40000000) snp_cpuid_hyp_max = e.eax;
    if (e.function == 0x80000000) snp_cpuid_ext_max = e.eax;
  }
}

// RMPADJUST may only run on an SEV-SNP guest: anywhere else it raises #UD.
bool runs_at_vmpl0() {
  uint64_t page = reinterpret_cast<uint64_t>(decompressor_ghcb_page);
  return machine_rmpadjust(page, false, rmpadjust_vmpl1_no_permissions) == 0;
}

// Below VMPL0 the secrets page must describe the SVSM the guest runs under.
void take_svsm_from_secrets_page(const cc_blob* blob) {
  if (!blob->secrets_page_address || blob->secrets_page_length != snp_secrets_page_bytes)
    ghcb_msr_terminate(1, reason_secrets_page);
  const auto* svsm =
      reinterpret_cast<const snp_secrets_svsm_fields*>(blob->secrets_page_address + snp_secrets_svsm_fields_at);
  if (!svsm->secrets_svsm_size) ghcb_msr_terminate(1, reason_svsm_size);
  // Level 0 would contradict the failed RMPADJUST that led here.
  if (!svsm->secrets_svsm_guest_vmpl) ghcb_msr_terminate(1, reason_svsm_vmpl);
  // The calling area must start on a 4 KiB boundary, so its low 12 bits have to be zero.
  if (svsm->secrets_svsm_calling_area & 0xfff) ghcb_msr_terminate(1, reason_svsm_area);
  guest_vmpl = svsm->secrets_svsm_guest_vmpl;
  svsm_calling_area_address = svsm->secrets_svsm_calling_area;
  svsm_calling_area = svsm->secrets_svsm_calling_area;
  // From now on the guest's own CPUID reports the SVSM.
  for (uint32_t i = 0; i < cpuid_page_copy.count; i++)
    if (cpuid_page_copy.entries[i].function == encryption_leaf) cpuid_page_copy.entries[i].eax |= encryption_leaf_svsm;
}

void use_cc_blob(boot_parameter_block* block, uint64_t address) {
  const auto* blob = reinterpret_cast<const cc_blob*>(address);
  if (blob->blob_magic != cc_blob_magic) ghcb_msr_terminate(0, 2);
  copy_cpuid_page(blob);
  // The status bit is tested first because it guards the RMPADJUST. The CPUID page must already be
  // copied, since the SVSM step sets a bit in the copied entries.
  if ((machine_read_msr(sev_status_msr) & sev_status_snp) && !runs_at_vmpl0()) take_svsm_from_secrets_page(blob);
  cc_blob_address = address;
  // A truncated address would name other memory: above 4 GiB none is published.
  block->cc_blob_handoff = address < low_4gib ? static_cast<uint32_t>(address) : 0;
}

// The reply carries the highest version in bits 48-63 and the lowest in bits 32-47. A hypervisor
// offering 1 to 3 yields version 2, one offering only 1 yields 1, and one starting at 3 ends the
// guest.
void negotiate_ghcb_version() {
  uint64_t reply = msr_protocol_request(ghcb_msr_sev_info_request);
  uint64_t highest = reply >> 48;
  uint64_t lowest = (reply >> 32) & 0xffff;
  if ((reply & ghcb_msr_code_mask) != ghcb_msr_sev_info_reply || highest == 0 ||
      lowest > ghcb_highest_supported_version)
    ghcb_msr_terminate(0, 1);
  negotiated_ghcb_version =
      static_cast<uint16_t>(highest < ghcb_highest_supported_version ? highest : ghcb_highest_supported_version);
}

// Needs negotiated_ghcb_version, so it must run after the negotiation. It also needs guest_vmpl,
// which the CC blob step sets when the guest is below VMPL0.
void check_snp_hypervisor() {
  if (negotiated_ghcb_version < 2) ghcb_msr_terminate(0, 2);
  uint64_t reply = msr_protocol_request(ghcb_msr_features_request);
  if ((reply & ghcb_msr_code_mask) != ghcb_msr_features_reply) ghcb_msr_terminate(0, 2);
  uint64_t features = reply >> 12;
  if (!(features & hypervisor_feature_snp)) ghcb_msr_terminate(0, 2);
  if (runs_at_vmpl0()) return;
  // Below VMPL0 both are required: a level learned from the secrets page and a hypervisor that
  // announces support for such guests.
  if (!guest_vmpl || !(features & hypervisor_feature_below_vmpl0)) ghcb_msr_terminate(1, reason_vmpl_without_svsm);
}

}  // namespace

extern "C" {

uint8_t snp_active_cached;

void sev_guest_startup(boot_parameter_block* block) {
  if (block) block->cc_blob_handoff = 0;
  if (!sev_supported_by_cpuid()) return;
  uint64_t blob = block ? find_cc_blob(block) : 0;
  cpuid_result leaf;
  if (blob) {
    use_cc_blob(block, blob);
    // CPUID is now answered from the copied table.
    if (!sev_supported_by_cpuid(&leaf)) fatal_halt("SEV-SNP support indicated by CC blob, but not CPUID.");
  } else if (!sev_supported_by_cpuid(&leaf)) {
    // The first answer came from the hypervisor.
    return;
  }
  // The low six bits of EBX give the position of the encryption bit in a page table entry;
  // position 51, for example, makes the mask 1 << 51. Either branch above has filled leaf by now.
  uint32_t cbit_position = leaf.ebx & 0x3f;

  guest_encryption_status = machine_read_msr(sev_status_msr);
  if (!(guest_encryption_status & sev_status_active)) return;
  if (guest_encryption_status & sev_status_es) negotiate_ghcb_version();
  if (guest_encryption_status & sev_status_snp) check_snp_hypervisor();
  // A CC blob belongs to SEV-SNP guests only, so a status MSR without that bit contradicts it and
  // the boot stops.
  if (blob && !(guest_encryption_status & sev_status_snp))
    fatal_halt("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
  memory_encryption_mask = uint64_t{1} << cbit_position;
}

// Only a yes is cached; after a no, the next call asks CPUID and the MSR again.
bool snp_probe_cached() {
  if (snp_active_cached) return true;
  if (!sev_supported_by_cpuid() || !(machine_read_msr(sev_status_msr) & sev_status_snp)) return false;
  snp_active_cached = 1;
  // A nonzero guest_vmpl means the calling area is already known from the secrets page, and it
  // must not be replaced here.
  if (guest_vmpl == 0 && (machine_cpuid(encryption_leaf, 0).eax & encryption_leaf_svsm)) {
    svsm_calling_area_address = machine_read_msr(svsm_calling_area_msr);
    svsm_calling_area = svsm_calling_area_address;
    // No level is read on this path; 0xff just makes guest_vmpl nonzero, so that it no longer
    // reads as VMPL0.
    guest_vmpl = 0xff;
  }
  return true;
}

bool snp_bit_in_status() { return guest_encryption_status & sev_status_snp; }

}  // extern "C"
