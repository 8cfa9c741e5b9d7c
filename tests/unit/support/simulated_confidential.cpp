// The confidential-guest side of the simulated machine: an SEV processor with
// its reverse map, the hypervisor behind the GHCB MSR protocol and the GHCB
// page, an SVSM at VMPL0, and a TDX module with its host. Each sees only what
// the GHCB, SVSM and TDX interfaces hand it, and checks it the way the real
// one would; what the real one would refuse or fault on fails the test.
#include <cstring>

#include "simulated_machine.h"

namespace {

constexpr uint32_t ghcb_msr = 0xc0010130;
constexpr uint32_t sev_status_msr = 0xc0010131;

sev_platform& sev() { return machine().sev; }
uint64_t status() { return machine().msrs[sev_status_msr]; }
// Bit 2 of the status MSR marks SEV-SNP; hypervisor_vmgexit tests bit 1 for SEV-ES.
bool snp() { return status() & 0x4; }

// Throws instead of returning an error, so a broken rule ends the request at once and no reply
// reaches the guest code.
[[noreturn]] void fault(const std::string& rule) { throw machine_fault(rule); }

// GHCB page fields, by offset.
uint64_t& ghcb_u64(uint8_t* ghcb, uint32_t offset) { return *reinterpret_cast<uint64_t*>(ghcb + offset); }
// The bitmap has one bit for each 8-byte field: RAX at 0x1f8 is bit 63, so byte 7, bit 7. It takes
// a bitmap pointer rather than the page because ghcb_request checks a saved copy of the guest's
// marks.
bool bitmap_has(const uint8_t* bitmap, uint32_t offset) {
  uint32_t bit = offset / 8;
  return bitmap[bit / 8] & (1u << (bit % 8));
}
// Marks a field in the live page, unlike bitmap_has, which may be given a copy; used for the
// fields of an answer.
void ghcb_mark(uint8_t* ghcb, uint32_t offset) {
  uint32_t bit = offset / 8;
  ghcb[0x3f0 + bit / 8] |= 1u << (bit % 8);
}
constexpr uint32_t rax_at = 0x1f8, rcx_at = 0x308, rdx_at = 0x310, rbx_at = 0x318;
constexpr uint32_t exitcode_at = 0x390, info1_at = 0x398, info2_at = 0x3a0, scratch_at = 0x3a8, xcr0_at = 0x3e8;
// The buffer ends at 0x800 + 2032 = 0xff0, below the version field at 0xffa and the usage field at
// 0xffc.
constexpr uint32_t shared_buffer_at = 0x800, shared_buffer_bytes = 2032;

void require_valid(const uint8_t* bitmap, uint32_t offset, const char* field) {
  if (!bitmap_has(bitmap, offset)) fault(std::string("GHCB request without ") + field + " marked valid");
}

// The hypervisor's own table wins over the processor's values. A leaf with an entry for subleaf 0
// but none for subleaf 1 counts as having no subleaves, so its one entry answers any subleaf; with
// both present, an unlisted subleaf falls through to processor_cpuid.
cpuid_result hypervisor_cpuid(uint32_t leaf, uint32_t subleaf) {
  auto& own = sev().hypervisor_cpuid;
  if (auto it = own.find({leaf, subleaf}); it != own.end()) return it->second;
  if (auto it = own.find({leaf, 0}); it != own.end() && !own.count({leaf, 1})) return it->second;
  return processor_cpuid(leaf, subleaf);
}

uint64_t svsm_pvalidate(uint64_t rax, uint64_t rcx);

// The SVSM's core-protocol PVALIDATE call, as it reads its calling area.
// The result goes into RAX (registers[0]).
void svsm_call(uint64_t* registers) {
  sev_platform& p = sev();
  if (!p.calling_area) fault("run-at-VMPL0 request on a platform without an SVSM");
  if (!registers) fault("run-at-VMPL0 request without the SVSM call registers (use machine_svsm_call)");
  // Counts each request that reaches the SVSM, including those that then find no call pending.
  p.svsm_calls++;
  registers[0] = svsm_pvalidate(registers[0], registers[1]);
}

// Byte 0 of the calling area is the pending flag. The request starts at +8 with a 32-bit header,
// the entry count in its low half and the first entry to handle in its high half; 8-byte entries
// follow from +16. Returns the new RAX.
uint64_t svsm_pvalidate(uint64_t rax, uint64_t rcx) {
  sev_platform& p = sev();
  auto* area = reinterpret_cast<volatile uint8_t*>(p.calling_area);
  if (area[0] != 1) return rax;  // no call pending: the SVSM does nothing
  // The flag stays 1 and RAX comes back as sent, so the guest can tell that its call was not taken
  // up.
  if (p.svsm_leaves_call_pending) return rax;
  if (rax != 1) fault("SVSM call other than core-protocol PVALIDATE");
  if (rcx != p.calling_area + 8) fault("SVSM request outside its calling area (RCX must be the area + 8)");
  // A scripted nonzero result ends the call with the flag cleared and no page changed. A scripted
  // zero puts the flag back and lets the real work run, so a script of 0 and then an error fails
  // only the second call.
  if (!p.scripted_svsm_results.empty()) {
    uint64_t result = p.scripted_svsm_results.front();
    p.scripted_svsm_results.pop_front();
    area[0] = 0;
    if (result != 0) return result;
    area[0] = 1;
  }
  uint32_t header;
  std::memcpy(&header, reinterpret_cast<const void*>(rcx), 4);
  uint32_t count = header & 0xffff, next = header >> 16;
  // The whole area is one 4096-byte page, so at most (4096 - 16) / 8 = 510 entries fit.
  if (8 + 8 + 8ull * count > 4096) fault("SVSM request entries beyond the calling area");
  // A header of 0x00010003 has count 3 and next 1, so entries 1 and 2 are handled and entry 0 is
  // skipped.
  for (uint32_t i = next; i < count; i++) {
    uint64_t entry;
    std::memcpy(&entry, reinterpret_cast<const void*>(rcx + 8 + 8 * i), 8);
    // Bit 2 asks for validation, or for rescinding when clear; 0xb covers bits 0, 1 and 3 beside
    // it.
    if (entry & 0xb) fault("SVSM PVALIDATE entry with a page size or reserved bit the guest never uses");
    bool validate = entry & 0x4;
    uint64_t address = entry & ~uint64_t{0xfff};
    rmp_page& page = p.page(address);
    if (!page.assigned) fault("SVSM asked to validate a page the RMP does not assign to the guest");
    // Stops at the first page already in the requested state. Entries handled before it keep their
    // new state and their recorded events.
    if (page.validated == validate) {
      area[0] = 0;
      return 0x80001003;  // the validation state did not change
    }
    page.validated = validate;
    p.memory_events.push_back({validate ? memory_event::svsm_validated : memory_event::svsm_rescinded, address});
  }
  area[0] = 0;
  return 0;
}

// The low 12 bits of the request select the operation, and the return value is what the guest
// reads back from the MSR, unless has_reply is cleared.
uint64_t msr_protocol(uint64_t request, uint64_t* registers, bool* has_reply) {
  sev_platform& p = sev();
  p.msr_protocol_requests++;
  uint32_t code = request & 0xfff;
  // A scripted reply replaces the whole operation, checks and side effects included: a scripted
  // answer to 0x014, for instance, leaves the RMP as it was.
  if (auto it = p.scripted_msr_replies.find(code); it != p.scripted_msr_replies.end() && !it->second.empty()) {
    uint64_t reply = it->second.front();
    it->second.pop_front();
    return reply;
  }
  switch (code) {
    // With versions 1 to 2 and the C-bit at 51 the reply is 0x0002000133000001: highest version,
    // lowest version, C-bit position, response code.
    case 0x002:
      return 0x001 | uint64_t{p.highest_version} << 48 | uint64_t{p.lowest_version} << 32 |
             uint64_t{p.cbit_position} << 24;
    // One register is returned per request, chosen by bits 31:30 in the order EAX, EBX, ECX, EDX,
    // with the leaf in the upper half. There is no room for a subleaf, so 0 is used.
    case 0x004: {
      if (request & 0x3ffff000) fault("GHCB MSR CPUID request with reserved bits set");
      cpuid_result r = hypervisor_cpuid(static_cast<uint32_t>(request >> 32), 0);
      uint32_t values[] = {r.eax, r.ebx, r.ecx, r.edx};
      return 0x005 | (request & 0xc0000000) | uint64_t{values[(request >> 30) & 3]} << 32;
    }
    case 0x012:
      if (!snp()) fault("GHCB address registration outside SEV-SNP");
      // Remembered so that ghcb_request can insist that later SNP requests use this very page.
      p.registered_ghcb_frame = request >> 12;
      return 0x013 | (request & ~uint64_t{0xfff});
    case 0x014: {
      if (!snp()) fault("page-state change outside SEV-SNP");
      // Bits 12 to 51 hold the frame number and bits 52 to 55 the operation: 1 makes the page
      // private, 2 shared. A nonzero upper half in the reply reports failure, and the RMP is then
      // unchanged.
      uint64_t frame = (request >> 12) & 0xffffffffffull, operation = (request >> 52) & 0xf;
      if (operation != 1 && operation != 2) return 0x015 | uint64_t{1} << 32;
      if (p.refused_page_state_frames.count(frame)) return 0x015 | uint64_t{1} << 32;
      // The hypervisor's RMPUPDATE: the page changes owner and loses its validation.
      p.rmp[frame] = {operation == 1, false};
      p.memory_events.push_back({operation == 1 ? memory_event::made_private : memory_event::made_shared, frame << 12});
      return 0x015;
    }
    case 0x016:
      if (request >> 12 != 0) fault("run-at-VMPL request for a VMPL other than 0");
      // The call's result travels in registers[0]; the MSR reply only says that the SVSM was run.
      svsm_call(registers);
      return 0x017;
    case 0x080:
      return 0x081 | p.features << 12;
    case 0x100:
      if (request >> 24) fault("termination request with bits above the reason code");
      // A request of 0x21100 is recorded as set 1, code 2. A real guest would not run on, so no
      // reply is produced and the MSR keeps the request.
      p.terminations.push_back({static_cast<uint32_t>((request >> 12) & 0xf), static_cast<uint32_t>((request >> 16) & 0xff)});
      *has_reply = false;
      return request;
  }
  fault("GHCB MSR protocol request the hypervisor does not know: " + std::to_string(code));
}

// Decodes the IOIO exit: bit 0 is the direction, bit 2 a string operation, bits 4 to 6 the width,
// bits 16 to 31 the port. 0x03f80010 is thus a one-byte OUT to port 0x3f8. The count matters only
// for string operations.
void port_exit(uint8_t* ghcb, const uint8_t* inputs, uint64_t info, uint64_t count) {
  bool in = info & 0x1, string = info & 0x4;
  int bytes = info & 0x10 ? 1 : info & 0x20 ? 2 : info & 0x40 ? 4 : 0;
  if (!bytes || __builtin_popcount(static_cast<unsigned>(info & 0x70)) != 1) fault("IOIO exit without exactly one size bit");
  auto port = static_cast<uint16_t>(info >> 16);
  // Splits an access into single bytes at consecutive ports, so a 4-byte OUT shows up in
  // port_writes as four one-byte entries.
  auto transfer = [&](uint8_t* data) {
    for (int i = 0; i < bytes; i++) {
      if (in) {
        data[i] = device_port_read(static_cast<uint16_t>(port + i));
      } else {
        machine().port_writes.push_back({static_cast<uint16_t>(port + i), data[i], 1});
        device_port_write(static_cast<uint16_t>(port + i), data[i]);
      }
    }
  };
  if (string) {
    require_valid(inputs, scratch_at, "SW_SCRATCH");
    uint64_t scratch = ghcb_u64(ghcb, scratch_at);
    uint64_t buffer = reinterpret_cast<uint64_t>(ghcb) + shared_buffer_at;
    if (scratch < buffer || scratch + count * bytes > buffer + shared_buffer_bytes)
      fault("string port I/O data outside the GHCB's shared buffer");
    // Each element goes to the same port while the data pointer advances by the access width.
    for (uint64_t i = 0; i < count; i++) transfer(reinterpret_cast<uint8_t*>(scratch + i * bytes));
    return;
  }
  uint64_t value = 0;
  if (!in) {
    require_valid(inputs, rax_at, "RAX");
    value = ghcb_u64(ghcb, rax_at);
    // Only the bytes that go out may leave the guest.
    if (value >> (8 * bytes)) fault("OUT request carrying guest register bits beyond the access width");
  } else if (bitmap_has(inputs, rax_at) && ghcb_u64(ghcb, rax_at) != 0) {
    fault("IN request carrying guest register contents in RAX");
  }
  // The value is little-endian, so the bytes read land in its low end and the rest stays zero.
  transfer(reinterpret_cast<uint8_t*>(&value));
  if (in) {
    ghcb_u64(ghcb, rax_at) = value;
    ghcb_mark(ghcb, rax_at);
  }
}

// Handles one request through the GHCB page: checks the page and its header, saves the guest's
// valid bits, records the request, then writes the answer over the inputs. The guest physical
// address is used directly as a pointer.
void ghcb_request(uint64_t gpa, uint64_t* registers) {
  sev_platform& p = sev();
  auto* ghcb = reinterpret_cast<uint8_t*>(gpa);
  if (snp()) {
    if (gpa >> 12 != p.registered_ghcb_frame) fault("SNP GHCB request through a page that was not registered");
    if (p.page(gpa).assigned) fault("GHCB page is private: the hypervisor cannot read it");
  }
  uint16_t version;
  uint32_t usage;
  std::memcpy(&version, ghcb + 0xffa, 2);
  std::memcpy(&usage, ghcb + 0xffc, 4);
  if (version < p.lowest_version || version > p.highest_version || version > 2)
    fault("GHCB request with protocol version " + std::to_string(version) + " outside what was negotiated");
  if (usage != 0) fault("GHCB usage other than the standard layout");
  uint8_t inputs[16];
  // Copied because the page's own bitmap is cleared before the answer is written, while the cases
  // below still need to know what the guest marked.
  std::memcpy(inputs, ghcb + 0x3f0, 16);
  require_valid(inputs, exitcode_at, "SW_EXITCODE");
  require_valid(inputs, info1_at, "SW_EXITINFO1");
  require_valid(inputs, info2_at, "SW_EXITINFO2");
  uint64_t exit_code = ghcb_u64(ghcb, exitcode_at), info1 = ghcb_u64(ghcb, info1_at), info2 = ghcb_u64(ghcb, info2_at);
  // Recorded before the exit is carried out, so a request that faults further down is still in the
  // log.
  p.ghcb_exit_codes.push_back(exit_code);
  p.ghcb_requests.push_back({exit_code, info1, info2, bitmap_has(inputs, rax_at) ? ghcb_u64(ghcb, rax_at) : 0});
  // The answer's valid bits are the hypervisor's own.
  std::memset(ghcb + 0x3f0, 0, 16);
  switch (exit_code) {
    case 0x72: {
      require_valid(inputs, rax_at, "RAX");
      require_valid(inputs, rcx_at, "RCX");
      require_valid(inputs, xcr0_at, "XCR0");
      // CPUID takes EAX and ECX; the rest of RAX and RCX is guest state the
      // hypervisor must never be shown.
      if (ghcb_u64(ghcb, rax_at) >> 32 || ghcb_u64(ghcb, rcx_at) >> 32)
        fault("CPUID request carrying guest register bits beyond EAX and ECX");
      cpuid_result r = hypervisor_cpuid(static_cast<uint32_t>(ghcb_u64(ghcb, rax_at)),
                                        static_cast<uint32_t>(ghcb_u64(ghcb, rcx_at)));
      ghcb_u64(ghcb, rax_at) = r.eax;
      ghcb_u64(ghcb, rbx_at) = r.ebx;
      ghcb_u64(ghcb, rcx_at) = r.ecx;
      ghcb_u64(ghcb, rdx_at) = r.edx;
      for (uint32_t at : {rax_at, rbx_at, rcx_at, rdx_at}) ghcb_mark(ghcb, at);
      break;
    }
    case 0x7b:
      port_exit(ghcb, inputs, info1, info2);
      break;
    case 0x6e:
    // Both exits return the counter split over EDX:EAX; 0x87 also returns tsc_aux in RCX.
    case 0x87: {
      uint64_t tsc = processor_read_tsc();
      ghcb_u64(ghcb, rax_at) = static_cast<uint32_t>(tsc);
      ghcb_u64(ghcb, rdx_at) = tsc >> 32;
      ghcb_mark(ghcb, rax_at);
      ghcb_mark(ghcb, rdx_at);
      if (exit_code == 0x87) {
        ghcb_u64(ghcb, rcx_at) = machine().tsc_aux;
        ghcb_mark(ghcb, rcx_at);
      }
      break;
    }
    case 0x80000018:
      if (info1 != 0 || info2 != 0) fault("run-at-VMPL request for a VMPL other than 0");
      svsm_call(registers);
      break;
    case 0x8000fffe:
      // An info1 of 0x21 is set 1, code 2, with info2 kept beside them. Returning here skips the
      // success fields and the tampering hook.
      p.terminations.push_back({static_cast<uint32_t>(info1 & 0xf), static_cast<uint32_t>((info1 >> 4) & 0xff), info2});
      return;
    default:
      fault("GHCB exit code the hypervisor does not handle: " + std::to_string(exit_code));
  }
  // Zero in both fields tells the guest that the request succeeded.
  ghcb_u64(ghcb, info1_at) = 0;
  ghcb_u64(ghcb, info2_at) = 0;
  // Runs last, so a test can alter any part of the finished answer before the guest reads it.
  if (p.tamper_ghcb_reply) p.tamper_ghcb_reply(ghcb);
}

}  // namespace

