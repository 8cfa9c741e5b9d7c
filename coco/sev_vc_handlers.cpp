/*
 * Emulates the instructions that raise #VC in an SEV-ES guest, then moves rip past them. The early
 * handler knows only CPUID and needs no GHCB page, as it talks through the MSR. The full handler
 * prepares the GHCB page, decodes the instruction at rip and picks an emulation by exit code:
 * CPUID, time stamp or port I/O. Each emulation compares the opcode with the exit code, places
 * only the needed register values in the shared page and copies the results back to the trap
 * frame. Any mismatch or failed call ends the guest.
 */
#include "coco/sev_vc_handlers.h"

#include "arch/machine.h"
#include "coco/insn_decoder.h"
#include "coco/sev_ghcb.h"
#include "coco/snp_cpuid_table.h"
#include "coco/vc_context.h"
#include "decompressor/boot_idt.h"
#include "lib/string_routines.h"

namespace {

constexpr uint64_t exit_rdtsc = 0x6e, exit_rdtscp = 0x87, exit_ioio = 0x7b;
constexpr uint64_t first_exception_exit = 0x40, last_exception_exit = 0x5f;
constexpr uint64_t rflags_direction = 1u << 10;

// io_exit_info, the IOIO intercept information.
constexpr uint64_t io_in = 1u << 0, io_string = 1u << 2, io_repeat = 1u << 3;
constexpr uint64_t io_size8 = 1u << 4, io_size16 = 1u << 5, io_size32 = 1u << 6;
constexpr uint64_t io_address16 = 1u << 7, io_address32 = 1u << 8, io_address64 = 1u << 9;
constexpr int io_segment_shift = 10, io_port_shift = 16;
constexpr uint64_t io_segment_ds = 3;

// Every failure of a #VC emulation ends the guest the same way.
[[noreturn]] void vc_fail() { ghcb_msr_terminate(0, 0); }

uint32_t low_half(uint64_t value) { return static_cast<uint32_t>(value); }

// The 32-bit results are zero-extended into the 64-bit registers, as the CPUID instruction itself
// does.
void set_cpuid_outputs(trap_frame* frame, const cpuid_query& q) {
  frame->rax = q.eax;
  frame->rbx = q.ebx;
  frame->rcx = q.ecx;
  frame->rdx = q.edx;
}

// The length has to be exactly two, so a longer opcode that merely begins with these bytes does
// not match.
bool opcode_is(const instruction_field& opcode, uint8_t first, uint8_t second) {
  return opcode.nbytes == 2 && opcode.bytes[0] == first && opcode.bytes[1] == second;
}

// The copied table has priority. The hypervisor is asked through the GHCB page only when there is
// no table; another nonzero result, such as an XSAVE size that cannot be computed, is fatal.
void emulate_cpuid(uint8_t* ghcb, vc_context* context) {
  trap_frame* frame = context->frame;
  if (!opcode_is(context->instruction.opcode, 0x0f, 0xa2)) vc_fail();
  cpuid_query q{low_half(frame->rax), low_half(frame->rcx), 0, 0, 0, 0};
  int result = cpuid_from_snp_table(ghcb, context, &q);
  if (result == snp_cpuid_no_table) {
    // Only EAX and ECX are CPUID's inputs: the rest of RAX and RCX is the
    // guest's own and never goes into the page the hypervisor reads.
    if (!ghcb_page_cpuid(ghcb, context, &q)) vc_fail();
  } else if (result != 0) {
    vc_fail();
  }
  set_cpuid_outputs(frame, q);
}

// RDTSC and RDTSCP write EAX and EDX (and ECX), clearing the upper halves.
void emulate_rdtsc(uint8_t* ghcb, vc_context* context, uint64_t exit_code) {
  trap_frame* frame = context->frame;
  const decoded_instruction_record& insn = context->instruction;
  bool aux = exit_code == exit_rdtscp;
  // The exit code must agree with the bytes at rip: RDTSC is 0f 31, while RDTSCP is 0f 01 with f9
  // as its ModRM byte.
  if (aux ? !(opcode_is(insn.opcode, 0x0f, 0x01) && insn.modrm.nbytes == 1 && insn.modrm.bytes[0] == 0xf9)
          : !opcode_is(insn.opcode, 0x0f, 0x31))
    vc_fail();
  if (ghcb_exit_call(ghcb, context, exit_code, 0, 0) != ghcb_result_ok) vc_fail();
  // A register field counts as an answer only if the hypervisor marked it valid, so the marks are
  // tested before the values are used.
  if (!ghcb_is_valid(ghcb, ghcb_rax) || !ghcb_is_valid(ghcb, ghcb_rdx) || (aux && !ghcb_is_valid(ghcb, ghcb_rcx)))
    vc_fail();
  frame->rax = low_half(ghcb_field(ghcb, ghcb_rax));
  frame->rdx = low_half(ghcb_field(ghcb, ghcb_rdx));
  if (aux) frame->rcx = low_half(ghcb_field(ghcb, ghcb_rcx));
}

// The IOIO exit information of the decoded port instruction, or 0 for an
// opcode that is none.
uint64_t io_exit_info(trap_frame* frame, decoded_instruction_record* insn) {
  uint8_t b = insn->opcode.bytes[0];
  // Port accesses are at most 32 bits wide, so an operand size of 8 is treated as 4 here.
  uint64_t wide = insn->operand_bytes == 2 ? io_size16 : io_size32;
  uint64_t dx_port = frame->rdx & 0xffff, immediate_port = insn->immediate1.bytes[0];
  uint64_t info;
  // Example: opcode 0xec with DX = 0x3f8 and 8-byte addressing gives 0x3f80000 for the port, 1 for
  // input, 0x10 for one byte and 0x200 for the address size, together 0x3f80211.
  switch (b) {
    case 0x6c: info = dx_port << io_port_shift | io_in | io_string | io_size8; break;
    case 0x6d: info = dx_port << io_port_shift | io_in | io_string | wide; break;
    // OUTS reads memory through DS, so the segment field is 3; INS leaves that field at 0.
    case 0x6e: info = dx_port << io_port_shift | io_string | io_size8 | io_segment_ds << io_segment_shift; break;
    case 0x6f: info = dx_port << io_port_shift | io_string | wide | io_segment_ds << io_segment_shift; break;
    case 0xe4: info = immediate_port << io_port_shift | io_in | io_size8; break;
    case 0xe5: info = immediate_port << io_port_shift | io_in | wide; break;
    case 0xe6: info = immediate_port << io_port_shift | io_size8; break;
    case 0xe7: info = immediate_port << io_port_shift | wide; break;
    case 0xec: info = dx_port << io_port_shift | io_in | io_size8; break;
    case 0xed: info = dx_port << io_port_shift | io_in | wide; break;
    case 0xee: info = dx_port << io_port_shift | io_size8; break;
    case 0xef: info = dx_port << io_port_shift | wide; break;
    default: return 0;
  }
  if (insn->address_bytes == 2) info |= io_address16;
  if (insn->address_bytes == 4) info |= io_address32;
  if (insn->address_bytes == 8) info |= io_address64;
  decode_prefixes(insn);
  // The prefix list ends at the first zero byte or after four entries. Both 0xf2 and 0xf3 count as
  // a repeat.
  for (int i = 0; i < 4 && insn->prefixes.bytes[i]; i++)
    if (insn->prefixes.bytes[i] == 0xf2 || insn->prefixes.bytes[i] == 0xf3) info |= io_repeat;
  return info;
}

uint32_t io_width_bytes(uint64_t info) { return info & io_size8 ? 1 : info & io_size16 ? 2 : 4; }

// Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined. For one byte,
// 0x1234 becomes 0x34.
uint64_t low_bytes(uint64_t value, uint32_t bytes) { return bytes == 8 ? value : value & ((uint64_t{1} << (8 * bytes)) - 1); }

// Returns whether rip is to advance past the instruction.
bool emulate_port_io(uint8_t* ghcb, vc_context* context) {
  trap_frame* frame = context->frame;
  uint64_t info = io_exit_info(frame, &context->instruction);
  if (!info) vc_fail();
  uint32_t s = io_width_bytes(info);
  bool in = info & io_in, repeat = info & io_repeat;

  if (!(info & io_string)) {
    // An output exposes just the bytes being written, and an input sends 0, so the rest of the
    // guest's RAX stays out of the shared page.
    ghcb_field(ghcb, ghcb_rax) = in ? 0 : low_bytes(frame->rax, s);
    ghcb_mark_valid(ghcb, ghcb_rax);
    if (ghcb_exit_call(ghcb, context, exit_ioio, info, 0) != ghcb_result_ok) vc_fail();
    if (in) {
      if (!ghcb_is_valid(ghcb, ghcb_rax)) vc_fail();
      frame->rax = low_bytes(ghcb_field(ghcb, ghcb_rax), s);
    }
    return true;
  }

  bool down = frame->rflags & rflags_direction;
  uint64_t most = ghcb_shared_buffer_bytes / s;
  // A repeated instruction is done in parts no larger than the shared buffer, counted in whole
  // elements; without a repeat prefix RCX is ignored.
  uint64_t n = repeat ? (frame->rcx < most ? frame->rcx : most) : 1;
  uint8_t* buffer = ghcb + ghcb_shared_buffer;
  // Guest memory is walked in the direction the flag asks for, while the shared buffer is filled
  // upwards. From base 0x1000 with four-byte elements, element 2 lies at 0x1008 going up and at
  // 0xff8 going down.
  auto element = [&](uint64_t base, uint64_t i) {
    return reinterpret_cast<uint8_t*>(down ? base - i * s : base + i * s);
  };
  if (!in)
    for (uint64_t i = 0; i < n; i++) BOOTLIB_NAME(memcpy)(buffer + i * s, element(frame->rsi, i), s);
  // The hypervisor finds the data through this scratch field, which has to point at the shared
  // buffer before the exit call.
  ghcb_field(ghcb, ghcb_sw_scratch) = reinterpret_cast<uint64_t>(buffer);
  ghcb_mark_valid(ghcb, ghcb_sw_scratch);
  if (ghcb_exit_call(ghcb, context, exit_ioio, info, n) != ghcb_result_ok) vc_fail();
  if (in)
    for (uint64_t i = 0; i < n; i++) BOOTLIB_NAME(memcpy)(element(frame->rdi, i), buffer + i * s, s);
  // Going down, the unsigned value wraps: three two-byte elements give 0 - 6, and adding that to
  // the index register lowers it by 6.
  uint64_t moved = down ? 0 - n * s : n * s;
  if (in)
    frame->rdi += moved;
  else
    frame->rsi += moved;
  if (repeat) frame->rcx -= n;
  // The processor runs the instruction again for the next part.
  return !(repeat && frame->rcx != 0);
}

}  // namespace

