// Generated instruction buffers for the decoder's oracle run and the fuzzer's
// seed corpus: legacy prefixes (repeated, reordered, more than four), REX,
// REX2, VEX2, VEX3, EVEX and XOP-like escapes, every opcode map, forced
// emulation prefixes, then random bytes for ModRM, SIB, displacement and
// immediates. The same seed always gives the same stream.
#pragma once

#include <stdint.h>

#include <array>

namespace decoder_streams {

constexpr int buffer_bytes = 15;

// How the opcode was reached; the oracle counts coverage by these.
enum class encoding_class : uint8_t {
  one_byte,
  escape_0f,
  escape_0f38,
  escape_0f3a,
  vex2,
  vex3,
  evex,
  rex2,
  xop,
  count
};

const char* encoding_class_name(encoding_class c);

struct generated_instruction {
  std::array<uint8_t, buffer_bytes> bytes;
  encoding_class kind;
  uint8_t map;     // opcode map: 0 one-byte, 1 0F, 2 0F38, 3 0F3A, VEX/EVEX map, XOP map
  uint8_t opcode;  // the opcode byte inside that map
  uint8_t legacy_prefix_count;
  bool rex;
  bool emulate_prefix;
};

// First, when asked, a sweep: every opcode of every map under every prefix
// column (legacy: none, 66, F3, F2; VEX2, VEX3 and EVEX: every pp, W and
// vector length) with register and memory ModRM forms; then random streams.
class stream_generator {
 public:
  stream_generator(uint64_t seed, bool long_mode, bool sweep = false)
      : state_(seed), long_mode_(long_mode), sweep_left_(sweep ? sweep_size(long_mode) : 0) {}
  generated_instruction next();
  static uint64_t sweep_size(bool long_mode);

 private:
  generated_instruction swept(uint64_t index);
  uint64_t random();
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(random() % n); }
  bool chance(uint32_t percent) { return below(100) < percent; }

  uint64_t state_;
  bool long_mode_;
  uint64_t sweep_left_;
  uint64_t sweep_done_ = 0;
};

}  // namespace decoder_streams