// The low 12 bits of the GHCB MSR choose the path: nonzero is an MSR-protocol request, zero the
// address of a GHCB page. An MSR reply overwrites the register, so the guest must write the page
// address again before its next page request.
void hypervisor_vmgexit(uint64_t* svsm_registers) {
  if (!sev().present || !(status() & 0x2)) fault("VMGEXIT outside an SEV-ES guest raises #UD");
  uint64_t value = machine().msrs[ghcb_msr];
  if (value & 0xfff) {
    bool has_reply = true;
    uint64_t reply = msr_protocol(value, svsm_registers, &has_reply);
    if (has_reply) machine().msrs[ghcb_msr] = reply;
  } else {
    ghcb_request(value, svsm_registers);
  }
}

// Set cbit_position before calling this, since it is copied into CPUID here: position 51 with four
// VMPLs gives EBX 0x4033.
void simulate_sev_guest(uint64_t status_bits, int vmpl) {
  simulated_machine& m = machine();
  m.sev.present = true;
  m.sev.actual_vmpl = vmpl;
  m.msrs[sev_status_msr] = status_bits;
  // A guest checks the highest extended leaf first and would not look at 0x8000001f if it lay
  // beyond that.
  if (m.cpuid_table[{0x80000000, 0}].eax < 0x8000001f) m.cpuid_table[{0x80000000, 0}].eax = 0x8000001f;
  // SME, SEV, SEV-ES and SEV-SNP supported; the C-bit and the VMPL count.
  m.cpuid_table[{0x8000001f, 0}] = {0x1f, m.sev.cbit_position | 4u << 12, 0, 0};
}

