// The 32-bit entry's SEV pieces as the image assembles them, run in the host
// process's compatibility mode: the #VC handler entered the way the
// processor enters it through gate 29, and the C-bit position. Their RDMSR,
// WRMSR, VMGEXIT and HLT fault in user mode, and so does CPUID where the
// host offers CPUID faulting; the fault handler carries each out on the
// simulated SEV processor and hypervisor and resumes after it (HLT ends the
// run).
#include <gtest/gtest.h>
#include <asm/prctl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "simulated_machine.h"

extern "C" {
struct vc32_registers {
  uint32_t eax, ebx, ecx, edx, esi, edi, esp, exit_code;
};
extern vc32_registers vc32_state;
extern uint8_t cpuid_site[];
void compat_run_vc_handler(uint64_t stack_top);
void compat_call_32(uint64_t stack_top, void (*routine)());
void compat_return_64();
void sev_cbit_position_32();
}

namespace {

constexpr size_t stack_bytes = 64 * 1024;

struct run_outcome {
  bool returned = false;  // through IRET to behind the CPUID
  bool halted = false;
  std::string fault;  // a rule the simulated machine reports broken
};
run_outcome outcome;

uint32_t& reg32(greg_t& g) { return *reinterpret_cast<uint32_t*>(&g); }

void leave_to_64(mcontext_t& m) {
  m.gregs[REG_RIP] = reinterpret_cast<greg_t>(compat_return_64);
  m.gregs[REG_CSGSFS] = (m.gregs[REG_CSGSFS] & ~greg_t{0xffff}) | 0x33;
}

// One privileged instruction of the handler, carried out on the simulation.
void privileged_instruction(int, siginfo_t*, void* context) {
  mcontext_t& m = static_cast<ucontext_t*>(context)->uc_mcontext;
  const auto* at = reinterpret_cast<const uint8_t*>(m.gregs[REG_RIP] & 0xffffffff);
  try {
    if (at[0] == 0x0f && at[1] == 0x30) {
      machine_write_msr(reg32(m.gregs[REG_RCX]),
                        uint64_t{reg32(m.gregs[REG_RDX])} << 32 | reg32(m.gregs[REG_RAX]));
      m.gregs[REG_RIP] += 2;
    } else if (at[0] == 0x0f && at[1] == 0x32) {
      uint64_t value = machine_read_msr(reg32(m.gregs[REG_RCX]));
      m.gregs[REG_RAX] = static_cast<uint32_t>(value);
      m.gregs[REG_RDX] = static_cast<uint32_t>(value >> 32);
      m.gregs[REG_RIP] += 2;
    } else if (at[0] == 0xf3 && at[1] == 0x0f && at[2] == 0x01 && at[3] == 0xd9) {
      machine_vmgexit();
      m.gregs[REG_RIP] += 4;
    } else if (at[0] == 0x0f && at[1] == 0xa2) {
      cpuid_result r = machine_cpuid(reg32(m.gregs[REG_RAX]), reg32(m.gregs[REG_RCX]));
      m.gregs[REG_RAX] = r.eax;
      m.gregs[REG_RBX] = r.ebx;
      m.gregs[REG_RCX] = r.ecx;
      m.gregs[REG_RDX] = r.edx;
      m.gregs[REG_RIP] += 2;
    } else if (at[0] == 0xf4) {
      machine().halts++;
      outcome.halted = true;
      leave_to_64(m);
    } else {
      char text[96];
      std::snprintf(text, sizeof(text), "unexpected fault in the 32-bit handler at 0x%llx (%02x %02x)",
                    static_cast<unsigned long long>(m.gregs[REG_RIP]), at[0], at[1]);
      outcome.fault = text;
      leave_to_64(m);
    }
  } catch (const machine_fault& f) {
    outcome.fault = f.what();
    leave_to_64(m);
  }
}

class vc_handler_32 : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::vector<uint8_t> alternate(256 * 1024);
    stack_t alt{};
    alt.ss_sp = alternate.data();
    alt.ss_size = alternate.size();
    ASSERT_EQ(sigaltstack(&alt, nullptr), 0);
    struct sigaction action {};
    action.sa_sigaction = privileged_instruction;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    ASSERT_EQ(sigaction(SIGSEGV, &action, nullptr), 0);
    ASSERT_EQ(sigaction(SIGILL, &action, nullptr), 0);
  }
  void SetUp() override {
    reset_simulated_machine();
    simulate_sev_guest(0x3);
    machine().cpuid_table[{0x80000000, 0}] = {0x80000021, 0x68747541, 0x444d4163, 0x69746e65};
    stack = static_cast<uint8_t*>(
        mmap(nullptr, stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    ASSERT_NE(stack, MAP_FAILED);
    outcome = {};
  }
  void TearDown() override { munmap(stack, stack_bytes); }

  // The handler entered for a CPUID of function with these registers.
  void enter(uint32_t exit_code, uint32_t function, uint32_t subfunction = 0) {
    vc32_state = {function, 0xb0b0b0b0, subfunction, 0xd0d0d0d0, 0x51515151, 0xd1d1d1d1, 0, exit_code};
    uint64_t top = reinterpret_cast<uint64_t>(stack) + stack_bytes;
    compat_run_vc_handler(top);
    outcome.returned = !outcome.halted && outcome.fault.empty();
    esp_before = static_cast<uint32_t>(top);
  }
  std::vector<uint64_t> cpuid_requests() {
    std::vector<uint64_t> r;
    for (uint64_t v : machine().vmgexits)
      if ((v & 0xfff) == 0x004) r.push_back(v);
    return r;
  }

  uint8_t* stack = nullptr;
  uint32_t esp_before = 0;
};

TEST_F(vc_handler_32, cpuid_answered_register_by_register) {
  machine().sev.hypervisor_cpuid[{0x1, 0}] = {0x00a00f11, 0x00010800, 0xfef83203, 0x178bfbff};
  enter(0x72, 0x1, 7);
  ASSERT_EQ(outcome.fault, "");
  ASSERT_TRUE(outcome.returned);
  EXPECT_EQ(vc32_state.eax, 0x00a00f11u);
  EXPECT_EQ(vc32_state.ebx, 0x00010800u);
  EXPECT_EQ(vc32_state.ecx, 0xfef83203u);
  EXPECT_EQ(vc32_state.edx, 0x178bfbffu);
  // The rest of the interrupted code's registers are its own again, and the
  // exit code is off the stack: back where the thunk was before its frame.
  EXPECT_EQ(vc32_state.esi, 0x51515151u);
  EXPECT_EQ(vc32_state.edi, 0xd1d1d1d1u);
  EXPECT_EQ(vc32_state.esp, esp_before);
  // EAX, EBX, ECX, EDX in turn, the function in the high half; no subleaf.
  std::vector<uint64_t> expected;
  for (uint64_t selector = 0; selector < 4; selector++) expected.push_back(0x004 | selector << 30 | uint64_t{1} << 32);
  EXPECT_EQ(cpuid_requests(), expected);
  EXPECT_TRUE(machine().sev.terminations.empty());
}

TEST_F(vc_handler_32, sev_leaves_pass_their_checks_at_the_boundary) {
  machine().sev.hypervisor_cpuid[{0x80000000, 0}] = {0x8000001f, 0, 0, 0};
  enter(0x72, 0x80000000);
  ASSERT_TRUE(outcome.returned) << outcome.fault;
  EXPECT_EQ(vc32_state.eax, 0x8000001fu);
  reset_simulated_machine();
  simulate_sev_guest(0x3);
  machine().sev.hypervisor_cpuid[{0x8000001f, 0}] = {0x2, 51, 0, 0};
  enter(0x72, 0x8000001f);
  ASSERT_TRUE(outcome.returned) << outcome.fault;
  EXPECT_EQ(vc32_state.ebx, 51u);
}

// Each ends in the termination request (set 0, reason 0) and a halt.
TEST_F(vc_handler_32, ends_the_guest_on_what_it_cannot_trust) {
  struct row {
    const char* name;
    uint32_t exit_code, function;
    std::function<void()> arrange;
  };
  const row rows[] = {
      {"port I/O exit", 0x7b, 0x1, [] {}},
      {"hypervisor's extended range ends at 0x8000001e", 0x72, 0x80000000,
       [] { machine().sev.hypervisor_cpuid[{0x80000000, 0}] = {0x8000001e, 0, 0, 0}; }},
      {"hypervisor denies SEV in leaf 0x8000001f", 0x72, 0x8000001f,
       [] { machine().sev.hypervisor_cpuid[{0x8000001f, 0}] = {0x1d, 51, 0, 0}; }},
      {"reply with the wrong code", 0x72, 0x1,
       [] { machine().sev.scripted_msr_replies[0x004] = {0x006 | uint64_t{1} << 32}; }},
      {"reply with bits 29:12 set", 0x72, 0x1,
       [] { machine().sev.scripted_msr_replies[0x004] = {0x005 | 0x1000 | uint64_t{1} << 32}; }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    r.arrange();
    enter(r.exit_code, r.function);
    EXPECT_EQ(outcome.fault, "");
    EXPECT_TRUE(outcome.halted);
    EXPECT_EQ(machine().sev.terminations, (std::vector<termination>{{0, 0}}));
    TearDown();
  }
}

// Bits 31:30 of a reply name the register; the handler does not check them.
TEST_F(vc_handler_32, reply_register_bits_are_not_checked) {
  machine().sev.scripted_msr_replies[0x004] = {0x005 | 0xc0000000ull | uint64_t{0x1234} << 32};
  machine().sev.hypervisor_cpuid[{0x1, 0}] = {0x11, 0x22, 0x33, 0x44};
  enter(0x72, 0x1);
  ASSERT_TRUE(outcome.returned) << outcome.fault;
  EXPECT_EQ(vc32_state.eax, 0x1234u);
  EXPECT_EQ(vc32_state.ebx, 0x22u);
}

// CPUID faults only where the processor and kernel offer CPUID faulting.
bool cpuid_faulting(bool on) { return syscall(SYS_arch_prctl, ARCH_SET_CPUID, on ? 0 : 1) == 0; }

class cbit_position_32 : public vc_handler_32 {
 protected:
  void SetUp() override {
    vc_handler_32::SetUp();
    reset_simulated_machine();
    if (!cpuid_faulting(true)) GTEST_SKIP() << "no CPUID faulting on this host";
    cpuid_faulting(false);
  }
  uint32_t position() {
    vc32_state = {0xa0a0a0a0, 0xb0b0b0b0, 0xc0c0c0c0, 0xd0d0d0d0, 0x51515151, 0xd1d1d1d1, 0, 0};
    cpuid_faulting(true);
    compat_call_32(reinterpret_cast<uint64_t>(stack) + stack_bytes, sev_cbit_position_32);
    cpuid_faulting(false);
    EXPECT_EQ(outcome.fault, "");
    EXPECT_EQ(vc32_state.ebx, 0xb0b0b0b0u);
    EXPECT_EQ(vc32_state.ecx, 0xc0c0c0c0u);
    EXPECT_EQ(vc32_state.edx, 0xd0d0d0d0u);
    return vc32_state.eax;
  }
};

// An SEV guest without SEV-ES (no #VC): CPUID as the processor answers it.
// Reading the status MSR where CPUID denies SEV fails the test.
TEST_F(cbit_position_32, position_only_for_an_active_sev_guest) {
  struct row {
    const char* name;
    uint32_t extended_range, leaf_eax, leaf_ebx;
    uint64_t status;
    uint32_t position;
  };
  const row rows[] = {
      {"range ends below the leaf", 0x8000001e, 0x2, 0x33, 0x1, 0},
      {"range ends at the leaf", 0x8000001f, 0x2, 0x33, 0x1, 51},
      {"leaf without SEV", 0x80000021, 0x1d, 0x33, 0x1, 0},
      {"SEV offered, not active", 0x80000021, 0x2, 0x33, 0x6, 0},
      {"only bits 5:0 of EBX", 0x80000021, 0x1f, 0x1f2f, 0x7, 47},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    reset_simulated_machine();
    outcome = {};
    machine().cpuid_table[{0x80000000, 0}] = {r.extended_range, 0, 0, 0};
    machine().cpuid_table[{0x8000001f, 0}] = {r.leaf_eax, r.leaf_ebx, 0, 0};
    machine().msrs[0xc0010131] = r.status;
    EXPECT_EQ(position(), r.position);
  }
}

}  // namespace
