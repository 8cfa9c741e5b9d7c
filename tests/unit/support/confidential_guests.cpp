#include "confidential_guests.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

#include "coco/cc_blob.h"
#include "coco/sev_ghcb.h"
#include "coco/snp_cpuid_table.h"
#include "decompressor/boot_idt.h"
#include "decompressor/page_tables.h"
#include "image/boot_data_node.h"
#include "simulated_machine.h"

namespace {

constexpr uint32_t tsc_bit = 1u << 4, rdrand_bit = 1u << 30;

// What the firmware left unaccepted; everything else it accepted itself.
std::vector<std::pair<uint64_t, uint64_t>> left_unaccepted;

bool left_unaccepted_at(uint64_t address) {
  for (const auto& [start, end] : left_unaccepted)
    if (address >= start && address < end) return true;
  return false;
}

void become_tdx() {
  left_unaccepted.clear();
  simulate_tdx_guest();
  // What a TDX guest's CPUID shows the image besides the vendor leaf: the
  // time-stamp counter (the entropy then needs no timer ports).
  machine().cpuid_table[{0x1, 0}].edx |= tsc_bit;
  if (machine().cpuid_table[{0x0, 0}].eax < 0x21) machine().cpuid_table[{0x0, 0}].eax = 0x21;
}

void tdx_leave_unaccepted(uint64_t start, uint64_t end) { left_unaccepted.emplace_back(start, end); }

bool in_left_unaccepted(uint64_t start, uint64_t end) {
  for (const auto& range : left_unaccepted)
    if (start >= range.first && end <= range.second) return true;
  return false;
}

bool tdx_accepted(uint64_t address) {
  return !left_unaccepted_at(address) || machine().tdx.accepted_pages.count(address >> 12) != 0;
}

// The events' pages inside what was left unaccepted, as merged runs.
std::vector<std::pair<uint64_t, uint64_t>> runs_of(const std::vector<memory_event>& events,
                                                   memory_event::kind_t a, memory_event::kind_t b) {
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (const memory_event& e : events) {
    if (e.kind != a && e.kind != b) continue;
    const uint64_t end = e.address + (uint64_t{0x1000} << (9 * e.level));
    if (!in_left_unaccepted(e.address, end)) continue;
    if (!runs.empty() && runs.back().second == e.address)
      runs.back().second = end;
    else
      runs.emplace_back(e.address, end);
  }
  return runs;
}

std::vector<std::pair<uint64_t, uint64_t>> tdx_runs() {
  return runs_of(machine().tdx.accepts, memory_event::accepted, memory_event::accepted);
}

void tdx_refuse(uint64_t address) {
  for (int level = 0; level <= 2; level++)
    machine().tdx.refused_accepts.insert({address & ~((uint64_t{0x1000} << (9 * level)) - 1), level});
}

// SEV-SNP: unaccepted memory is the hypervisor's (shared, not validated)
// until the guest takes it private and validates it.
// An SEV guest with the status bits, whose CPUID offers the time-stamp
// counter and RDRAND (the GHCB page's release asks for it; the C-bit round
// trip draws from it).
void become_sev(uint64_t status) {
  left_unaccepted.clear();
  simulate_sev_guest(status);
  machine().cpuid_table[{0x1, 0}].edx |= tsc_bit;
  machine().cpuid_table[{0x1, 0}].ecx |= rdrand_bit;
  if (machine().cpuid_table[{0x0, 0}].eax < 0xd) machine().cpuid_table[{0x0, 0}].eax = 0xd;
  machine().rdrand_values = {0x1122334455667788};
}

void become_snp() {
  become_sev(0x7);
  // Coherent page-state changes: no read-back of validated pages, which the
  // host has no memory behind.
  machine().cpuid_table[{0x8000001f, 0}].ebx |= 1u << 31;
}

void snp_leave_unaccepted(uint64_t start, uint64_t end) {
  left_unaccepted.emplace_back(start, end);
  for (uint64_t a = start & ~uint64_t{0xfff}; a < end; a += 0x1000) machine().sev.page(a) = {false, false};
}

bool snp_accepted(uint64_t address) {
  const rmp_page& page = machine().sev.page(address);
  return page.assigned && page.validated;
}

std::vector<std::pair<uint64_t, uint64_t>> snp_runs() {
  return runs_of(machine().sev.memory_events, memory_event::validated, memory_event::svsm_validated);
}

// The hypervisor refuses to make the page private.
void snp_refuse(uint64_t address) { machine().sev.refused_page_state_frames.insert(address >> 12); }

void map_ghcb_page() {
  const uint64_t ghcb = reinterpret_cast<uint64_t>(decompressor_ghcb_page);
  map_identity_range(ghcb, ghcb + sizeof decompressor_ghcb_page);
}

// The firmware's #VC handler, whose own hypervisor exchanges lie outside
// the image: it answers CPUID and RDTSC as the processor would.
void firmware_vc_handler(trap_frame* frame, uint64_t) {
  const auto* code = reinterpret_cast<const uint8_t*>(frame->rip);
  if (code[0] == 0x0f && code[1] == 0xa2) {
    const cpuid_result r =
        processor_cpuid(static_cast<uint32_t>(frame->rax), static_cast<uint32_t>(frame->rcx));
    frame->rax = r.eax, frame->rbx = r.ebx, frame->rcx = r.ecx, frame->rdx = r.edx;
    frame->rip += 2;
  } else if (code[0] == 0x0f && code[1] == 0x31) {
    const uint64_t tsc = processor_read_tsc();
    frame->rax = tsc & 0xffffffff, frame->rdx = tsc >> 32;
    frame->rip += 2;
  } else {
    throw machine_fault("#VC the firmware model does not answer");
  }
}

void firmware_vc_entry() {}

void firmware_handles_vc() {
  static boot_idt_record table;
  static const bool registered = [] {
    register_exception_entry(reinterpret_cast<uint64_t>(&firmware_vc_entry), firmware_vc_handler);
    return true;
  }();
  (void)registered;
  table = {};
  const auto entry = reinterpret_cast<uint64_t>(&firmware_vc_entry);
  idt_gate& gate = table.gates[vector_vmm_communication];
  gate.handler_low = static_cast<uint16_t>(entry);
  gate.handler_middle = static_cast<uint16_t>(entry >> 16);
  gate.handler_high = static_cast<uint32_t>(entry >> 32);
  gate.code_selector = 0x38;  // the firmware's own code segment
  gate.type_attributes = 0x8e;
  table.pointer = {idt_limit, reinterpret_cast<uint64_t>(table.gates)};
  machine_load_idt(&table.pointer);
}

// SEV-ES: encrypted, #VC for CPUID, RDTSC and port I/O, nothing to accept.
void become_sev_es() { become_sev(0x3); }

void nothing_left_unaccepted(uint64_t start, uint64_t end) { left_unaccepted.emplace_back(start, end); }
bool never_unaccepted(uint64_t) { return true; }
std::vector<std::pair<uint64_t, uint64_t>> no_runs() { return {}; }

// SEV-SNP at VMPL2 under an SVSM at VMPL0, which validates for the guest.
// The firmware's blob (below 4 GiB, as a loader's node names it by 32 bits)
// carries the CPUID table and the secrets page that describes the SVSM.
struct svsm_guest_memory {
  uint8_t* pages;  // blob and node, CPUID page, secrets page, calling area
  svsm_guest_memory() {
    void* p = mmap(nullptr, 4 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    pages = static_cast<uint8_t*>(p);
  }
  uint64_t address(int page) const { return reinterpret_cast<uint64_t>(pages) + 4096ull * page; }
};
svsm_guest_memory& svsm_memory() {
  static svsm_guest_memory memory;
  return memory;
}

void add_cpuid_entry(snp_cpuid_page& page, uint32_t function, cpuid_result r) {
  cpuid_table_entry& e = page.entries[page.count++];
  e = {};
  e.function = function;
  e.eax = r.eax, e.ebx = r.ebx, e.ecx = r.ecx, e.edx = r.edx;
}

void become_snp_svsm() {
  become_snp();
  svsm_guest_memory& memory = svsm_memory();
  std::memset(memory.pages, 0, 4 * 4096);
  machine().sev.actual_vmpl = 2;
  machine().sev.features |= 1u << 5;  // guests below VMPL0
  attach_svsm(memory.address(3));
  // What the processor reports of the SVSM, and its calling area's MSR: the
  // EFI road learns the SVSM from these.
  machine().cpuid_table[{0x8000001f, 0}].eax |= 1u << 28;
  machine().msrs[0xc001f000] = memory.address(3);

  auto* blob = reinterpret_cast<cc_blob*>(memory.pages + 0x100);
  *blob = {};
  blob->blob_magic = cc_blob_magic;
  blob->secrets_page_address = memory.address(2);
  blob->secrets_page_length = snp_secrets_page_bytes;
  blob->cpuid_page_address = memory.address(1);
  blob->cpuid_page_length = 4096;
  auto* table = reinterpret_cast<snp_cpuid_page*>(memory.pages + 4096);
  for (uint32_t leaf : {0x0u, 0x1u, 0x80000000u, 0x8000001fu})
    add_cpuid_entry(*table, leaf, machine().cpuid_table[{leaf, 0}]);
  auto* svsm = reinterpret_cast<snp_secrets_svsm_fields*>(memory.pages + 2 * 4096 + snp_secrets_svsm_fields_at);
  svsm->secrets_svsm_size = 4096;
  svsm->secrets_svsm_calling_area = memory.address(3);
  svsm->secrets_svsm_guest_vmpl = 2;
}

void blob_node_in_block(boot_parameter_block& block) {
  auto* node = reinterpret_cast<boot_data_node*>(svsm_memory().pages);
  node->next_node = 0;
  node->node_type = node_cc_blob_pointer;
  node->node_payload_bytes = 4;
  const auto blob = static_cast<uint32_t>(svsm_memory().address(0) + 0x100);
  std::memcpy(node->node_payload, &blob, 4);
  block.header_copy.boot_data_list = svsm_memory().address(0);
}

}  // namespace

const std::vector<confidential_guest>& confidential_guests() {
  static const std::vector<confidential_guest> rows = {
      {"tdx", true, become_tdx, tdx_leave_unaccepted, tdx_accepted, tdx_runs, tdx_refuse, "TDX: Failed to accept memory", 0, 0,
       0, nullptr, nullptr, nullptr, 0},
      {"snp_vmpl0", true, become_snp, snp_leave_unaccepted, snp_accepted, snp_runs, snp_refuse, nullptr, 1, 1,
       uint64_t{1} << 51, map_ghcb_page, firmware_handles_vc, nullptr, 0},
      {"snp_vmpl2_svsm", true, become_snp_svsm, snp_leave_unaccepted, snp_accepted, snp_runs, snp_refuse, nullptr, 1, 1,
       uint64_t{1} << 51, map_ghcb_page, firmware_handles_vc, blob_node_in_block, 2},
      {"sev_es", false, become_sev_es, nothing_left_unaccepted, never_unaccepted, no_runs, nullptr, nullptr, 0, 0,
       uint64_t{1} << 51, map_ghcb_page, firmware_handles_vc, nullptr, 0},
  };
  return rows;
}

std::vector<confidential_guest> accepting_guests() {
  std::vector<confidential_guest> rows;
  for (const confidential_guest& guest : confidential_guests())
    if (guest.accepts_memory) rows.push_back(guest);
  return rows;
}