// A nonzero address is also what tells svsm_call that an SVSM exists.
void attach_svsm(uint64_t calling_area) { machine().sev.calling_area = calling_area; }

void simulate_tdx_guest() {
  simulated_machine& m = machine();
  m.tdx.present = true;
  // The table's order is EAX, EBX, ECX, EDX, but the signature reads EBX, EDX, ECX, giving
  // "IntelTDX" and four spaces.
  m.cpuid_table[{0x21, 0}] = {0, 0x65746e49, 0x20202020, 0x5844546c};  // "Inte", "    ", "lTDX"
}

namespace {

void require_snp_instruction(const char* name) {
  if (!machine().sev.present || !snp()) fault(std::string(name) + " outside an SEV-SNP guest raises #UD");
}

// Failure has two channels: the return value is the TDX module's own refusal, while R10 carries
// the host's status once the module has passed the call on.
uint64_t tdx_vmcall(tdx_call_args* args) {
  tdx_platform& t = machine().tdx;
  t.vmcalls++;
  t.vmcall_requests.push_back(*args);
  if (!t.scripted_module_refusal.empty()) {
    uint64_t refusal = t.scripted_module_refusal.front();
    t.scripted_module_refusal.pop_front();
    // A scripted zero lets this call go through, so a later one can be refused.
    if (refusal) return refusal;
  }
  // The host sees only the registers RCX exposes.
  for (int bit = 10; bit <= 15; bit++)
    if (!(args->rcx & (1u << bit))) fault("TDVMCALL port request without R10-R15 exposed to the host");
  if (args->r10 != 0) fault("TDVMCALL with a non-standard R10");
  if (args->r11 != 30) fault("TDVMCALL request other than Instruction.IO");
  int bytes = static_cast<int>(args->r12);
  if (bytes != 1 && bytes != 2 && bytes != 4) fault("TDVMCALL port access of a size other than 1, 2 or 4");
  if (args->r13 > 1) fault("TDVMCALL port direction other than 0 or 1");
  auto port = static_cast<uint16_t>(args->r14);
  if (args->r14 > 0xffff) fault("TDVMCALL port number above 0xffff");
  uint64_t status = 0;
  if (!t.scripted_vmcall_status.empty()) {
    status = t.scripted_vmcall_status.front();
    t.scripted_vmcall_status.pop_front();
  }
  uint64_t value = 0;
  // When the host reports a failure no device is touched, and R11 comes back as zero.
  if (status == 0) {
    for (int i = 0; i < bytes; i++) {
      auto p = static_cast<uint16_t>(port + i);
      if (args->r13) {
        machine().port_writes.push_back({p, static_cast<uint16_t>((args->r15 >> (8 * i)) & 0xff), 1});
        device_port_write(p, static_cast<uint8_t>(args->r15 >> (8 * i)));
      } else {
        value |= uint64_t{device_port_read(p)} << (8 * i);
      }
    }
  }
  args->r10 = status;
  args->r11 = args->r13 ? 0 : value;
  return 0;
}

// Levels 0, 1 and 2 stand for 4 KiB, 2 MiB and 1 GiB: level 1 gives 0x1000 << 9 = 0x200000 and the
// address must be a multiple of that.
uint64_t tdx_accept(tdx_call_args* args) {
  tdx_platform& t = machine().tdx;
  t.accept_attempts++;
  uint64_t address = args->rcx & ~uint64_t{0xfff};
  int level = static_cast<int>(args->rcx & 0x7);
  if (args->rcx & 0xff8) fault("TDG.MEM.PAGE.ACCEPT with reserved bits of RCX set");
  if (level > 2) return 0xc000010000000000ull;  // operand invalid
  uint64_t size = 0x1000ull << (9 * level);
  if (address % size) return 0xc000010000000000ull;
  if (t.refused_accept_levels.count(level) || t.refused_accepts.count({address, level}))
    return 0xc0000b0b00000001ull;  // page size mismatch
  for (uint64_t a = address; a < address + size; a += 0x1000)
    if (t.accepted_pages.count(a >> 12)) return 0x00000b0a00000000ull;  // already accepted
  // Reached only when no page of the range was accepted before, so an accept covers the whole
  // range or changes nothing. A 2 MiB accept adds 512 frames but records one event.
  for (uint64_t a = address; a < address + size; a += 0x1000) t.accepted_pages.insert(a >> 12);
  t.accepts.push_back({memory_event::accepted, address, level});
  return 0;
}

}  // namespace

