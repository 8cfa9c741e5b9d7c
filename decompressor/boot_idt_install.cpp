// Installing the early interrupt table, in boot_entry_64 and in the copy.
#include "coco/sev_status.h"
#include "decompressor/boot_idt.h"
#include "lib/boot_globals.h"

#include "lib/string_routines.h"

namespace {

// Each gate is written whole, from a local, so no half-written gate is ever
// in the table.
void write_gate(uint32_t vector, const idt_gate& gate) {
  BOOTLIB_NAME(memcpy)(&decompressor_idt.gates[vector], &gate, sizeof(gate));
}

void set_gate(uint32_t vector, void (*stub)()) { write_gate(vector, trap_gate_for(reinterpret_cast<uint64_t>(stub))); }

void clear_gate(uint32_t vector) { write_gate(vector, idt_gate{}); }

// The base is taken at run time: before the copy it names the loaded image,
// afterwards the copy.
void load_table() {
  decompressor_idt.pointer.limit = idt_limit;
  decompressor_idt.pointer.base = reinterpret_cast<uint64_t>(decompressor_idt.gates);
  machine_load_idt(&decompressor_idt.pointer);
}

}  // namespace

extern "C" {

void install_vc_idt() {
  set_gate(vector_vmm_communication, vc_entry_stub_early);
  load_table();
}

void install_boot_idt() {
  set_gate(vector_page_fault, page_fault_entry_stub);
  set_gate(vector_nmi, nmi_entry_stub);
  // The stage-1 gate names the image at its load address: never keep it.
  if (guest_encryption_status & sev_status_es)
    set_gate(vector_vmm_communication, vc_entry_stub_ghcb);
  else
    clear_gate(vector_vmm_communication);
  load_table();
}

}  // extern "C"
