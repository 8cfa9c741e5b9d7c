// The machine state found at the kernel's entry. entry.S fills it before any
// other instruction changes a register; everything after only reads it.
#pragma once

// Lays out one record twice: as byte offsets that assembly can use and as a packed structure for
// C++. The part after the __ASSEMBLER__ guard is hidden from the assembler, and the RECORD_ lines
// there tie the fields they name to their offsets. Moving a field therefore means changing both
// halves together.
#define ENTRY_STATE_RAX 0x00
#define ENTRY_STATE_RBX 0x08
#define ENTRY_STATE_RCX 0x10
#define ENTRY_STATE_RDX 0x18
#define ENTRY_STATE_RSI 0x20
#define ENTRY_STATE_RDI 0x28
#define ENTRY_STATE_RBP 0x30
#define ENTRY_STATE_RSP 0x38
#define ENTRY_STATE_R8 0x40
#define ENTRY_STATE_R9 0x48
#define ENTRY_STATE_R10 0x50
#define ENTRY_STATE_R11 0x58
#define ENTRY_STATE_R12 0x60
#define ENTRY_STATE_R13 0x68
#define ENTRY_STATE_R14 0x70
#define ENTRY_STATE_R15 0x78
#define ENTRY_STATE_RIP 0x80
#define ENTRY_STATE_RFLAGS 0x88
#define ENTRY_STATE_CR0 0x90
#define ENTRY_STATE_CR3 0x98
#define ENTRY_STATE_CR4 0xa0
#define ENTRY_STATE_EFER 0xa8
#define ENTRY_STATE_GDTR 0xb0
#define ENTRY_STATE_IDTR 0xc0
#define ENTRY_STATE_CS 0xd0
#define ENTRY_STATE_DS 0xd2
#define ENTRY_STATE_ES 0xd4
#define ENTRY_STATE_SS 0xd6
#define ENTRY_STATE_FS 0xd8
#define ENTRY_STATE_GS 0xda
#define ENTRY_STATE_TR 0xdc
#define ENTRY_STATE_LDTR 0xde
#define ENTRY_STATE_TSC 0xe0
#define ENTRY_STATE_SIZE 0xe8

#ifndef __ASSEMBLER__

#include "image/record_layout.h"
#include "machine_access.h"

// Packed, so that no padding shifts a field away from the offset written for it above.
struct __attribute__((packed)) entry_state {
  uint64_t gpr[16];  // rax rbx rcx rdx rsi rdi rbp rsp r8-r15, in this order
  uint64_t rip;      // where the kernel was entered
  uint64_t rflags;
  uint64_t cr0;
  uint64_t cr3;
  uint64_t cr4;
  uint64_t efer;
  descriptor_register gdtr;
  // The descriptor register before it takes 10 bytes, from 0xb0 up to 0xba; these 6 bring the next
  // one to 0xc0.
  uint8_t unused_ba[6];
  descriptor_register idtr;
  uint8_t unused_ca[6];
  // The eight 2-byte selectors in this line and the next fill 0xd0 to 0xdf, so tsc starts at 0xe0
  // and the record ends at 0xe8.
  uint16_t cs, ds, es, ss, fs, gs;
  uint16_t tr, ldtr;
  uint64_t tsc;  // read right after the registers: counts up to the entry
};

// Indexes into gpr in the record's own order, not the processor's register numbers: 4 * 8 is 0x20
// and 7 * 8 is 0x38, the RSI and RSP offsets.
enum : unsigned { gpr_rsi = 4, gpr_rsp = 7 };

RECORD_FIELD_AT(entry_state, gpr[gpr_rsi], ENTRY_STATE_RSI);
RECORD_FIELD_AT(entry_state, gpr[gpr_rsp], ENTRY_STATE_RSP);
RECORD_FIELD_AT(entry_state, gpr[15], ENTRY_STATE_R15);
RECORD_FIELD_AT(entry_state, rip, ENTRY_STATE_RIP);
RECORD_FIELD_AT(entry_state, rflags, ENTRY_STATE_RFLAGS);
RECORD_FIELD_AT(entry_state, cr0, ENTRY_STATE_CR0);
RECORD_FIELD_AT(entry_state, cr3, ENTRY_STATE_CR3);
RECORD_FIELD_AT(entry_state, cr4, ENTRY_STATE_CR4);
RECORD_FIELD_AT(entry_state, efer, ENTRY_STATE_EFER);
RECORD_FIELD_AT(entry_state, gdtr, ENTRY_STATE_GDTR);
RECORD_FIELD_AT(entry_state, idtr, ENTRY_STATE_IDTR);
RECORD_FIELD_AT(entry_state, cs, ENTRY_STATE_CS);
RECORD_FIELD_AT(entry_state, ds, ENTRY_STATE_DS);
RECORD_FIELD_AT(entry_state, es, ENTRY_STATE_ES);
RECORD_FIELD_AT(entry_state, ss, ENTRY_STATE_SS);
RECORD_FIELD_AT(entry_state, fs, ENTRY_STATE_FS);
RECORD_FIELD_AT(entry_state, gs, ENTRY_STATE_GS);
RECORD_FIELD_AT(entry_state, tr, ENTRY_STATE_TR);
RECORD_FIELD_AT(entry_state, ldtr, ENTRY_STATE_LDTR);
RECORD_FIELD_AT(entry_state, tsc, ENTRY_STATE_TSC);
RECORD_SIZE_IS(entry_state, ENTRY_STATE_SIZE);

// C linkage gives the symbol an unmangled name that assembly can refer to.
extern "C" entry_state entry_state_record;

#endif