extern "C" {

uint64_t machine_svsm_call(uint64_t rax, uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t r9) {
  uint64_t registers[] = {rax, rcx, rdx, r8, r9};
  // Logged before the exit, because an MSR-protocol reply replaces the value.
  machine().vmgexits.push_back(machine().msrs[ghcb_msr]);
  // The SVSM leaves its result in RAX; without a run-at-VMPL0 request RAX
  // comes back as it went.
  hypervisor_vmgexit(registers);
  return registers[0];
}

pvalidate_outcome machine_pvalidate(uint64_t address, bool large, bool validate) {
  require_snp_instruction("PVALIDATE");
  sev_platform& p = sev();
  if (p.actual_vmpl != 0) fault("PVALIDATE below VMPL0 raises #GP");
  // A scripted outcome is returned as it is, with the RMP and the event log left alone.
  if (!p.scripted_pvalidate.empty()) {
    pvalidate_outcome o = p.scripted_pvalidate.front();
    p.scripted_pvalidate.pop_front();
    return o;
  }
  uint64_t pages = large ? 512 : 1;
  if (large && address % 0x200000) return {1, false};  // FAIL_INPUT
  // Stays true only if each page already had the requested state; a single changed page in a 2 MiB
  // range clears it.
  bool unchanged = true;
  for (uint64_t i = 0; i < pages; i++) {
    rmp_page& page = p.page(address + i * 0x1000);
    if (!page.assigned) fault("PVALIDATE of a page the RMP does not assign to the guest (#NPF)");
    if (page.validated != validate) unchanged = false;
    page.validated = validate;
  }
  p.memory_events.push_back({validate ? memory_event::validated : memory_event::rescinded, address, large ? 1 : 0});
  return {0, unchanged};
}

uint32_t machine_rmpadjust(uint64_t address, bool, uint64_t attributes) {
  require_snp_instruction("RMPADJUST");
  // Attempts are recorded even when refused.
  sev().rmpadjusts.emplace_back(address, attributes);
  // The low byte names the target VMPL. Aiming at VMPL 1 succeeds from VMPL 0 and fails from VMPL
  // 1 or below, so the call also reveals whether the guest runs at VMPL 0.
  uint32_t target = attributes & 0xff;
  // Only a more privileged VMPL may set another VMPL's permissions.
  return target <= static_cast<uint32_t>(sev().actual_vmpl) ? 2 : 0;  // FAIL_PERMISSION
}

uint64_t machine_xgetbv(uint32_t index) {
  // Bit 18 of CR4 is OSXSAVE, which the guest has to set first.
  if (!(machine().cr4 & (1u << 18))) fault("XGETBV with CR4.OSXSAVE clear raises #UD");
  if (index != 0) fault("XGETBV of an extended control register other than XCR0");
  return sev().xcr0;
}

// The return value stands for RAX, the module's status, and the other outputs are written back
// into args.
uint64_t machine_tdcall(uint64_t leaf, tdx_call_args* args) {
  if (!machine().tdx.present) fault("TDCALL outside a TDX guest raises #UD");
  switch (leaf) {
    case 0:
      return tdx_vmcall(args);
    case 1:  // TDG.VP.INFO: GPA width, attributes, vCPU counts and index
      args->rcx = 52;
      args->rdx = 0;
      args->r8 = 1 | uint64_t{1} << 32;
      args->r9 = 0;
      args->r10 = args->r11 = 0;
      return 0;
    case 6:
      return tdx_accept(args);
  }
  fault("TDCALL leaf the TDX module model does not know: " + std::to_string(leaf));
}

}  // extern "C"
