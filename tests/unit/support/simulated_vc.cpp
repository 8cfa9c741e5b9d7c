// #VC delivery of the simulated SEV-ES processor: the gate it takes from the
// loaded interrupt table, the frame an entry stub builds, and the seam's
// intercepted instructions with the registers they leave behind.
#include <cstring>
#include <map>
#include <sstream>

#include "decompressor/boot_idt.h"
#include "simulated_machine.h"

namespace {

constexpr uint32_t vc_vector = 29;
constexpr uint64_t code_selector = 0x10, stack_selector = 0x18;
// Far more parts than any string instruction the handler serves needs.
constexpr int most_vc_rounds = 1 << 16;

// A static inside the function is built on first use, so other files can register entries from
// their own static initialisers, whatever order those run in.
std::map<uint64_t, exception_handler>& entries() {
  static std::map<uint64_t, exception_handler> registered;
  return registered;
}

[[noreturn]] void fault(const std::string& rule) { throw machine_fault(rule); }

std::string hex(uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

// Walks the loaded table as the processor would and turns the gate's stub address into the
// registered handler. The limit is the offset of the table's last byte, so with 16-byte gates
// vector 29 needs at least 29 * 16 + 15 = 479.
exception_handler handler_for_vector(uint32_t vector) {
  const descriptor_table_pointer& idt = machine().idt;
  if (idt.base == 0 || idt.limit < vector * sizeof(idt_gate) + sizeof(idt_gate) - 1)
    fault("#VC with no interrupt table that reaches vector 29: the guest shuts down");
  idt_gate gate;
  std::memcpy(&gate, reinterpret_cast<const void*>(idt.base + vector * sizeof(idt_gate)), sizeof(gate));
  // Bit 7 of the attributes is the present bit.
  if (!(gate.type_attributes & 0x80)) fault("#VC through an empty gate 29: the guest shuts down");
  // The gate keeps the stub address in three pieces: bits 0 to 15, 16 to 31 and 32 to 63.
  uint64_t stub = gate.handler_low | uint64_t{gate.handler_middle} << 16 | uint64_t{gate.handler_high} << 32;
  auto it = entries().find(stub);
  if (it == entries().end()) fault("gate 29 names " + hex(stub) + ", which is no exception entry the simulation knows");
  return it->second;
}

// Values no register of the interrupted code may hand to the hypervisor.
constexpr uint64_t private_upper_half = 0x5ec2e70000000000;
// The low byte of the pattern is zero, so n up to 0xff lands there intact and gives each register
// its own value: private_value(3) ends in 0x03.
constexpr uint64_t private_value(uint64_t n) { return 0x5ec2e7005ec2e700 | n; }

// Fills the general registers with recognisable values before an intercepted instruction. The
// caller then overwrites the instruction's inputs; rip stays 0 until execute_intercepted() sets
// it.
guest_registers private_registers() {
  guest_registers r{};
  uint64_t* fields[] = {&r.rax, &r.rbx, &r.rcx, &r.rdx, &r.rsi, &r.rdi, &r.rbp, &r.r8,  &r.r9,
                        &r.r10, &r.r11, &r.r12, &r.r13, &r.r14, &r.r15};
  for (uint64_t i = 0; i < 15; i++) *fields[i] = private_value(i);
  r.rflags = machine().rflags;
  r.rsp = private_value(0x80);
  return r;
}

// Every register but the instruction's outputs (and rip) comes back as it was.
void expect_only_outputs_changed(const guest_registers& before, const guest_registers& after,
                                 std::initializer_list<uint64_t guest_registers::*> outputs, const char* what) {
  static const std::pair<uint64_t guest_registers::*, const char*> all[] = {
      {&guest_registers::rax, "rax"}, {&guest_registers::rbx, "rbx"}, {&guest_registers::rcx, "rcx"},
      {&guest_registers::rdx, "rdx"}, {&guest_registers::rsi, "rsi"}, {&guest_registers::rdi, "rdi"},
      {&guest_registers::rbp, "rbp"}, {&guest_registers::r8, "r8"},   {&guest_registers::r9, "r9"},
      {&guest_registers::r10, "r10"}, {&guest_registers::r11, "r11"}, {&guest_registers::r12, "r12"},
      {&guest_registers::r13, "r13"}, {&guest_registers::r14, "r14"}, {&guest_registers::r15, "r15"},
      {&guest_registers::rflags, "rflags"}, {&guest_registers::rsp, "rsp"}};
  // rip is not in the table because execute_intercepted() has already checked it; naming it among
  // the outputs changes nothing.
  for (const auto& [field, name] : all) {
    bool output = false;
    for (auto o : outputs) output |= o == field;
    if (!output && before.*field != after.*field)
      fault(std::string("#VC handler for ") + what + " changed " + name + ", which the instruction leaves alone");
  }
}

}  // namespace

void register_exception_entry(uint64_t stub_address, exception_handler handler) {
  // Registering the same stub address again replaces its handler.
  entries()[stub_address] = handler;
}

// Looks the status MSR up with find, so asking never creates an entry. Both an SEV platform and
// status bit 1 (SEV-ES) are needed; plain SEV runs these instructions directly.
bool vc_raised_for_intercepts() {
  const simulated_machine& m = machine();
  auto status = m.msrs.find(0xc0010131);
  return m.sev.present && status != m.msrs.end() && (status->second & 0x2);
}

void deliver_vc(guest_registers& r, uint64_t exit_code) {
  exception_handler handler = handler_for_vector(vc_vector);
  // Logged once a handler is found, so a #VC that fails on its table or gate leaves no entry.
  machine().sev.vc_exceptions.push_back(exit_code);
  // Filled by position, so the order must match trap_frame's members exactly. Swapping two
  // registers here would still compile and hand the handler wrong values. The exit code takes the
  // error code's place.
  trap_frame frame{r.r15, r.r14, r.r13, r.r12, r.rbp, r.rbx, r.r11, r.r10, r.r9, r.r8, r.rax, r.rcx, r.rdx, r.rsi,
                   r.rdi, exit_code, r.rip, code_selector, r.rflags, r.rsp, stack_selector};
  handler(&frame, frame.error_code);
  if (frame.cs != code_selector || frame.ss != stack_selector)
    fault("#VC handler changed the code or stack selector of the interrupted code");
  // Also by position, but in guest_registers' order, which differs from the frame's. The handler's
  // changes reach the interrupted code only through this copy.
  r = {frame.rax, frame.rbx, frame.rcx, frame.rdx, frame.rsi, frame.rdi, frame.rbp, frame.r8, frame.r9, frame.r10,
       frame.r11, frame.r12, frame.r13, frame.r14, frame.r15, frame.rip, frame.rflags, frame.rsp};
}

void execute_intercepted(const guest_instruction& instruction, guest_registers& r, uint64_t exit_code) {
  r.rip = instruction.address();
  // One round is one #VC. The handler either leaves rip on the instruction, which asks for another
  // round with the updated registers, or moves it past the end. For the two-byte CPUID at 0x1000,
  // 0x1000 repeats, 0x1002 finishes and anything else fails.
  for (int round = 0; round < most_vc_rounds; round++) {
    deliver_vc(r, exit_code);
    if (r.rip == instruction.address() + instruction.length) return;
    if (r.rip != instruction.address())
      fault("#VC handler resumed at " + hex(r.rip) + ", neither the instruction at " + hex(instruction.address()) +
            " nor the one after it");
  }
  // Reached after 65536 rounds without progress past the instruction, so a stuck handler fails the
  // test instead of hanging it.
  fault("#VC handler never stepped over the instruction at " + hex(instruction.address()));
}

cpuid_result intercepted_cpuid(uint32_t leaf, uint32_t subleaf) {
  guest_registers r = private_registers();
  // CPUID reads only EAX and ECX: whatever the upper halves hold is private.
  r.rax = private_upper_half | leaf;
  r.rcx = private_upper_half | subleaf;
  // Copied after the inputs are set, so the later comparison starts from what the instruction
  // really saw.
  guest_registers before = r;
  execute_intercepted(intercepted_instruction(vc_insn_cpuid), r, 0x72);
  expect_only_outputs_changed(before, r,
                              {&guest_registers::rax, &guest_registers::rbx, &guest_registers::rcx,
                               &guest_registers::rdx, &guest_registers::rip},
                              "CPUID");
  // Only the low halves are the answer. All four registers are listed as outputs, so whatever the
  // handler leaves in their upper halves goes unchecked.
  return {static_cast<uint32_t>(r.rax), static_cast<uint32_t>(r.rbx), static_cast<uint32_t>(r.rcx),
          static_cast<uint32_t>(r.rdx)};
}

uint64_t intercepted_read_tsc() {
  guest_registers r = private_registers();
  guest_registers before = r;
  execute_intercepted(intercepted_instruction(vc_insn_rdtsc), r, 0x6e);
  expect_only_outputs_changed(before, r, {&guest_registers::rax, &guest_registers::rdx, &guest_registers::rip},
                              "RDTSC");
  // RDTSC returns its result in EDX:EAX: EDX 1 and EAX 2 make 0x100000002. The casts drop the
  // upper halves before the two are joined.
  return uint64_t{static_cast<uint32_t>(r.rdx)} << 32 | static_cast<uint32_t>(r.rax);
}

uint8_t intercepted_inb(uint16_t port) {
  guest_registers r = private_registers();
  r.rdx = private_upper_half | port;  // IN reads DX only
  guest_registers before = r;
  execute_intercepted(intercepted_instruction(vc_insn_in_al_dx), r, 0x7b);
  expect_only_outputs_changed(before, r, {&guest_registers::rax, &guest_registers::rip}, "IN AL, DX");
  // Only AL carries the byte read. RAX counts as an output as a whole, so changes to its other
  // bits are not reported.
  return static_cast<uint8_t>(r.rax);
}

// Surrounds the bytes to send with marker bits, so a handler that passes on too much of RAX is
// noticeable. Width 1 with value 0x41 makes EAX 0xa5a55e41, of which only 0x41 may go out; width 2
// with 0x1234 makes 0xa5a51234.
void intercepted_out(uint16_t port, uint16_t value, int width) {
  guest_registers r = private_registers();
  r.rdx = private_upper_half | port;
  // OUT sends AL or AX only.
  r.rax = (private_upper_half | 0xa5a50000) | (width == 1 ? value & 0xff | 0x5e00 : value);
  guest_registers before = r;
  if (width == 1)
    execute_intercepted(intercepted_instruction(vc_insn_out_dx_al), r, 0x7b);
  else
    execute_intercepted(intercepted_instruction(vc_insn_out_dx_ax), r, 0x7b);
  // OUT has no register result, so unlike IN even RAX must come back unchanged.
  expect_only_outputs_changed(before, r, {&guest_registers::rip}, width == 1 ? "OUT DX, AL" : "OUT DX, AX");
}
