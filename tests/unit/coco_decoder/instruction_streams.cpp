/*
 * Builds 15-byte buffers that each start with a chosen encoding head, meaning prefixes, escape
 * bytes and opcode, and records beside them what was chosen. next() first hands out the sweep, if
 * one was requested, by passing a rising index to swept(), which decodes it arithmetically. Once
 * the sweep count reaches zero, it draws weighted random choices instead. Both paths collect the
 * head in a vector and lay it over an already filled buffer, so the bytes after the head are
 * filler or random data.
 */
#include "instruction_streams.h"

#include <cstddef>
#include <vector>

namespace decoder_streams {

const char* encoding_class_name(encoding_class c) {
  switch (c) {
    case encoding_class::one_byte:
      return "one-byte";
    case encoding_class::escape_0f:
      return "0F";
    case encoding_class::escape_0f38:
      return "0F 38";
    case encoding_class::escape_0f3a:
      return "0F 3A";
    case encoding_class::vex2:
      return "VEX2";
    case encoding_class::vex3:
      return "VEX3";
    case encoding_class::evex:
      return "EVEX";
    case encoding_class::rex2:
      return "REX2";
    case encoding_class::xop:
      return "XOP";
    default:
      return "?";
  }
}

// Each call advances state_ by one step, so adding, removing or reordering a draw in next()
// changes everything after it for a given seed.
uint64_t stream_generator::random() {
  // splitmix64
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

namespace {

// The sweep's parts and their sizes.
constexpr uint64_t legacy_forms = 5;  // ModRM C0, 00, 05 disp32, 44 SIB disp8, 84 SIB disp32
constexpr uint64_t vex_forms = 2;     // ModRM C0, 00
// The factors are four prefix columns, four maps, 256 opcodes, the ModRM forms, and REX absent or
// present in 64-bit mode. That makes 40960 entries there and 20480 elsewhere. swept() must divide
// by the same factors.
uint64_t legacy_sweep(bool long_mode) { return 4 * 4 * 256 * legacy_forms * (long_mode ? 2 : 1); }
constexpr uint64_t vex2_sweep = 4 * 2 * 256 * vex_forms;
constexpr uint64_t vex3_sweep = 3 * 4 * 2 * 2 * 256 * vex_forms;
constexpr uint64_t evex_sweep = 7 * 4 * 2 * 2 * 256 * vex_forms;

void modrm_form(std::vector<uint8_t>& head, uint64_t form) {
  static const uint8_t forms[][6] = {{0xc0}, {0x00}, {0x05, 0x10, 0x20, 0x30, 0x40}, {0x44, 0x24, 0x08},
                                     {0x84, 0x24, 0x00, 0x01, 0x00, 0x00}};
  // Rows of forms are zero-padded to six bytes, so the true lengths are kept here; the two tables
  // must stay in step.
  static const int lengths[] = {1, 1, 5, 3, 6};
  head.insert(head.end(), forms[form], forms[form] + lengths[form]);
}

}  // namespace

uint64_t stream_generator::sweep_size(bool long_mode) {
  return legacy_sweep(long_mode) + vex2_sweep + vex3_sweep + evex_sweep;
}

// Treats the index as a mixed-radix number, with the ModRM form changing fastest. For example,
// 5127 gives form 2, then 1025 gives opcode 1, then 4 gives map 0 and column 1, without REX: bytes
// 66 01 05 10 20 30 40.
generated_instruction stream_generator::swept(uint64_t i) {
  generated_instruction g{};
  // Immediates and the rest: a fixed, recognisable filler.
  for (size_t k = 0; k < g.bytes.size(); ++k) g.bytes[k] = static_cast<uint8_t>(0x11 * (k % 15 + 1));
  std::vector<uint8_t> head;
  static const uint8_t columns[] = {0, 0x66, 0xf3, 0xf2};
  if (i < legacy_sweep(long_mode_)) {
    uint64_t form = i % legacy_forms;
    i /= legacy_forms;
    g.opcode = static_cast<uint8_t>(i % 256);
    i /= 256;
    g.map = static_cast<uint8_t>(i % 4);
    i /= 4;
    uint8_t column = columns[i % 4];
    i /= 4;
    g.rex = i % 2;
    if (column) head.push_back(column);
    g.legacy_prefix_count = column ? 1 : 0;
    // REX must come directly before the escape or opcode, so it follows the 66, F3 or F2 prefix.
    if (g.rex) head.push_back(0x48);
    static const encoding_class kinds[] = {encoding_class::one_byte, encoding_class::escape_0f,
                                           encoding_class::escape_0f38, encoding_class::escape_0f3a};
    g.kind = kinds[g.map];
    if (g.map) head.push_back(0x0f);
    if (g.map == 2) head.push_back(0x38);
    if (g.map == 3) head.push_back(0x3a);
    head.push_back(g.opcode);
    modrm_form(head, form);
  } else if ((i -= legacy_sweep(long_mode_)) < vex2_sweep) {
    // The failed test above has already rebased i to this part; the subtraction cannot wrap
    // because i was at least the legacy size.
    uint64_t form = i % vex_forms;
    i /= vex_forms;
    g.opcode = static_cast<uint8_t>(i % 256);
    i /= 256;
    uint8_t l = static_cast<uint8_t>(i % 2), pp = static_cast<uint8_t>(i / 2);
    g.kind = encoding_class::vex2;
    g.map = 1;
    // 0xf8 sets the inverted R bit and all of vvvv, meaning no extra register. With l 1 and pp 2
    // the payload is 0xfe.
    head.insert(head.end(), {0xc5, static_cast<uint8_t>(0xf8 | (l << 2) | pp), g.opcode});
    modrm_form(head, form);
  } else if ((i -= vex2_sweep) < vex3_sweep) {
    uint64_t form = i % vex_forms;
    i /= vex_forms;
    g.opcode = static_cast<uint8_t>(i % 256);
    i /= 256;
    uint8_t l = i % 2, w = (i / 2) % 2, pp = (i / 4) % 4, map = static_cast<uint8_t>(1 + i / 16);
    g.kind = encoding_class::vex3;
    g.map = map;
    head.insert(head.end(), {0xc4, static_cast<uint8_t>(0xe0 | map), static_cast<uint8_t>((w << 7) | 0x78 | (l << 2) | pp),
                             g.opcode});
    modrm_form(head, form);
  } else {
    i -= vex3_sweep;
    uint64_t form = i % vex_forms;
    i /= vex_forms;
    g.opcode = static_cast<uint8_t>(i % 256);
    i /= 256;
    // i is below 112 here, so map runs from 1 to 7. ll takes only 0 or 2, the 128-bit and 512-bit
    // lengths.
    uint8_t ll = (i % 2) * 2, w = (i / 2) % 2, pp = (i / 4) % 4, map = static_cast<uint8_t>(1 + i / 16);
    g.kind = encoding_class::evex;
    g.map = map;
    head.insert(head.end(), {0x62, static_cast<uint8_t>(0xf0 | map), static_cast<uint8_t>((w << 7) | 0x7c | pp),
                             static_cast<uint8_t>((ll << 5) | 0x08), g.opcode});
    modrm_form(head, form);
  }
  for (size_t k = 0; k < head.size() && k < g.bytes.size(); ++k) g.bytes[k] = head[k];
  return g;
}

generated_instruction stream_generator::next() {
  if (sweep_left_) {
    // The sweep draws no random numbers, so the random part that follows is the same as for a
    // generator with this seed and no sweep.
    --sweep_left_;
    return swept(sweep_done_++);
  }
  static const uint8_t legacy[] = {0x66, 0x67, 0xf2, 0xf3, 0xf0, 0x2e, 0x3e, 0x26, 0x64, 0x65, 0x36};
  // The operand-size and REP prefixes pick the prefix columns, so they come
  // more often than the segment overrides.
  static const uint8_t weights[] = {6, 3, 5, 5, 2, 1, 1, 1, 1, 1, 1};

  generated_instruction g{};
  for (auto& b : g.bytes) b = static_cast<uint8_t>(random());
  std::vector<uint8_t> head;

  if (chance(1)) {
    static const uint8_t tags[2][3] = {{'x', 'e', 'n'}, {'v', 'q', 'z'}};
    const uint8_t* tag = tags[below(2)];
    head.insert(head.end(), {0x0f, 0x0b, tag[0], tag[1], tag[2]});
    g.emulate_prefix = true;
  }

  // One roll picks the encoding by cumulative bounds: 30 percent one-byte, 22 for 0F, and so on
  // down the chain.
  uint32_t roll = below(100);
  // Legacy prefixes and REX before VEX, EVEX, REX2 and XOP make the
  // instruction invalid; they come only now and then there.
  bool encoding_prefix = roll >= 67;
  static const uint8_t prefix_counts[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 3, 3, 4, 5, 6};
  uint32_t prefixes = encoding_prefix && !chance(15) ? 0 : prefix_counts[below(sizeof(prefix_counts))];
  for (uint32_t i = 0; i < prefixes; ++i) {
    // 27 is the sum of weights, which keeps the loop below inside the table. A pick of 10 drops to
    // 4, then 1, and stops at index 2, prefix F2. Change a weight and this number must follow.
    uint32_t pick = below(27);
    size_t k = 0;
    while (pick >= weights[k]) pick -= weights[k++];
    head.push_back(legacy[k]);
  }
  g.legacy_prefix_count = static_cast<uint8_t>(prefixes);

  if (long_mode_ && chance(encoding_prefix ? 5 : 25)) {
    head.push_back(static_cast<uint8_t>(0x40 | below(16)));
    g.rex = true;
  }

  uint8_t opcode = static_cast<uint8_t>(random());
  // Outside 64-bit mode VEX and EVEX need the top two payload bits set;
  // mostly they are, sometimes not, which gives LES, LDS and BOUND.
  auto first_payload = [&](uint8_t b) -> uint8_t {
    if (!long_mode_ && !chance(10)) b |= 0xc0;
    return b;
  };
  if (roll < 30) {
    g.kind = encoding_class::one_byte;
    g.map = 0;
    head.push_back(opcode);
  } else if (roll < 52) {
    g.kind = encoding_class::escape_0f;
    g.map = 1;
    head.insert(head.end(), {0x0f, opcode});
  } else if (roll < 60) {
    g.kind = encoding_class::escape_0f38;
    g.map = 2;
    head.insert(head.end(), {0x0f, 0x38, opcode});
  } else if (roll < 67) {
    g.kind = encoding_class::escape_0f3a;
    g.map = 3;
    head.insert(head.end(), {0x0f, 0x3a, opcode});
  } else if (roll < 73) {
    g.kind = encoding_class::vex2;
    g.map = 1;
    uint8_t p = static_cast<uint8_t>(random());
    if (chance(50)) p |= 0x78;  // vvvv all ones
    head.insert(head.end(), {0xc5, first_payload(p), opcode});
  } else if (roll < 82) {
    g.kind = encoding_class::vex3;
    // Mostly the maps 1 to 3, otherwise any value the five-bit field can hold.
    uint8_t map = chance(85) ? static_cast<uint8_t>(1 + below(3)) : static_cast<uint8_t>(below(32));
    g.map = map;
    uint8_t p0 = first_payload(static_cast<uint8_t>((random() & 0xe0) | map));
    uint8_t p1 = static_cast<uint8_t>(random());
    if (chance(50)) p1 |= 0x78;
    head.insert(head.end(), {0xc4, p0, p1, opcode});
  } else if (roll < 93) {
    g.kind = encoding_class::evex;
    uint8_t map = chance(90) ? static_cast<uint8_t>(1 + below(7)) : 0;
    g.map = map;
    // P0 bit 3 clear and P1 bit 2 set, as EVEX needs; now and then not.
    uint8_t p0 = static_cast<uint8_t>((random() & 0xf0) | map);
    uint8_t p1 = static_cast<uint8_t>(random() | 0x04);
    if (chance(5)) p0 |= 0x08;
    if (chance(5)) p1 &= ~0x04;
    // P2: mostly a vector length that exists (L'L not 3) and no zeroing
    // without a mask register.
    uint8_t p2 = static_cast<uint8_t>(random());
    if (chance(80)) {
      // Turns L'L from 3 into 2, the 512-bit length.
      if ((p2 & 0x60) == 0x60) p2 &= ~0x20;
      if ((p2 & 7) == 0) p2 &= ~0x80;
      if (chance(70)) p2 &= ~0x10;  // no broadcast or rounding
    }
    // These bits are stored inverted, so all ones means no register. Only bit 3 of P2 is touched,
    // which leaves the adjustments above intact.
    if (chance(50)) {  // no second source: vvvv and V' all ones
      p1 |= 0x78;
      p2 |= 0x08;
    }
    head.insert(head.end(), {0x62, first_payload(p0), p1, p2, opcode});
  } else if (roll < 97 && long_mode_) {
    g.kind = encoding_class::rex2;
    uint8_t payload = static_cast<uint8_t>(random());
    // The top payload bit of REX2 selects map 0 or 1, so no 0F escape byte follows.
    g.map = payload >> 7;
    head.insert(head.end(), {0xd5, payload, opcode});
  } else {
    // Outside 64-bit mode rolls 93 to 96 land here too, as REX2 does not exist there.
    g.kind = encoding_class::xop;
    // Map numbers from 8 up distinguish XOP from POP, which shares the byte 8F.
    uint8_t map = static_cast<uint8_t>(8 + below(3));
    g.map = map;
    head.insert(head.end(), {0x8f, static_cast<uint8_t>((random() & 0xe0) | map), static_cast<uint8_t>(random()), opcode});
  }
  g.opcode = opcode;

  // A long head is cut at the buffer's end: marker, six prefixes, REX and EVEX with opcode make 17
  // bytes. The recorded fields still describe the whole head.
  for (size_t i = 0; i < head.size() && i < g.bytes.size(); ++i) g.bytes[i] = head[i];
  return g;
}

}  // namespace decoder_streams