extern "C" {

// Passes null for the GHCB and context, because no GHCB page is used at this stage. The opcode is
// compared directly at rip, so a CPUID with a prefix is refused and the fixed advance of two bytes
// is correct.
void vc_cpuid_msr_protocol(trap_frame* frame, uint64_t exit_code) {
  const auto* rip = reinterpret_cast<const uint8_t*>(frame->rip);
  if (exit_code != ghcb_exit_cpuid || rip[0] != 0x0f || rip[1] != 0xa2) vc_fail();
  cpuid_query q{low_half(frame->rax), low_half(frame->rcx), 0, 0, 0, 0};
  int result = cpuid_from_snp_table(nullptr, nullptr, &q);
  if (result == snp_cpuid_no_table) {
    if (ghcb_msr_cpuid(&q) != 0) vc_fail();
  } else if (result != 0) {
    vc_fail();
  }
  set_cpuid_outputs(frame, q);
  // The start-up code relies on these two answers to find SEV at all.
  if (q.function == 0x80000000 && q.eax < 0x8000001f) vc_fail();
  if (q.function == 0x8000001f && !(q.eax & 0x2)) vc_fail();
  frame->rip += 2;
}

void vc_emulate_with_ghcb(trap_frame* frame, uint64_t exit_code) {
  // The page is set up on the first #VC that needs it; later ones reuse the pointer.
  if (!ghcb_page_pointer && !ghcb_boot_page_init()) vc_fail();
  uint8_t* ghcb = ghcb_page_pointer;
  ghcb_clear_request(ghcb);
  // On the stack: a #VC may nest inside another's emulation.
  vc_context context;
  BOOTLIB_NAME(memset)(&context, 0, sizeof(context));
  context.frame = frame;
  // These exit codes are intercepted exceptions, not instructions to emulate, so they fail before
  // anything is decoded.
  if (exit_code >= first_exception_exit && exit_code <= last_exception_exit) vc_fail();

  uint8_t instruction[insn_max_length];
  BOOTLIB_NAME(memcpy)(instruction, reinterpret_cast<const void*>(frame->rip), sizeof(instruction));
  if (decode_instruction(&context.instruction, instruction, sizeof(instruction), insn_mode_64bit) != 0) vc_fail();

  // Only port I/O can clear this, when a repeated string instruction still has elements left and
  // must run again from the same rip.
  bool advance = true;
  switch (exit_code) {
    case ghcb_exit_cpuid: emulate_cpuid(ghcb, &context); break;
    case exit_rdtsc:
    case exit_rdtscp: emulate_rdtsc(ghcb, &context, exit_code); break;
    case exit_ioio: advance = emulate_port_io(ghcb, &context); break;
    default: vc_fail();
  }
  // The decoded length includes any prefixes, unlike the fixed two bytes of the early handler.
  if (advance) frame->rip += context.instruction.length;
}

}  // extern "C"
