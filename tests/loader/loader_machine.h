// The privileged instructions the test loader uses, in one place.
#pragma once

#include <stdint.h>

inline void port_out_byte(uint16_t port, uint8_t value) {
  asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

inline uint8_t port_in_byte(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

struct cpuid_result {
  uint32_t eax, ebx, ecx, edx;
};

// The subleaf is loaded for every leaf, so leaf 7 is not queried with whatever ecx last held.
inline cpuid_result cpuid(uint32_t leaf, uint32_t subleaf) {
  cpuid_result r;
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}

inline uint64_t read_time_stamp_counter() {
  uint32_t low, high;
  asm volatile("rdtsc" : "=a"(low), "=d"(high));
  return (static_cast<uint64_t>(high) << 32) | low;
}

// An NMI can end hlt even with interrupts masked, so the loop halts again.
[[noreturn]] inline void halt_forever() {
  while (true) asm volatile("cli; hlt");
}
