/*
 * Serves the machine interface and its bookkeeping from one static simulated_machine that
 * everything here reaches through instance(). When an SEV-ES status makes
 * vc_raised_for_intercepts() true, the port, CPUID and TSC entry points hand over to the
 * intercepted_* functions, which go through the guest's #VC handler. Otherwise they answer from
 * the attached devices, the CPUID table and the counter. The processor_* and device_port_*
 * functions skip that test, so the hypervisor's side can use the same state without raising
 * another #VC.
 */
#include "simulated_machine.h"

#include <sstream>

namespace {
simulated_machine& instance() {
  static simulated_machine m;
  return m;
}

// The first attached device whose range covers the port wins. The pointer is into the devices
// vector, so attaching another device can invalidate it.
port_device* device_for(uint16_t port) {
  for (auto& d : instance().devices)
    if (port >= d.first_port && port < d.first_port + d.port_count) return &d;
  return nullptr;
}
}  // namespace

simulated_machine& machine() { return instance(); }
// Assigns over the one instance instead of replacing it, so references from machine() stay valid.
// The device list goes too, and with it the handlers' share in whatever they captured.
void reset_simulated_machine() { instance() = simulated_machine{}; }
void attach_port_device(port_device device) { instance().devices.push_back(std::move(device)); }

// A leaf listed at subleaf 0 but not at 1 counts as one that ignores ECX. With only {1, 0} in the
// table, a query for leaf 1, subleaf 7 is answered from {1, 0}; once {7, 1} is listed, leaf 7
// needs an exact match.
bool simulated_machine::cpuid_ignores_subleaf_for_leaf(uint32_t leaf) const {
  return cpuid_table.count({leaf, 0}) && !cpuid_table.count({leaf, 1});
}

void load_cpuid_dump(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Without a '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string leaf, subleaf;
    cpuid_result r;
    if (!(fields >> leaf >> subleaf)) continue;
    if (!subleaf.empty() && subleaf.back() == ':') subleaf.pop_back();
    fields >> std::hex >> r.eax >> r.ebx >> r.ecx >> r.edx;
    // This test comes before std::stoul, which throws on text that is not hex. A heading such as
    // "CPU 0:" passes the two string reads but has no four register values, so it is skipped here.
    if (!fields) continue;
    instance().cpuid_table[{static_cast<uint32_t>(std::stoul(leaf, nullptr, 16)),
                            static_cast<uint32_t>(std::stoul(subleaf, nullptr, 16))}] = r;
  }
}

uint8_t device_port_read(uint16_t port) {
  port_device* d = device_for(port);
  // A device without a read handler reads the same as a port nobody claims.
  return d && d->read ? d->read(port) : instance().unclaimed_port_value;
}
void device_port_write(uint16_t port, uint8_t value) {
  if (port_device* d = device_for(port); d && d->write) d->write(port, value);
}

namespace {
bool cpuid_reports_sev() {
  // Leaf 0x8000001f is consulted only when the highest extended leaf reaches it.
  return processor_cpuid(0x80000000, 0).eax >= 0x8000001f && (processor_cpuid(0x8000001f, 0).eax & 0x2);
}

void check_msr_access(uint32_t msr) {
  if ((msr == 0xc0010131 || msr == 0xc0010130) && !cpuid_reports_sev())
    throw machine_fault("SEV MSR access on a processor whose CPUID reports no SEV raises #GP");
  // Runs after the CPUID check, so status bit 1 (SEV-ES) matters only once CPUID reports SEV. A
  // status MSR that was never set reads as 0 and refuses the GHCB MSR.
  if (msr == 0xc0010130 && !(instance().msrs[0xc0010131] & 0x2))
    throw machine_fault("GHCB MSR access outside an SEV-ES guest raises #GP");
}

void check_port_instruction() {
  if (instance().tdx.present) throw machine_fault("IN/OUT on a TDX guest raises #VE, which nothing handles");
}
}  // namespace

cpuid_result processor_cpuid(uint32_t leaf, uint32_t subleaf) {
  auto& table = instance().cpuid_table;
  if (instance().cpuid_ignores_subleaf_for_leaf(leaf)) subleaf = 0;
  auto it = table.find({leaf, subleaf});
  // A leaf missing from the table answers four zeros; it is not an error.
  return it == table.end() ? cpuid_result{0, 0, 0, 0} : it->second;
}

uint64_t processor_read_tsc() {
  // Steps before returning, so two reads differ unless tsc_step is 0. From tsc 0 with step 1000
  // the first read gives 1000, the second 2000.
  instance().tsc += instance().tsc_step;
  return instance().tsc;
}

