// Locking, per-CPU data, randomness, rescheduling and the code-generation
// hooks every module function uses.
#pragma once

#include "drivers/net/kernel_api/types.h"

struct rw_semaphore {
  u64 count;
  u64 owner;
};
static_assert(offsetof(rw_semaphore, owner) == 8 && sizeof(rw_semaphore) == 16);

extern "C" void down_write(rw_semaphore *sem);
extern "C" void up_write(rw_semaphore *sem);

// A per-CPU variable: each processor's copy holds the base address of that
// processor's per-CPU area, which the GS segment base also points at.
extern "C" unsigned long this_cpu_off;

// A per-CPU address plus the running processor's base is its copy.
inline void *this_cpu_address(const void *percpu) {
  unsigned long base;
  asm("movq %%gs:%P1, %0" : "=r"(base) : "p"(&this_cpu_off));
  return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(percpu) + base);
}

extern "C" void get_random_bytes(void *buf, u64 len);

// The static-call trampoline behind cond_resched().
extern "C" int __SCT__cond_resched(void);
inline int cond_resched() { return __SCT__cond_resched(); }

// Emitted by the compiler, never called by name: the tracing hook at each
// function's entry, the return sequence, the stack-protector failure.
extern "C" void __fentry__(void);
extern "C" void __x86_return_thunk(void);
extern "C" [[noreturn]] void __stack_chk_fail(void);
