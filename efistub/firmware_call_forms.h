// The two forms of a firmware call. On 64-bit firmware a function is read
// from the 64-bit layout of its table and called with the UEFI x64
// convention. On 32-bit firmware it is read from the 32-bit layout and called
// through firmware_call_32, one 32-bit word per argument:
//  - pointers and UINTN values take one word (everything passed by address
//    lies below 4 GiB on that road);
//  - a u64 passed by value takes two words, low half first;
//  - a UINTN-wide out-parameter kept in a 64-bit variable gets its upper half
//    cleared first, because the firmware writes only 32 bits of it;
//  - the 32-bit status comes back widened (bit 31 moves to bit 63).
// The wrappers of firmware_calls.h apply these rules; code that adds a
// wrapper for another protocol uses the pieces below.
#pragma once

#include <stdint.h>

#include "lib/boot_globals.h"
#include "efistub/firmware_tables.h"
#include "efistub/stub_globals.h"

extern "C" {
// Calls the 32-bit firmware function at function with w0..w7 as its stack
// words (w0 at ESP+4 after the return address). Only the low 32 bits of each
// value are passed. Result: the function's EAX in bits 31:0, bits 63:32
// undefined.
uint64_t firmware_call_32(uint64_t function, uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3,
                          uint64_t w4, uint64_t w5, uint64_t w6, uint64_t w7);
}

// Bits 0-30 of the 32-bit status stay, bit 31 becomes bit 63.
constexpr efi_status widen_status_32(uint64_t result) {
  return (result & 0x7fffffffu) | ((result & 0x80000000u) << 32);
}

// A status handed to 32-bit firmware: low half OR high half, so that bit 63
// lands in bit 31.
constexpr uint32_t narrow_status_32(efi_status status) {
  return static_cast<uint32_t>(status) | static_cast<uint32_t>(status >> 32);
}

inline bool firmware_is_native() { return native_firmware_calls != 0; }

// The firmware's records in layout W.
template <typename W, typename T = void>
const T* firmware_record(uint64_t address) {
  return reinterpret_cast<const T*>(static_cast<uintptr_t>(address));
}
template <typename W>
const efi_system_table<W>& system_table() {
  return *static_cast<const efi_system_table<W>*>(firmware_system_table_pointer);
}
template <typename W>
const efi_boot_services<W>& boot_services() {
  return *firmware_record<W, efi_boot_services<W>>(system_table<W>().boot_services);
}
template <typename W>
const efi_runtime_services<W>& runtime_services() {
  return *firmware_record<W, efi_runtime_services<W>>(system_table<W>().runtime_services);
}
// A protocol interface seen in layout W.
template <template <typename> class Record, typename W>
const Record<W>& protocol_view(const void* interface) {
  return *static_cast<const Record<W>*>(interface);
}

// Native form: the argument types are those of the firmware function, so
// callers pass values already converted to them.
template <typename... Args>
efi_status call_native(uint64_t function, Args... args) {
  // The attribute binds only in this position for a dependent pack.
  using native_function = efi_status (EFIAPI*)(Args...);
  return reinterpret_cast<native_function>(static_cast<uintptr_t>(function))(args...);
}

// Mixed form: at most eight words; those beyond the function's own arguments
// are 0 and ignored by it.
template <typename... Words>
efi_status call_mixed(uint32_t function, Words... words) {
  static_assert(sizeof...(Words) <= 8, "32-bit firmware calls take at most eight words");
  uint64_t w[8] = {static_cast<uint64_t>(words)...};
  return widen_status_32(firmware_call_32(function, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]));
}

// Words of the mixed form.
namespace word {
// The whole address goes to the thunk, which passes its low half; a test
// stand-in of the thunk refuses an address at or above 4 GiB.
inline uint64_t pointer(const void* p) { return reinterpret_cast<uintptr_t>(p); }
inline uint64_t natural(uint64_t value) { return static_cast<uint32_t>(value); }
inline uint64_t low(uint64_t value) { return static_cast<uint32_t>(value); }
inline uint64_t high(uint64_t value) { return value >> 32; }
}  // namespace word

// The firmware writes only the low 32 bits of a UINTN-wide out-parameter.
inline void clear_upper_half(uint64_t* out) {
  if (out) *out = static_cast<uint32_t>(*out);
}
inline void clear_upper_half(void** out) {
  if (out) *out = reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(*out))));
}