extern "C" {
uint8_t machine_inb(uint16_t port) {
  check_port_instruction();
  if (vc_raised_for_intercepts()) return intercepted_inb(port);
  return device_port_read(port);
}
void machine_outb(uint16_t port, uint8_t value) {
  check_port_instruction();
  // Returns before the write is recorded here, so port_writes gains an entry in this function only
  // when no #VC is raised.
  if (vc_raised_for_intercepts()) return intercepted_out(port, value, 1);
  instance().port_writes.push_back({port, value, 1});
  device_port_write(port, value);
}
void machine_outw(uint16_t port, uint16_t value) {
  check_port_instruction();
  if (vc_raised_for_intercepts()) return intercepted_out(port, value, 2);
  instance().port_writes.push_back({port, value, 2});
  // A word write reaches two consecutive byte ports, low byte first.
  if (port_device* d = device_for(port); d && d->write) d->write(port, static_cast<uint8_t>(value));
  // The two halves are looked up separately and may reach different devices. The order matters for
  // index/data pairs: 0x500e written to 0x3d4 first selects register 14 with 0x0e, then stores
  // 0x50 in it through 0x3d5.
  if (port_device* d = device_for(port + 1); d && d->write) d->write(port + 1, static_cast<uint8_t>(value >> 8));
}

cpuid_result machine_cpuid(uint32_t leaf, uint32_t subleaf) {
  if (vc_raised_for_intercepts()) return intercepted_cpuid(leaf, subleaf);
  // Each call uses up one scripted answer; an exhausted queue falls through to the table.
  if (auto it = instance().scripted_cpuid.find({leaf, subleaf}); it != instance().scripted_cpuid.end() && !it->second.empty()) {
    cpuid_result answer = it->second.front();
    it->second.pop_front();
    return answer;
  }
  return processor_cpuid(leaf, subleaf);
}
uint64_t machine_read_msr(uint32_t msr) {
  check_msr_access(msr);
  return instance().msrs[msr];
}
void machine_write_msr(uint32_t msr, uint64_t value) {
  check_msr_access(msr);
  // Recorded only after the access check, so a write that faults leaves neither a log entry nor a
  // changed MSR.
  instance().msr_writes.emplace_back(msr, value);
  instance().msrs[msr] = value;
}

uint64_t machine_read_cr0() { return instance().cr0; }
void machine_write_cr0(uint64_t value) { instance().cr0 = value; }
uint64_t machine_read_cr2() { return instance().cr2; }
uint64_t machine_read_cr3() { return instance().cr3; }
void machine_write_cr3(uint64_t value) { instance().cr3 = value; }
uint64_t machine_read_cr4() { return instance().cr4; }
void machine_write_cr4(uint64_t value) { instance().cr4 = value; }
void machine_invalidate_page(uint64_t address) { instance().invalidated_pages.push_back(address); }

void machine_load_idt(const descriptor_table_pointer* pointer) {
  instance().idt = *pointer;
  instance().idt_loads++;
}
void machine_load_gdt(const descriptor_table_pointer* pointer) {
  instance().gdt = *pointer;
  instance().gdt_loads++;
}

uint64_t machine_read_tsc() {
  if (vc_raised_for_intercepts()) return intercepted_read_tsc();
  return processor_read_tsc();
}
bool machine_rdrand64(uint64_t* value) {
  instance().rdrand_attempts++;
  // Forced failures are spent before the queue is touched. With rdrand_failures 2 and one queued
  // value, the third attempt succeeds and the fourth fails. A failed attempt leaves *value
  // unwritten.
  if (instance().rdrand_failures > 0) {
    instance().rdrand_failures--;
    return false;
  }
  auto& values = instance().rdrand_values;
  if (values.empty()) return false;
  *value = values.front();
  values.pop_front();
  return true;
}

[[noreturn]] void machine_halt_forever() {
  instance().halts++;
  throw machine_halted{};
}

void machine_memory_fence() { instance().memory_fences++; }
void machine_flush_cache_line(uint64_t address) { instance().flushed_cache_lines.push_back(address); }
void machine_vmgexit() {
  // Logged before the hypervisor runs, so the entry holds the guest's request even if the answer
  // changes the MSR.
  instance().vmgexits.push_back(instance().msrs[0xc0010130]);
  hypervisor_vmgexit(nullptr);
}
// Nothing would ever wake a simulated processor, so a halt ends the run.
void machine_halt() {
  instance().halts++;
  throw machine_halted{};
}

uint64_t machine_read_rflags() { return instance().rflags; }
void machine_write_rflags(uint64_t value) {
  auto& m = instance();
  // Fixed bits keep their old value and bit 1 always reads as one. With rflags 0x2 and fixed bits
  // 0x200000, writing 0x200002 leaves 0x2, which is how a processor without CPUID shows itself.
  m.rflags = ((m.rflags & m.rflags_fixed_bits) | (value & ~m.rflags_fixed_bits)) | 0x2;
}
void machine_x87_init_and_store(uint16_t* status_word, uint16_t* control_word) {
  auto& m = instance();
  m.x87_inits++;
  m.cr0_at_x87_init = m.cr0;
  // Without an x87 the caller's two words stay as they were, so values preset by the caller reveal
  // that nothing was stored.
  if (!m.x87_present) return;
  *status_word = m.x87_status_word;
  *control_word = m.x87_control_word;
}
// The toggle's effect: the new table in CR3 and CR4.LA57 flipped.
void machine_run_paging_toggle(uint64_t code_address, uint64_t top_table) {
  auto& m = instance();
  // The hook still sees the old CR3 and CR4.
  if (m.on_paging_toggle) m.on_paging_toggle(code_address, top_table);
  m.paging_toggles.emplace_back(code_address, top_table);
  m.cr3 = top_table;
  // A flip, not a set: CR4 0x20 becomes 0x1020, and a second run brings back 0x20.
  m.cr4 ^= 0x1000;
}
}
