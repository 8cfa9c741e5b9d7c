// The test kernel's only door to port I/O, CPUID, control registers, MSRs,
// descriptor-table loads and HLT. Everything else is plain C++; the entry
// code in entry.S records the hand-off state itself because it must do so
// before any compiled code runs.
#pragma once

#include <stdint.h>

struct __attribute__((packed)) descriptor_register {
  uint16_t limit;
  uint64_t base;
};

inline uint8_t port_in8(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

inline void port_out8(uint16_t port, uint8_t value) {
  asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

inline void port_out32(uint16_t port, uint32_t value) {
  asm volatile("outl %0, %1" : : "a"(value), "Nd"(port));
}

inline uint32_t port_in32(uint16_t port) {
  uint32_t value;
  asm volatile("inl %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

struct cpuid_result {
  uint32_t eax, ebx, ecx, edx;
};

inline cpuid_result cpuid(uint32_t leaf, uint32_t subleaf) {
  cpuid_result r;
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}

inline uint64_t read_msr(uint32_t msr) {
  uint32_t low, high;
  asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
  return low | static_cast<uint64_t>(high) << 32;
}

inline uint64_t read_cr2() {
  uint64_t value;
  asm volatile("mov %%cr2, %0" : "=r"(value));
  return value;
}

inline uint64_t read_cr3() {
  uint64_t value;
  asm volatile("mov %%cr3, %0" : "=r"(value));
  return value;
}

inline void write_cr3(uint64_t value) {
  asm volatile("mov %0, %%cr3" : : "r"(value) : "memory");
}

// Loads a GDT and reloads CS with a far return; the data selectors stay.
inline void load_gdt(const descriptor_register& gdtr, uint16_t code_selector) {
  asm volatile(
      "lgdt %0\n\t"
      "pushq %q1\n\t"
      "leaq 1f(%%rip), %%rax\n\t"
      "pushq %%rax\n\t"
      "lretq\n"
      "1:"
      :
      : "m"(gdtr), "r"(static_cast<uint64_t>(code_selector))
      : "rax", "memory");
}

inline void load_idt(const descriptor_register& idtr) {
  asm volatile("lidt %0" : : "m"(idtr) : "memory");
}

[[noreturn]] inline void halt_forever() {
  for (;;) asm volatile("cli; hlt");
}
