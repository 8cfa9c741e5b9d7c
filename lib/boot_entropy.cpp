/*
 * Gathers boot-time randomness by hashing the banner and, if set, the boot parameter block, then
 * folding in hardware values. RDRAND and the time-stamp counter are both used when present; the
 * timer is read only when there is no counter and RDRAND gave nothing. A final multiply spreads
 * the result over all 64 bits.
 */
#include "lib/boot_entropy.h"

#include "arch/cpu_identity.h"
#include "arch/machine.h"
#include "lib/boot_globals.h"
#include "lib/diagnostics.h"

#ifndef BOOTIMAGE_BANNER
#define BOOTIMAGE_BANNER "bootimage decompressor (x86_64)"
#endif

extern "C" const char boot_banner_text[] = BOOTIMAGE_BANNER;

namespace {

constexpr uint64_t fold_multiplier = 0x5d6008cbf3848dd3;
constexpr int rdrand_attempts = 10;

constexpr uint16_t timer_counter0_port = 0x40;
constexpr uint16_t timer_command_port = 0x43;
// Read-back: latch count and status of counter 0.
constexpr uint8_t timer_read_back_counter0 = 0xc2;
constexpr uint8_t timer_status_null_count = 0x40;
// Null count lasts until the counter next loads, one timer clock at most;
// a timer that never clears it must not hold the boot.
constexpr int timer_read_back_attempts = 256;

// Rotates the hash right by 7 before each XOR, so equal words at different places do not simply
// cancel. Bytes past the last whole word are left out.
uint64_t mix_words(uint64_t h, const uint8_t* bytes, uint64_t words) {
  for (uint64_t w = 0; w < words; w++) {
    uint64_t word = 0;
    // Builds the word from single bytes, lowest address in the low bits, so the input needs no
    // alignment.
    for (int i = 7; i >= 0; i--) word = (word << 8) | bytes[w * 8 + i];
    h = ((h >> 7) | (h << 57)) ^ word;
  }
  return h;
}

// Only the boot-protocol road installs port_io_hooks; elsewhere (the EFI
// stub) the processor's own port instructions serve.
uint8_t timer_in(uint16_t port) {
  return port_io_hooks.input_byte ? port_io_hooks.input_byte(port) : machine_inb(port);
}
void timer_out(uint8_t value, uint16_t port) {
  if (port_io_hooks.output_byte)
    port_io_hooks.output_byte(value, port);
  else
    machine_outb(port, value);
}

uint64_t timer_count() {
  uint8_t status, low, high;
  int attempts = 0;
  do {
    // One command latches both values; the port then yields status, low byte and high byte, and
    // must be read in that order.
    timer_out(timer_read_back_counter0, timer_command_port);
    status = timer_in(timer_counter0_port);
    low = timer_in(timer_counter0_port);
    high = timer_in(timer_counter0_port);
  } while ((status & timer_status_null_count) && ++attempts < timer_read_back_attempts);
  return uint64_t{high} * 256 + low;
}

}  // namespace

extern "C" {

uint64_t entropy_fold(uint64_t value) {
  // Adding the high half lets the upper input bits reach the low result bits. Zero stays zero.
  unsigned __int128 product = static_cast<unsigned __int128>(value) * fold_multiplier;
  return static_cast<uint64_t>(product) + static_cast<uint64_t>(product >> 64);
}

uint64_t boot_entropy_u64() {
  // The default banner is 31 characters plus the NUL, so 4 words.
  uint64_t h = mix_words(0, reinterpret_cast<const uint8_t*>(boot_banner_text), sizeof(boot_banner_text) / 8);
  if (active_boot_block)
    h = mix_words(h, reinterpret_cast<const uint8_t*>(active_boot_block), sizeof(*active_boot_block) / 8);

  bool random_delivered = false;
  if (test_cpu_feature_bit(cpu_feature_rdrand)) {
    for (int i = 0; i < rdrand_attempts && !random_delivered; i++) {
      uint64_t value;
      if (machine_rdrand64(&value)) {
        h ^= value;
        random_delivered = true;
      }
    }
  }

  if (test_cpu_feature_bit(cpu_feature_tsc))
    h ^= machine_read_tsc();
  else if (!random_delivered)
    h ^= timer_count();

  return entropy_fold(h);
}

}  // extern "C"
