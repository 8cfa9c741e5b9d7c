#include "decompressor/boot_idt.h"

#include "coco/sev_ghcb.h"
#include "decompressor/console.h"
#include "lib/boot_globals.h"

extern "C" {

// In the copied data: stage 1 fills it before the image copies itself.
SURVIVES_RELOCATION boot_idt_record decompressor_idt;
uint32_t early_nmi_count;

idt_gate trap_gate_for(uint64_t handler) {
  idt_gate gate{};
  gate.handler_low = static_cast<uint16_t>(handler);
  gate.code_selector = gate_code_selector;
  gate.stack_table_index = 0;
  gate.type_attributes = gate_present_trap_gate;
  gate.handler_middle = static_cast<uint16_t>(handler >> 16);
  gate.handler_high = static_cast<uint32_t>(handler >> 32);
  return gate;
}

void early_nmi_handler(trap_frame*, uint64_t) { early_nmi_count++; }

void retire_boot_idt() {
  // Printed first: console output may need a handler (#VC on SEV-ES guests,
  // the page-fault handler for an unmapped screen).
  if (early_nmi_count) {
    console_emit_text("Spurious early NMIs ignored: ");
    console_emit_decimal(early_nmi_count);
    console_emit_text("\n");
  }
  ghcb_boot_page_release();
  decompressor_idt.pointer.limit = 0;
  decompressor_idt.pointer.base = 0;
  machine_load_idt(&decompressor_idt.pointer);
}

}  // extern "C"
