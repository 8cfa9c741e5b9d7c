// The instruction decoder (host build) on its edge cases: prefixes and their
// limits, REX and REX2, VEX/EVEX against LES/LDS/BOUND, every ModRM/SIB/
// displacement form in 16-, 32- and 64-bit addressing, every immediate kind,
// the port instructions the #VC handler emulates, buffers cut short (behind
// a guard page), invalid encodings, the stage order, and the fixed facts of
// the attribute tables and their index arrays.
#include "coco/insn_decoder.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace insn_attr;

// Spaces are squeezed out before the text is cut into pairs, so "66 e5 10" becomes 66e510 and
// gives three bytes. An odd digit at the end is dropped, and a pair that does not begin with a hex
// digit makes std::stoul throw, which fails the test that holds the row.
std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  std::string s;
  for (const char* p = text; *p; ++p)
    if (*p != ' ') s.push_back(*p);
  // The bound is written i + 1 < size, not i < size - 1, because size is unsigned: for an empty
  // string size - 1 would wrap round and the loop would run off the end.
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// The index arrays are globals that other tests in this program clear or patch, so they are filled
// again before each test on this fixture. The DecoderTables tests do not use the fixture and call
// the fill function themselves where they need it.
class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { fill_decoder_table_index(); }
};

// The record keeps pointers into the buffer it was given. Where the vector is a temporary, as in
// check, it dies when the call returns. From then on the decoded values in the record can be read,
// but not the bytes its pointers refer to.
int decode(decoded_instruction_record* r, const std::vector<uint8_t>& bytes, bool long_mode) {
  return decode_instruction(r, bytes.data(), static_cast<uint32_t>(bytes.size()), long_mode ? insn_mode_64bit : insn_mode_32bit);
}

// -1 in an expectation means "not checked".
struct decode_case {
  // Rows are filled by position, so the order of the fields is part of every table below. A row
  // may stop early: the fields it leaves out take their default of -1 and are skipped.
  const char* name;
  bool long_mode;
  const char* bytes;
  int ret;
  // Compared only when ret is 0; for a row that expects an error it has no effect.
  int length;
  int operand_bytes = -1;
  int address_bytes = -1;
  int modrm_bytes = -1;
  int sib_bytes = -1;
  int displacement_bytes = -1;
  // Held in 64 bits so that a full 32-bit value stays apart from the -1 marker. A disp8 of ff is
  // expected as 0xffffffff, which is 4294967295 here and is checked; in a 32-bit signed field it
  // would equal -1 and be skipped.
  int64_t displacement = -1;
  int immediate1_bytes = -1;
  int64_t immediate1 = -1;
  // The second immediate holds whatever follows the first: the upper half of an 8-byte value, the
  // selector of a far pointer, or the extra byte of ENTER.
  int immediate2_bytes = -1;
  int64_t immediate2 = -1;
};

// A failed ASSERT returns from this function only, so the caller's loop goes on to the next row.
// The trace names the row, the mode and the bytes, since the failing line is the same for all of
// them.
void check(const decode_case& c) {
  SCOPED_TRACE(std::string(c.name) + (c.long_mode ? " (64-bit)" : " (32-bit)") + ": " + c.bytes);
  decoded_instruction_record r;
  ASSERT_EQ(decode(&r, hex(c.bytes), c.long_mode), c.ret);
  if (c.ret) return;
  EXPECT_EQ(r.length, c.length);
  if (c.operand_bytes >= 0) EXPECT_EQ(r.operand_bytes, c.operand_bytes);
  if (c.address_bytes >= 0) EXPECT_EQ(r.address_bytes, c.address_bytes);
  if (c.modrm_bytes >= 0) EXPECT_EQ(r.modrm.nbytes, c.modrm_bytes);
  if (c.sib_bytes >= 0) EXPECT_EQ(r.sib.nbytes, c.sib_bytes);
  if (c.displacement_bytes >= 0) EXPECT_EQ(r.displacement.nbytes, c.displacement_bytes);
  // The cast brings the expectation back to the 32-bit pattern, so 0xffffff80 stands for a
  // displacement of -128.
  if (c.displacement >= 0) EXPECT_EQ(r.displacement.value, static_cast<uint32_t>(c.displacement));
  if (c.immediate1_bytes >= 0) EXPECT_EQ(r.immediate1.nbytes, c.immediate1_bytes);
  if (c.immediate1 >= 0) EXPECT_EQ(r.immediate1.value, static_cast<uint32_t>(c.immediate1));
  if (c.immediate2_bytes >= 0) EXPECT_EQ(r.immediate2.nbytes, c.immediate2_bytes);
  if (c.immediate2 >= 0) EXPECT_EQ(r.immediate2.value, static_cast<uint32_t>(c.immediate2));
}

// ---- legacy prefixes --------------------------------------------------------

TEST_F(DecoderTest, LegacyPrefixesAreRecordedOnceEachAndCountedEveryTime) {
  struct {
    const char* name;
    const char* bytes;
    // Bytes 0 to 2 collect distinct prefixes, and byte 3 repeats the last prefix read, so code
    // that wants the last one need not search. "66 f3 ad" gives 66, f3, 0, f3: the third place is
    // empty while byte 3 is already set.
    uint8_t recorded[4];
    // Counts the bytes consumed, not the distinct prefixes: six F3 bytes give 6 here but fill just
    // one place plus byte 3.
    int nbytes;
    // Bytes behind the instruction are not counted. In the row with five distinct prefixes F2 is
    // taken as the opcode, so the length is 4 + 1 = 5 and the final 90 is left unread.
    int length;
    uint8_t opcode;
  } cases[] = {
      {"six REP and INSB", "f3 f3 f3 f3 f3 f3 6c", {0xf3, 0, 0, 0xf3}, 6, 7, 0x6c},
      {"the fifth distinct prefix is the opcode", "66 67 2e f0 f2 90", {0x66, 0x67, 0x2e, 0xf0}, 4, 5, 0xf2},
      {"last prefix moves to byte 3", "66 f3 ad", {0x66, 0xf3, 0, 0xf3}, 2, 3, 0xad},
      // Four recorded, the last one (66) seen again at the end: byte 3 (F0)
      // takes 66's place and 66 goes to byte 3.
      {"a full set swaps with the last", "66 2e 3e f0 66 ec", {0xf0, 0x2e, 0x3e, 0x66}, 5, 6, 0xec},
      {"last equal to byte 3 changes nothing", "66 2e 3e f0 f0 ec", {0x66, 0x2e, 0x3e, 0xf0}, 5, 6, 0xec},
      {"a repeat after four is still consumed", "66 2e 3e f0 2e ec", {0x66, 0xf0, 0x3e, 0x2e}, 5, 6, 0xec},
      {"no prefix", "ec", {0, 0, 0, 0}, 0, 1, 0xec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decoded_instruction_record r;
    ASSERT_EQ(decode(&r, hex(c.bytes), true), 0);
    EXPECT_EQ(r.prefixes.nbytes, c.nbytes);
    // All four places are compared, including those expected to be 0, so a prefix written to the
    // wrong place shows up as well as a missing one.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.prefixes.bytes[i], c.recorded[i]) << "byte " << i;
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.opcode.bytes[0], c.opcode);
  }
}

TEST_F(DecoderTest, SizePrefixesToggleOnceWhateverTheirRepeats) {
  // The defaults are operand size 4 in both modes and address size 8 in 64-bit mode or 4 outside
  // it. 66 turns the operand size into 2, and 67 halves the address size to 4 or 2. A second 66 or
  // 67 must not turn it back, and W gives 8 even when 66 is present.
  const decode_case cases[] = {
      {"66 66 IN eAX,imm8", true, "66 66 e5 10", 0, 4, 2, 8, -1, -1, -1, -1, 1, 0x10},
      {"66 IN eAX,imm8", false, "66 e5 10", 0, 3, 2, 4},
      {"REX.W IN eAX,imm8", true, "48 e5 10", 0, 3, 8},
      {"66 and REX.W: W wins", true, "66 48 e5 10", 0, 4, 8},
      {"67 in 64-bit mode", true, "67 ec", 0, 2, 4, 4},
      {"67 67 in 64-bit mode", true, "67 67 ec", 0, 3, 4, 4},
      {"67 in 32-bit mode", false, "67 ec", 0, 2, 4, 2},
      {"67 67 66 66 in 32-bit mode", false, "67 67 66 66 ec", 0, 5, 2, 2},
      {"48 is DEC outside 64-bit mode", false, "48 e5 10", 0, 1, 4},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(DecoderTest, FifteenBytesAtMost) {
  // The round brackets matter: (14, 0x66) makes fourteen copies of 66, while braces would make a
  // vector of the two values. With the 90 added, the buffers hold exactly 15 and 16 bytes.
  std::vector<uint8_t> fifteen(14, 0x66), sixteen(15, 0x66);
  fifteen.push_back(0x90);
  sixteen.push_back(0x90);
  decoded_instruction_record r;
  ASSERT_EQ(decode(&r, fifteen, true), 0);
  EXPECT_EQ(r.length, 15);
  EXPECT_EQ(r.prefixes.nbytes, 14);
  // A longer buffer is cut to 15 bytes, and the 90 after fifteen prefixes
  // is not reached.
  EXPECT_EQ(decode(&r, sixteen, true), insn_error_past_buffer);
  EXPECT_EQ(r.buffer_end - r.buffer_start, 15);
  // Six prefixes, REX.W, the opcode and eight immediate bytes make 6 + 1 + 1 + 8 = 16. The window
  // closes one byte before the end of the immediate, so the decode must fail although the buffer
  // holds the whole encoding.
  std::vector<uint8_t> long_mov = hex("66 66 66 66 66 66 48 b8 01 02 03 04 05 06 07 08");  // 16 bytes
  EXPECT_EQ(decode(&r, long_mov, true), insn_error_past_buffer);
}

// ---- forced-emulation prefixes ----------------------------------------------

TEST_F(DecoderTest, ForcedEmulationPrefixes) {
  struct {
    const char* name;
    const char* bytes;
    // A nonzero value shortens the length that is passed while the bytes stay in memory. The row
    // with 4 has the full tag in the vector, which shows that the decoder goes by the length and
    // not by what lies behind it.
    size_t buffer_length;  // 0: all of it
    // Either 0 or 5: two bytes of UD2 and three of tag. The 5 is part of the total length, so 5
    // bytes and "66 e5 71" give 8.
    int emulate;
    int length;
    int operand_bytes;
    uint8_t opcode;
  } cases[] = {
      {"xen, IN eAX,DX", "0f 0b 78 65 6e ed", 0, 5, 6, 4, 0xed},
      {"vqz, 66 IN eAX,imm8", "0f 0b 76 71 7a 66 e5 71", 0, 5, 8, 2, 0xe5},
      {"xen, REP INSB", "0f 0b 78 65 6e f3 6c", 0, 5, 7, 4, 0x6c},
      {"other tag: UD2", "0f 0b 78 65 6f ed", 0, 0, 2, 4, 0x0f},
      {"xe at the buffer's end: UD2", "0f 0b 78 65", 0, 0, 2, 4, 0x0f},
      {"xen cut by the buffer length: UD2", "0f 0b 78 65 6e ed", 4, 0, 2, 4, 0x0f},
      {"prefix before the tag: no emulation", "66 0f 0b 78 65 6e", 0, 0, 3, 2, 0x0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = hex(c.bytes);
    decoded_instruction_record r;
    ASSERT_EQ(decode_instruction(&r, b.data(), c.buffer_length ? c.buffer_length : b.size(), insn_mode_64bit), 0);
    EXPECT_EQ(r.emulate_prefix_size, c.emulate);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.operand_bytes, c.operand_bytes);
    EXPECT_EQ(r.opcode.bytes[0], c.opcode);
  }
  // The prefix alone, with nothing after it, runs past the buffer.
  decoded_instruction_record r;
  // Here the tag is complete and is consumed, so there is no falling back to a two-byte UD2 as in
  // the rows with a cut tag, and the missing opcode is an error.
  EXPECT_EQ(decode(&r, hex("0f 0b 78 65 6e"), true), insn_error_past_buffer);
}

// ---- REX2 ---------------------------------------------------------------------

TEST_F(DecoderTest, Rex2) {
  struct {
    const char* name;
    const char* bytes;
    int length;
    int modrm_bytes;
    // The sum of both immediates, because an 8-byte value is stored as two halves of four. For "d5
    // 08 b8" and eight bytes the length is 2 + 1 + 8 = 11.
    int immediate_bytes;
    int operand_bytes;
  } cases[] = {
      // Payload bit 7 (M0) reads the byte through the 0F map: MOVZX Gv,Eb.
      {"M0 set: 0F B6 with ModRM", "d5 80 b6 c0", 4, 1, 0, 4},
      {"M0 clear: MOV DH,imm8", "d5 00 b6 c0", 4, 0, 1, 4},
      {"W sets the operand size", "d5 08 b8 01 02 03 04 05 06 07 08", 11, 0, 8, 8},
      // JMPABS: REX2 A1 with an 8-byte absolute address.
      {"memory offset", "d5 00 a1 01 02 03 04 05 06 07 08", 11, 0, 8, 4},
      // No VEX after REX2: C4 is taken as the opcode, LES-like with ModRM.
      {"C4 after REX2 is no VEX", "d5 00 c4 c0", 4, 1, 0, 4},
      {"M0 and a 0F 3A escape byte: no further escape", "d5 80 3a 00", 3, 0, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decoded_instruction_record r;
    ASSERT_EQ(decode(&r, hex(c.bytes), true), 0);
    // The escape byte D5 and its payload count as one prefix of two bytes. The payload alone
    // decides how B6 C0 is read: with 80 the C0 is a ModRM byte, with 00 it is an immediate.
    EXPECT_EQ(r.rex_prefix.nbytes, 2);
    EXPECT_EQ(r.rex_prefix.bytes[0], 0xd5);
    EXPECT_EQ(r.vex_prefix.nbytes, 0);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.modrm.nbytes, c.modrm_bytes);
    EXPECT_EQ(r.immediate1.nbytes + r.immediate2.nbytes, c.immediate_bytes);
    EXPECT_EQ(r.operand_bytes, c.operand_bytes);
  }
  // Outside 64-bit mode D5 is AAD imm8.
  check({"AAD", false, "d5 0a", 0, 2, -1, -1, 0, -1, -1, -1, 1, 0x0a});
  decoded_instruction_record r;
  // D5 in 64-bit mode promises a payload byte, so D5 as the last byte runs past the buffer.
  EXPECT_EQ(decode(&r, hex("d5"), true), insn_error_past_buffer);
}

// ---- VEX and EVEX -------------------------------------------------------------

TEST_F(DecoderTest, VexAndEvexPrefixes) {
  struct {
    const char* name;
    bool long_mode;
    const char* bytes;
    int vex_bytes;
    // In the longer forms this is the third prefix byte as it stands. The two-byte VEX has no such
    // byte, so the decoder fills the place from the payload with the top bit cleared: f8 becomes
    // 78 and fd becomes 7d. That bit is W in the three-byte form, and left set it would turn the
    // operand size into 8.
    uint8_t third_byte;
    int length;
    // W = 1 gives 8 in 64-bit mode only; the same bytes outside it keep 4.
    int operand_bytes;
  } cases[] = {
      {"VEX2 VADDPS", true, "c5 f8 58 c0", 2, 0x78, 4, 4},
      {"VEX2 third byte has W = 0", true, "c5 fd 58 c0", 2, 0x7d, 4, 4},
      {"VEX3 VADDPD with W = 1", true, "c4 e1 fd 58 c0", 3, 0xfd, 5, 8},
      {"VEX3 W = 1 outside 64-bit mode", false, "c4 e1 fd 58 c0", 3, 0xfd, 5, 4},
      {"EVEX VADDPD with W = 1", true, "62 f1 fd 48 58 c0", 4, 0xfd, 6, 8},
      {"EVEX W = 1 outside 64-bit mode", false, "62 f1 fd 48 58 c0", 4, 0xfd, 6, 4},
      {"VZEROUPPER: no ModRM", true, "c5 f8 77", 2, 0x78, 3, 4},
      {"VEX map 3 with imm8", true, "c4 e3 79 0f c1 05", 3, 0x79, 6, 4},
      {"EVEX map 5 (FP16) VADDPH", true, "62 f5 7c 48 58 c0", 4, 0x7c, 6, 4},
      {"VEX map 7 URDMSR with imm32", true, "c4 e7 7b f8 c0 01 02 03 04", 3, 0x7b, 9, 4},
      // APX forms: 66 as EVEX pp and W = 0 make the operand 16 bits, so Iz
      // takes 2 bytes.
      {"EVEX map 4 ADD Ev,Iz with pp = 66", true, "62 f4 7d 08 81 c0 34 12", 4, 0x7d, 8, 2},
      {"EVEX map 4 ADD Ev,Iz without it", true, "62 f4 7c 08 81 c0 01 02 03 04", 4, 0x7c, 10, 4},
      {"EVEX map 4 W = 1 keeps 64 bits", true, "62 f4 fd 08 81 c0 01 02 03 04", 4, 0xfd, 10, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decoded_instruction_record r;
    ASSERT_EQ(decode(&r, hex(c.bytes), c.long_mode), 0);
    EXPECT_EQ(r.vex_prefix.nbytes, c.vex_bytes);
    EXPECT_EQ(r.vex_prefix.bytes[2], c.third_byte);
    // The map is named inside the prefix, so no 0F, 0F 38 or 0F 3A bytes are stored. An
    // instruction of VEX map 3 has one opcode byte here, while its form without VEX has three.
    EXPECT_EQ(r.opcode.nbytes, 1);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.operand_bytes, c.operand_bytes);
  }
}

TEST_F(DecoderTest, LesLdsAndBoundOutside64BitMode) {
  const decode_case cases[] = {
      // ModRM below C0: the bytes are the instruction, not a prefix.
      {"LES with disp32", false, "c4 05 11 22 33 44", 0, 6, -1, -1, 1, 0, 4, 0x44332211},
      {"LDS with disp8", false, "c5 46 80", 0, 3, -1, -1, 1, 0, 1, 0xffffff80},
      {"BOUND with SIB", false, "62 04 24", 0, 3, -1, -1, 1, 1, 0},
      {"LES with 16-bit addressing", false, "67 c4 06 11 22", 0, 5, -1, 2, 1, 0, 2, 0x2211},
      // Top bits set: VEX and EVEX, also outside 64-bit mode.
      {"VEX3 with C4 C1", false, "c4 e1 78 58 c0", 0, 5, -1, -1, 1},
      {"EVEX with 62 F1", false, "62 f1 7c 48 58 c0", 0, 6, -1, -1, 1},
      // In 64-bit mode C4 is always VEX, whatever follows.
      {"C4 01 in 64-bit mode is VEX", true, "c4 01 78 58 c0", 0, 5, -1, -1, 1},
  };
  for (const auto& c : cases) check(c);
  decoded_instruction_record r;
  // The table above checks sizes only. This decode makes sure that the C4 of an LES ends up as the
  // opcode and leaves no trace in the VEX field.
  ASSERT_EQ(decode(&r, hex("c4 05 11 22 33 44"), false), 0);
  EXPECT_EQ(r.vex_prefix.nbytes, 0);
  EXPECT_EQ(r.opcode.bytes[0], 0xc4);
  // C4 as the last byte: the byte after it cannot be looked at.
  EXPECT_EQ(decode(&r, hex("c4"), false), insn_error_past_buffer);
}

// ---- ModRM, SIB and displacement ------------------------------------------------

TEST_F(DecoderTest, ModrmSibAndDisplacementForms) {
  // The last columns are ModRM bytes, SIB bytes, displacement bytes and displacement value. "8b 44
  // 25 f0" is one byte each of opcode, ModRM, SIB and displacement, so the length is 4 and F0 is
  // widened to fffffff0. An error in any of these sizes also shifts the total length.
  const decode_case cases[] = {
      // 32- and 64-bit addressing (MOV Gv,Ev).
      {"[reg]", true, "8b 00", 0, 2, -1, -1, 1, 0, 0},
      {"[rip+disp32]", true, "8b 05 78 56 34 12", 0, 6, -1, -1, 1, 0, 4, 0x12345678},
      {"[disp32] outside 64-bit mode", false, "8b 05 78 56 34 12", 0, 6, -1, -1, 1, 0, 4},
      {"SIB", true, "8b 04 24", 0, 3, -1, -1, 1, 1, 0},
      {"SIB with base 5 and mod 0: disp32", true, "8b 04 25 78 56 34 12", 0, 7, -1, -1, 1, 1, 4},
      {"SIB with base 5 and mod 1: disp8 only", true, "8b 44 25 f0", 0, 4, -1, -1, 1, 1, 1, 0xfffffff0},
      {"SIB with base 5 and mod 2", true, "8b 84 25 01 00 00 80", 0, 7, -1, -1, 1, 1, 4, 0x80000001},
      {"disp8, sign-extended", true, "8b 45 80", 0, 3, -1, -1, 1, 0, 1, 0xffffff80},
      {"SIB and disp8", true, "8b 44 24 7f", 0, 4, -1, -1, 1, 1, 1, 0x7f},
      {"disp32", true, "8b 85 00 00 00 80", 0, 6, -1, -1, 1, 0, 4, 0x80000000},
      {"SIB and disp32", true, "8b 84 24 01 02 03 04", 0, 7, -1, -1, 1, 1, 4},
      {"register", true, "8b c0", 0, 2, -1, -1, 1, 0, 0},
      {"register with r/m 4: no SIB", true, "8b c4", 0, 2, -1, -1, 1, 0, 0},
      {"register with r/m 5: no displacement", true, "8b c5", 0, 2, -1, -1, 1, 0, 0},
      // 16-bit addressing: no SIB, disp16 for mod 0 r/m 6 and mod 2.
      {"16-bit [bx+si]", false, "67 8b 00", 0, 3, -1, 2, 1, 0, 0},
      {"16-bit [disp16]", false, "67 8b 06 34 12", 0, 5, -1, 2, 1, 0, 2, 0x1234},
      {"16-bit r/m 4 has no SIB", false, "67 8b 04", 0, 3, -1, 2, 1, 0, 0},
      {"16-bit r/m 5 with mod 0 has no displacement", false, "67 8b 05", 0, 3, -1, 2, 1, 0, 0},
      {"16-bit disp8", false, "67 8b 40 ff", 0, 4, -1, 2, 1, 0, 1, 0xffffffff},
      {"16-bit disp16, sign-extended", false, "67 8b 80 00 80", 0, 5, -1, 2, 1, 0, 2, 0xffff8000},
      // 67 in 64-bit mode gives 32-bit addressing, which keeps SIB.
      {"67 SIB in 64-bit mode", true, "67 8b 04 24", 0, 4, -1, 4, 1, 1, 0},
      // 0F 38 and 0F 3A: three opcode bytes before the ModRM.
      {"0F 38 PSHUFB", true, "66 0f 38 00 04 24", 0, 6, -1, -1, 1, 1, 0},
      {"0F 3A PALIGNR", true, "66 0f 3a 0f 45 10 07", 0, 7, -1, -1, 1, 0, 1, 0x10, 1, 7},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(DecoderTest, RipRelative) {
  struct {
    const char* bytes;
    bool long_mode;
    int expected;
  } cases[] = {
      {"8b 05 78 56 34 12", true, 1},
      {"8b 05 78 56 34 12", false, 0},
      {"67 8b 05 78 56 34 12", true, 1},   // eip-relative
      {"8b 04 25 78 56 34 12", true, 0},   // SIB with no base: absolute
      {"8b 45 00", true, 0},               // mod 1
      {"8b c5", true, 0},                  // register
      {"ec", true, 0},                     // no ModRM
      {"c4 e1 78 58 05 00 00 00 00", true, 1},
      {"8b", true, 0},                     // the ModRM stage fails
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<uint8_t> b = hex(c.bytes);
    decoded_instruction_record r;
    // Only the set-up is done here, so the query must run the earlier stages by itself. When they
    // fail, as for a lone 8B, it answers 0 and not an error code, so a 0 does not tell that the
    // instruction was valid.
    decoder_init(&r, b.data(), b.size(), c.long_mode);
    EXPECT_EQ(modrm_is_rip_relative(&r), c.expected);
  }
}

// ---- immediates ------------------------------------------------------------------

TEST_F(DecoderTest, ImmediateKinds) {
  // Values are little-endian, with the low half of an 8-byte value in immediate1 and the high half
  // in immediate2. Some rows expect operand size 8 without REX.W: RET, Jb, Jz and PUSH Iz take 64
  // bits by default in 64-bit mode. There 66 shortens nothing, so "66 e8" still takes four bytes
  // and the length is 6.
  const decode_case cases[] = {
      {"Ib sign-extended", true, "04 80", 0, 2, -1, -1, 0, -1, -1, -1, 1, 0xffffff80},
      {"Iz with 32-bit operand", true, "05 01 02 03 04", 0, 5, -1, -1, 0, -1, -1, -1, 4, 0x04030201},
      {"Iz with 66", true, "66 05 01 80", 0, 4, -1, -1, 0, -1, -1, -1, 2, 0xffff8001},
      {"Iz with REX.W stays 4 bytes", true, "48 05 01 02 03 04", 0, 6, 8, -1, 0, -1, -1, -1, 4},
      {"Iv MOV with 66", true, "66 b8 34 12", 0, 4, 2, -1, -1, -1, -1, -1, 2, 0x1234},
      {"Iv MOV with REX.W: two halves", true, "48 b8 01 02 03 04 05 06 07 08", 0, 10, 8, -1, -1, -1, -1, -1, 4,
       0x04030201, 4, 0x08070605},
      {"Iv MOV outside 64-bit mode", false, "b8 01 02 03 04", 0, 5, 4, -1, -1, -1, -1, -1, 4},
      {"Iw RET", true, "c2 10 00", 0, 3, 8, -1, -1, -1, -1, -1, 2, 0x10},
      {"ENTER: Iw and a second Ib", true, "c8 00 01 ff", 0, 4, -1, -1, -1, -1, -1, -1, 2, 0x100, 1, 0xffffffff},
      // The selector is not sign-extended.
      {"far CALL: offset and selector", false, "9a 01 02 03 04 08 80", 0, 7, -1, -1, -1, -1, -1, -1, 4, 0x04030201, 2,
       0x8008},
      {"far JMP with 66", false, "66 ea 00 80 10 00", 0, 6, 2, -1, -1, -1, -1, -1, 2, 0xffff8000, 2, 0x10},
      {"far JMP in 64-bit mode (operand 4)", true, "ea 01 02 03 04 08 00", 0, 7},
      {"memory offset, 64-bit", true, "a0 01 02 03 04 05 06 07 08", 0, 9, -1, 8, -1, -1, -1, -1, 4, 0x04030201, 4,
       0x08070605},
      {"memory offset with 67 in 64-bit mode", true, "67 a0 01 02 03 04", 0, 6, -1, 4, -1, -1, -1, -1, 4},
      {"memory offset outside 64-bit mode", false, "a1 01 02 03 04", 0, 5, -1, 4, -1, -1, -1, -1, 4},
      {"memory offset with 67 outside 64-bit mode", false, "67 a3 00 80", 0, 4, -1, 2, -1, -1, -1, -1, 2, 0xffff8000},
      {"group member with Ib: TEST Eb,Ib", true, "f6 c0 11", 0, 3, -1, -1, 1, -1, -1, -1, 1, 0x11},
      {"TEST alias /1", true, "f6 c8 11", 0, 3},
      {"group member without: NOT Eb", true, "f6 d0", 0, 2, -1, -1, 1, -1, -1, -1, 0},
      {"group member with Iz: TEST Ev,Iz", true, "f7 c0 01 02 03 04", 0, 6},
      {"TEST Ev,Iz with 66", true, "66 f7 c0 01 02", 0, 5},
      {"MOV Ev,Iz with REX.W", true, "48 c7 c0 01 02 03 04", 0, 7, 8},
      {"XBEGIN rel32", true, "c7 f8 01 02 03 04", 0, 6},
      {"XABORT imm8", true, "c6 f8 01", 0, 3},
      {"group 1 Ib from the opcode", true, "83 c0 01", 0, 3},
      {"0F BA group Ib", true, "0f ba e0 05", 0, 4},
      {"IMUL Gv,Ev,Iz", true, "69 c0 01 02 03 04", 0, 6},
      {"Jb", true, "70 fe", 0, 2, 8},
      {"Jz in 64-bit mode with 66 stays 4 bytes", true, "66 e8 01 02 03 04", 0, 6, 8},
      {"Jz outside 64-bit mode with 66", false, "66 e8 01 02", 0, 4, 2},
      {"PUSH Iz in 64-bit mode with 66 stays 4 bytes", true, "66 68 01 02 03 04", 0, 6, 8},
      {"3DNow! suffix as Ib", true, "0f 0f c1 b4", 0, 4},
  };
  // Rows that give little more than a length still test the immediate, since a wrong size changes
  // the total: TEST Ev,Iz is 6 bytes long and 5 with 66, one prefix more and two immediate bytes
  // fewer.
  for (const auto& c : cases) check(c);
}

TEST_F(DecoderTest, ImmediateSizeFailures) {
  // A far pointer with a 64-bit operand size.
  decoded_instruction_record r;
  // Eight bytes follow the opcode, enough for a 4-byte offset and a 2-byte selector. The error
  // therefore comes from the operand size of 8 that W sets, not from a lack of bytes.
  EXPECT_EQ(decode(&r, hex("48 ea 01 02 03 04 05 06 07 08"), true), insn_error_past_buffer);
  EXPECT_EQ(decode(&r, hex("48 9a 01 02 03 04 05 06 07 08"), true), insn_error_past_buffer);

  // Sizes no prefix can produce, set by a caller that runs the stages itself.
  struct {
    const char* name;
    const char* bytes;
    uint8_t operand_bytes;
    uint8_t address_bytes;
  } cases[] = {
      {"memory offset with address size 3", "a0 01 02 03 04 05 06 07 08", 4, 3},
      {"Iz with operand size 1", "05 01 02 03 04", 1, 8},
      {"Iv with operand size 16", "b8 01 02 03 04", 16, 8},
      {"far pointer with operand size 3", "ea 01 02 03 04 05 06", 3, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = hex(c.bytes);
    decoder_init(&r, b.data(), b.size(), 1);
    // This call also runs the stages before it and stops just short of the immediates. The sizes
    // are overwritten after it because those stages work them out from the prefixes and the
    // opcode.
    ASSERT_EQ(decode_displacement(&r), 0);
    r.operand_bytes = c.operand_bytes;
    r.address_bytes = c.address_bytes;
    // A size that fits no form is reported with the same code as a short buffer, so a caller
    // cannot tell the two apart by the return value.
    EXPECT_EQ(decode_immediates(&r), insn_error_past_buffer);
    // The immediate must not be marked as decoded after a failure, or a later call would take it
    // for a finished result.
    EXPECT_EQ(r.immediate1.got, 0);
  }
}

// ---- what the #VC handler decodes ---------------------------------------------------

TEST_F(DecoderTest, PortAndTimerInstructions) {
  struct {
    const char* bytes;
    int length;
    uint8_t opcode0;
    uint8_t opcode1;
    int opcode_bytes;
    // This is not the width of the port access. The byte forms EC, EE, E4, E6, 6C and 6E report 4
    // just like the wider ones, so a handler has to tell byte access from the opcode.
    int operand_bytes;
    int address_bytes;
    // Kept as an int so that -1 lies outside the range of a port byte.
    int port;  // -1: through DX
  } cases[] = {
      {"ec", 1, 0xec, 0, 1, 4, 8, -1},
      {"ed", 1, 0xed, 0, 1, 4, 8, -1},
      {"66 ed", 2, 0xed, 0, 1, 2, 8, -1},
      {"ee", 1, 0xee, 0, 1, 4, 8, -1},
      {"66 ef", 2, 0xef, 0, 1, 2, 8, -1},
      {"e4 71", 2, 0xe4, 0, 1, 4, 8, 0x71},
      {"66 e5 80", 3, 0xe5, 0, 1, 2, 8, 0x80},
      {"e6 f0", 2, 0xe6, 0, 1, 4, 8, 0xf0},
      {"e7 70", 2, 0xe7, 0, 1, 4, 8, 0x70},
      {"6c", 1, 0x6c, 0, 1, 4, 8, -1},
      {"f3 6d", 2, 0x6d, 0, 1, 4, 8, -1},
      {"f3 66 6d", 3, 0x6d, 0, 1, 2, 8, -1},
      {"67 f3 6e", 3, 0x6e, 0, 1, 4, 4, -1},
      {"f2 6f", 2, 0x6f, 0, 1, 4, 8, -1},
      {"0f a2", 2, 0x0f, 0xa2, 2, 4, 8, -1},
      {"0f 31", 2, 0x0f, 0x31, 2, 4, 8, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    decoded_instruction_record r;
    ASSERT_EQ(decode(&r, hex(c.bytes), true), 0);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.opcode.nbytes, c.opcode_bytes);
    EXPECT_EQ(r.opcode.bytes[0], c.opcode0);
    EXPECT_EQ(r.opcode.bytes[1], c.opcode1);
    EXPECT_EQ(r.operand_bytes, c.operand_bytes);
    EXPECT_EQ(r.address_bytes, c.address_bytes);
    // No instruction in this table takes a ModRM byte, CPUID and RDTSC included, so their length
    // is just the two opcode bytes.
    EXPECT_EQ(r.modrm.nbytes, 0);
    // The raw byte is compared, not the value field, because an Ib is sign-extended there. Port 80
    // would read as ffffff80 in value, while bytes[0] stays 80.
    if (c.port >= 0) EXPECT_EQ(r.immediate1.bytes[0], c.port);
  }
  decoded_instruction_record r;
  ASSERT_EQ(decode(&r, hex("0f 01 f9"), true), 0);  // RDTSCP
  EXPECT_EQ(r.length, 3);
  // RDTSCP shares its opcode 0F 01 with other instructions; the ModRM byte F9 is what identifies
  // it, so it has to be kept in the record.
  EXPECT_EQ(r.modrm.bytes[0], 0xf9);
  // The #VC handler runs decode_prefixes again after the whole decode and
  // reads bytes 0-3; nothing may change.
  ASSERT_EQ(decode(&r, hex("66 2e f3 6d"), true), 0);
  decoded_instruction_record before = r;
  EXPECT_EQ(decode_prefixes(&r), 0);
  EXPECT_EQ(memcmp(&before, &r, sizeof(r)), 0);
  // F3 is the third distinct prefix here, so it stands in byte 2 and again in byte 3, where the
  // last prefix is found.
  EXPECT_EQ(r.prefixes.bytes[3], 0xf3);
}

// ---- prefix columns ------------------------------------------------------------------

TEST_F(DecoderTest, LastPrefixPicksTheColumn) {
  struct {
    const char* name;
    const char* bytes;
    // The length shows which column was used. POPCNT has a ModRM byte, so "f3 0f b8 c0" gives 4.
    // In "f3 66 0f b8 c0" the last prefix selects a column with no entry: two prefixes and two
    // opcode bytes also give 4, and C0 is left over.
    int length;
    bool vex_allowed;
  } cases[] = {
      {"F3 0F B8: POPCNT", "f3 0f b8 c0", 4, false},
      {"66 F3 0F B8: still POPCNT", "66 f3 0f b8 c0", 5, false},
      // 66 last: column 1, which has no 0F B8: attribute 0, no ModRM.
      {"F3 66 0F B8: column 1", "f3 66 0f b8 c0", 4, false},
      {"0F B8 alone: nothing", "0f b8 c0", 2, false},
      {"CS last: column 0", "f3 2e 0f b8 c0", 4, false},
      // Group 15 (0F AE) by column: /2 is LDMXCSR (VEX too) in column 0,
      // WRFSBASE in column 2.
      {"0F AE /2 column 0", "0f ae 10", 3, true},
      {"66 F3 0F AE /2 column 2", "66 f3 0f ae d0", 5, false},
      {"F3 66 0F AE /2 column 1", "f3 66 0f ae 10", 5, false},
      // Columns 1-3 of 0F 78 hold only EVEX forms, so no lookup goes there:
      // F2 0F 78 is VMREAD's ModRM without INSERTQ's two immediates.
      {"F2 0F 78: column 0", "f2 0f 78 c0 11 22", 4, true},
      {"66 0F 10 MOVUPD", "66 0f 10 c0", 4, true},
      {"F2 0F 10 MOVSD", "f2 0f 10 c0", 4, true},
      {"F2 0F 28: no such column", "f2 0f 28 c0", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decoded_instruction_record r;
    // An empty entry in a legacy map is not an error: the decode succeeds with attribute 0 and
    // without a ModRM byte. Under VEX an empty entry is refused, as the next test shows.
    ASSERT_EQ(decode(&r, hex(c.bytes), true), 0);
    EXPECT_EQ(r.length, c.length);
    // The bare name is the flag bit from insn_attr, while c.vex_allowed is the expectation in the
    // row.
    EXPECT_EQ((r.attribute & vex_allowed) != 0, c.vex_allowed);
  }
}

// ---- invalid encodings ------------------------------------------------------------------

TEST_F(DecoderTest, InvalidEncodingsGiveMinus22AndAttributeZero) {
  struct {
    const char* name;
    bool long_mode;
    const char* bytes;
    // Tells where the refusal must happen. With 0 the opcode's own entry rules the encoding out.
    // With 1 the opcode refers to a group and the verdict has to wait for the ModRM byte, so the
    // opcode is already marked as decoded by then.
    int stage;  // 0 opcode, 1 ModRM
  } cases[] = {
      {"EVEX-only opcode under VEX (VMOVDQU8)", true, "c4 e1 7b 6f c0", 0},
      {"VEX opcode with no VEX form (SYSCALL)", true, "c5 f8 05", 0},
      {"VEX with a map that has no table", true, "c4 e8 78 00 c0", 0},
      {"VEX map 0", true, "c4 e0 78 00 c0", 0},
      {"EVEX map 4 under VEX3", true, "c4 e4 78 01 c0", 0},
      {"VEX group member without a VEX form (PSRLW pp 0)", true, "c5 f8 71 d0 05", 1},
      {"VEX group 0F 00", true, "c5 f8 00 c0", 1},
      {"EVEX map 4 group member with no APX form (CALL)", true, "62 f4 7c 08 ff d0", 1},
      {"VEX-only opcode without VEX (ANDN)", true, "0f 38 f2 c0", 0},
      {"VEX-only group without VEX (BLSR)", true, "0f 38 f3 c8", 0},
      {"EVEX-only column without EVEX (F2 0F 6F)", true, "f2 0f 6f c0", 0},
      {"EVEX-only opcode under VEX outside 64-bit mode", false, "c4 e1 7b 6f c0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector has a name because stages are run again on a copy of the record further down, and
    // the record's pointers must still be valid then.
    std::vector<uint8_t> b = hex(c.bytes);
    decoded_instruction_record r;
    EXPECT_EQ(decode(&r, b, c.long_mode), insn_error_invalid);
    EXPECT_EQ(r.attribute, 0u);
    EXPECT_EQ(r.length, 0);
    EXPECT_EQ(r.opcode.got, c.stage > 0 ? 1 : 0);
    EXPECT_EQ(r.modrm.got, 0);
    // Asking again gives the same verdict; nothing is read on from where
    // the failed attempt stopped.
    decoded_instruction_record again = r;
    EXPECT_EQ(decode_length(&again), insn_error_invalid);
    EXPECT_EQ(decode_modrm(&again), insn_error_invalid);
    EXPECT_EQ(again.attribute, 0u);
  }
  // The same bytes with the right prefix decode.
  decoded_instruction_record r;
  EXPECT_EQ(decode(&r, hex("62 f1 7f 08 6f c0"), true), 0);
  EXPECT_EQ(decode(&r, hex("c4 e2 78 f2 c0"), true), 0);
  EXPECT_EQ(decode(&r, hex("c4 e2 78 f3 c8"), true), 0);
  // F8 was refused above and F9 is accepted: the low two bits are pp, and 1 selects the column in
  // which PSRLW has a VEX form.
  EXPECT_EQ(decode(&r, hex("c5 f9 71 d0 05"), true), 0);
  // Bits 3 to 5 of the ModRM byte pick the group member: F0 gives 6, which has a form in map 4,
  // while the D0 refused above gives 2, which has none.
  EXPECT_EQ(decode(&r, hex("62 f4 7c 08 ff f0"), true), 0);  // PUSH2
}

// ---- buffers that end early ---------------------------------------------------------------

// Instructions of every shape; each is decoded from every shorter buffer.
const char* const shapes[] = {
    "ec", "66 e5 10", "f3 66 6d", "0f 0b 78 65 6e ed", "48 b8 01 02 03 04 05 06 07 08", "a0 01 02 03 04 05 06 07 08",
    "8b 84 24 01 02 03 04", "c7 84 24 01 02 03 04 05 06 07 08", "66 0f 3a 0f 45 10 07", "c8 00 01 ff",
    "c4 e1 fd 58 84 24 01 02 03 04", "62 f1 fd 48 58 84 24 01 02 03 04", "d5 80 b6 84 24 01 02 03 04",
    "c5 f8 77", "ea 01 02 03 04 08 00", "f6 c0 11", "0f 38 00 c0", "67 8b 80 00 80",
};

TEST_F(DecoderTest, EveryShorterBufferRunsPast) {
  for (const char* shape : shapes) {
    // A shape that does not decode at full length in a mode is skipped there. Without this count,
    // a shape that fails in both modes would drop out of the test unnoticed.
    int modes_checked = 0;
    for (bool long_mode : {true, false}) {
      std::vector<uint8_t> b = hex(shape);
      decoded_instruction_record full;
      // REX and REX2 shapes are other instructions outside 64-bit mode.
      if (decode(&full, b, long_mode) != 0 || full.length != b.size()) continue;
      ++modes_checked;
      // Starts at 0, so the empty buffer is covered too.
      for (size_t n = 0; n < b.size(); ++n) {
        SCOPED_TRACE(std::string(shape) + " cut to " + std::to_string(n) + (long_mode ? " (64-bit)" : " (32-bit)"));
        decoded_instruction_record r;
        int cut = decode_instruction(&r, b.data(), n, long_mode ? insn_mode_64bit : insn_mode_32bit);
        // A cut emulation prefix is no prefix; the UD2 before it still
        // decodes. Everything else must run past.
        if (full.emulate_prefix_size && n >= 2 && n < 5) {
          EXPECT_EQ(cut, 0);
          EXPECT_EQ(r.length, 2);
          continue;
        }
        EXPECT_EQ(cut, insn_error_past_buffer);
        // A failed decode leaves the length at 0, so a caller cannot step forward by a partial
        // count.
        EXPECT_EQ(r.length, 0);
      }
    }
    EXPECT_GT(modes_checked, 0) << shape;
  }
}

// The decoder reads nothing at or past buffer_end: each cut buffer ends right
// at a page that cannot be read, and a buffer longer than 15 bytes has its
// 16th byte there.
TEST_F(DecoderTest, ReadsNothingPastTheBuffer) {
  // Page protection works on whole pages, so the size is asked for at run time and the mapping is
  // two pages long: the first holds the data, the second is made unreadable.
  long page = sysconf(_SC_PAGESIZE);
  auto* area = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  uint8_t* guard = area + page;
  for (bool long_mode : {true, false}) {
    for (const char* shape : shapes) {
      std::vector<uint8_t> b = hex(shape);
      for (size_t n = 0; n <= b.size(); ++n) {
        // The copy is placed so that its last byte touches the guard page. For n = 0 the buffer
        // pointer is the guard page itself, so even a look at the first byte would fault.
        memcpy(guard - n, b.data(), n);
        decoded_instruction_record r;
        // The result does not matter here. A read too far ends the whole test program with a fault
        // instead of a failed expectation.
        decode_instruction(&r, guard - n, n, long_mode ? insn_mode_64bit : insn_mode_32bit);
      }
    }
    std::vector<uint8_t> prefixes(15, 0x66);
    memcpy(guard - 15, prefixes.data(), 15);
    decoded_instruction_record r;
    // The call claims 40 bytes although only 15 can be read. It returns without a fault only if
    // the decoder cuts its window to 15 before it reads.
    EXPECT_EQ(decode_instruction(&r, guard - 15, 40, long_mode ? insn_mode_64bit : insn_mode_32bit),
              insn_error_past_buffer);
  }
  munmap(area, 2 * page);
}

// ---- stages in any order ---------------------------------------------------------------

TEST_F(DecoderTest, StagesInAnyOrderGiveTheSameRecord) {
  int (*const stages[])(decoded_instruction_record*) = {decode_prefixes, decode_opcode, decode_modrm, decode_sib,
                                                        decode_displacement, decode_immediates, decode_length};
  // The numbers are positions in stages. Starting with 5 or 6 forces a stage to run the ones it
  // depends on. {2, 2, 6, 6, 0, 4, 1} repeats two stages and leaves out 3 and 5, which
  // decode_length has to make up for.
  const int orders[][7] = {{6, 0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0, 6}, {2, 2, 6, 6, 0, 4, 1}, {3, 0, 5, 1, 6, 2, 4}};
  for (bool long_mode : {true, false}) {
    for (const char* shape : shapes) {
      std::vector<uint8_t> b = hex(shape);
      decoded_instruction_record whole;
      // The plain decode sets the standard, whatever its verdict, because some shapes are other
      // instructions outside 64-bit mode.
      int ret = decode(&whole, b, long_mode);
      for (const auto& order : orders) {
        SCOPED_TRACE(shape);
        decoded_instruction_record r;
        decoder_init(&r, b.data(), b.size(), long_mode);
        for (int s : order) stages[s](&r);
        EXPECT_EQ(decode_length(&r), ret);
        // Both records are built over the same vector, so their pointers agree as well and the
        // whole records can be compared.
        if (ret == 0) EXPECT_EQ(memcmp(&whole, &r, sizeof(r)), 0);
      }
    }
  }
}

TEST_F(DecoderTest, FailedStagesFailTheSameWayAgain) {
  for (bool long_mode : {true, false}) {
    for (const char* shape : shapes) {
      std::vector<uint8_t> b = hex(shape);
      for (size_t n = 0; n < b.size(); ++n) {
        SCOPED_TRACE(std::string(shape) + " cut to " + std::to_string(n));
        decoded_instruction_record r;
        decoder_init(&r, b.data(), n, long_mode);
        int first = decode_length(&r);
        // Some cuts still decode, such as a UD2 whose tag is incomplete, and have no failure to
        // repeat.
        if (first == 0) continue;
        decoded_instruction_record after = r;
        EXPECT_EQ(decode_length(&r), first);
        // The prefix stage is called on both records, so that at the comparison below they differ
        // in one thing only: r has been asked for its length once more.
        EXPECT_EQ(decode_prefixes(&r), decode_prefixes(&after));
        EXPECT_EQ(memcmp(&after, &r, sizeof(r)), 0);
        EXPECT_LE(r.next_byte, r.buffer_end);
      }
    }
  }
}

TEST_F(DecoderTest, ModesOneAndTwoAre64Bit) {
  std::vector<uint8_t> b = hex("48 e5 10");
  // 1 and 2 are the 64-bit modes. The other values, 64 and -1 among them, are not refused but
  // decode as 32-bit code, so passing the number of bits by mistake gives a wrong length and no
  // error.
  for (int mode : {1, 2, 0, 3, -1, 64}) {
    decoded_instruction_record r;
    ASSERT_EQ(decode_instruction(&r, b.data(), b.size(), mode), 0);
    bool long_mode = mode == 1 || mode == 2;
    // The stored flag is 0 or 1, not the mode passed in: mode 2 also gives 1.
    EXPECT_EQ(r.long_mode, long_mode ? 1 : 0) << mode;
    EXPECT_EQ(r.length, long_mode ? 3 : 1) << mode;
  }
}

// ---- tables and index arrays -----------------------------------------------------------------

TEST(DecoderTables, BeforeTheIndexArraysAreFilled) {
  // As ghcb_boot_page_init finds them: filled by nothing yet. Refilled at
  // the end, which must give the same pointers again.
  fill_decoder_table_index();
  // decltype gives the copy the same array type, so sizeof covers the whole table and not just a
  // pointer.
  decltype(escape_table_index) escape;
  memcpy(escape, escape_table_index, sizeof(escape));
  // From here until the refill the cleared arrays are in force for the whole program. The other
  // tests that look things up through them fill them first, so an early exit from this one does
  // not spoil them.
  memset(escape_table_index, 0, sizeof(escape_table_index));
  memset(vex_map_table_index, 0, sizeof(vex_map_table_index));
  memset(group_table_index, 0, sizeof(group_table_index));

  struct {
    // With no table an opcode has attribute 0, so "0f 10 c0" ends after two bytes and still
    // succeeds. Under VEX the missing permission bit makes it invalid. One-byte opcodes such as EC
    // do not go through these arrays and decode as usual.
    const char* bytes;
    int ret;
    int length;
  } cases[] = {
      {"0f a2", 0, 2},
      {"66 0f 38 00 c0", 0, 3},   // 38 read as the second opcode byte; no third
      {"0f 10 c0", 0, 2},         // no ModRM
      {"f6 c0 11", 0, 2},         // group with no table: just the ModRM
      {"80 c0 11", 0, 3},         // the immediate of the referring opcode stays
      {"c5 f8 58 c0", insn_error_invalid, 0},
      {"ec", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    decoded_instruction_record r;
    EXPECT_EQ(decode(&r, hex(c.bytes), true), c.ret);
    if (c.ret == 0) EXPECT_EQ(r.length, c.length);
  }
  decoded_instruction_record r;
  ASSERT_EQ(decode(&r, hex("0f 10 c0"), true), 0);
  EXPECT_EQ(r.attribute, 0u);
  fill_decoder_table_index();
  // Compares addresses, not table contents: the refill must point at the same tables as before.
  EXPECT_EQ(memcmp(escape, escape_table_index, sizeof(escape)), 0);
  ASSERT_EQ(decode(&r, hex("0f 10 c0"), true), 0);
  EXPECT_EQ(r.length, 3);
}

TEST(DecoderTables, IndexArraysHoldExactlyTheirSlots) {
  fill_decoder_table_index();
  for (int e = 0; e < 4; ++e)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(escape_table_index[e][c] != nullptr, e >= 1) << e << "," << c;
  for (int m = 0; m < 32; ++m)
    for (int c = 0; c < 4; ++c) {
      // Maps 1 to 6 have all four columns and map 7 lacks column 1; the other map numbers must
      // stay null, which lookups rely on to refuse them.
      bool expected = (m >= 1 && m <= 6) || (m == 7 && c != 1);
      EXPECT_EQ(vex_map_table_index[m][c] != nullptr, expected) << m << "," << c;
      // The first three maps serve both legacy and VEX opcodes through the same tables, so a
      // change to an entry affects both ways of reaching it.
      if (m >= 1 && m <= 3) EXPECT_EQ(vex_map_table_index[m][c], escape_table_index[m][c]) << m << "," << c;
    }
  // [4..9][0]; [10][0,3]; [11][0,2]; [13][0]; [14][0]; [15][0,2]; [16..18][0,1];
  // [21][0..3]; [24][0..2]; [25][0,1]; [26][0,1]; [27][0].
  const std::vector<std::pair<int, int>> groups = {
      {4, 0},  {5, 0},  {6, 0},  {7, 0},  {8, 0},  {9, 0},  {10, 0}, {10, 3}, {11, 0}, {11, 2}, {13, 0},
      {14, 0}, {15, 0}, {15, 2}, {16, 0}, {16, 1}, {17, 0}, {17, 1}, {18, 0}, {18, 1}, {21, 0}, {21, 1},
      {21, 2}, {21, 3}, {24, 0}, {24, 1}, {24, 2}, {25, 0}, {25, 1}, {26, 0}, {26, 1}, {27, 0}};
  int count = 0;
  for (int g = 0; g < 32; ++g)
    for (int c = 0; c < 4; ++c) {
      bool expected = false;
      for (auto [eg, ec] : groups) expected |= eg == g && ec == c;
      EXPECT_EQ(group_table_index[g][c] != nullptr, expected) << g << "," << c;
      count += group_table_index[g][c] != nullptr;
    }
  EXPECT_EQ(count, 32);
  // 27 distinct opcode tables.
  std::vector<const opcode_attr*> distinct;
  for (auto& row : vex_map_table_index)
    for (const opcode_attr* t : row)
      if (t && std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
  // Six full maps and three columns of map 7 make 6 * 4 + 3 = 27 slots, so 27 distinct pointers
  // mean that no two slots share a table.
  EXPECT_EQ(distinct.size(), 27u);
}

TEST(DecoderTables, GroupIdsOfTheMap) {
  fill_decoder_table_index();
  struct {
    int map;  // 0 one-byte, 1 0F, 2 0F 38, 4 EVEX map 4
    uint8_t opcode;
    uint32_t group;
  } cases[] = {
      {0, 0x80, 1}, {0, 0x81, 1}, {0, 0x82, 1}, {0, 0x83, 1}, {0, 0x8f, 2}, {0, 0xc0, 3}, {0, 0xc1, 3},
      {0, 0xd0, 3}, {0, 0xd1, 3}, {0, 0xd2, 3}, {0, 0xd3, 3}, {0, 0xc6, 4}, {0, 0xc7, 5}, {0, 0xf6, 6},
      {0, 0xf7, 7}, {0, 0xfe, 8}, {0, 0xff, 9}, {1, 0x00, 10}, {1, 0x01, 11}, {1, 0x0d, 12}, {1, 0x18, 13},
      {1, 0x1c, 14}, {1, 0x1e, 15}, {1, 0x71, 16}, {1, 0x72, 17}, {1, 0x73, 18}, {1, 0xa6, 19}, {1, 0xa7, 20},
      {1, 0xae, 21}, {1, 0xb9, 22}, {1, 0xba, 23}, {1, 0xc7, 24}, {2, 0xc6, 25}, {2, 0xc7, 26}, {2, 0xf3, 27},
      {4, 0x80, 1}, {4, 0x81, 1}, {4, 0x83, 1}, {4, 0xc0, 3}, {4, 0xd3, 3}, {4, 0xf6, 6}, {4, 0xf7, 7},
      {4, 0xfe, 8}, {4, 0xff, 9},
  };
  for (const auto& c : cases) {
    // Each kind of map has its own way in. For the escape maps the test builds the attribute word
    // of the escape byte itself, by shifting the map number into the escape id field.
    opcode_attr a = c.map == 0 ? attr_primary(c.opcode)
                    : c.map == 4 ? attr_vex(c.opcode, 4, 0)
                                 : attr_escape(c.opcode, 0, static_cast<opcode_attr>(c.map) << escape_id_shift);
    // The cast to int is needed because a uint8_t would be printed as a character.
    EXPECT_EQ(attr_group_id(a), c.group) << "map " << c.map << " opcode " << std::hex << int(c.opcode);
    // The group member is picked by the ModRM byte, so an entry with a group id but without this
    // flag could not be resolved.
    EXPECT_TRUE(a & has_modrm);
  }
}

// Every table, every entry: only defined bits, ModRM with every group id,
// evex_scalable only in map 4, no_rex2 exactly where the map says.
TEST(DecoderTables, AttributeWordsKeepTheirRules) {
  fill_decoder_table_index();
  auto check_word = [](opcode_attr a, const std::string& where, bool map4) {
    // The mask covers bits 26 to 31 and bit 24 but leaves out bit 25. Of the bits it covers, only
    // evex_scalable may be set, and the check on map4 below limits that one further.
    EXPECT_EQ(a & 0xfd000000u & ~evex_scalable, 0u) << where;
    EXPECT_EQ(a & (1u << 24), 0u) << where;
    if (attr_group_id(a)) EXPECT_TRUE(a & has_modrm) << where;
    if (!map4) EXPECT_FALSE(a & evex_scalable) << where;
  };
  // The counter is an int because a uint8_t could not reach 256 and the loop would not end.
  for (int op = 0; op < 256; ++op) {
    opcode_attr a = attr_primary(static_cast<uint8_t>(op));
    check_word(a, "primary " + std::to_string(op), false);
    bool no_rex2_expected = (op >= 0x70 && op <= 0x7f) || (op >= 0xa0 && op <= 0xaf) || (op >= 0xe0 && op <= 0xef);
    EXPECT_EQ((a & no_rex2) != 0, no_rex2_expected) << "primary " << op;
  }
  for (int m = 1; m < 8; ++m)
    for (int c = 0; c < 4; ++c) {
      const opcode_attr* t = vex_map_table_index[m][c];
      if (!t) continue;
      for (int op = 0; op < 256; ++op) {
        std::string where = "map " + std::to_string(m) + " column " + std::to_string(c) + " opcode " + std::to_string(op);
        check_word(t[op], where, m == 4);
        // Columns 1 to 3 of map 1 fall into neither branch, so the REX2 flag is not tested for
        // them.
        if (m == 1 && c == 0) {
          bool no_rex2_expected = (op >= 0x30 && op <= 0x35) || op == 0x37 || (op >= 0x80 && op <= 0x8f);
          EXPECT_EQ((t[op] & no_rex2) != 0, no_rex2_expected) << where;
        } else if (m != 1) {
          EXPECT_FALSE(t[op] & no_rex2) << where;
        }
      }
    }
  for (int g = 0; g < 32; ++g)
    for (int c = 0; c < 4; ++c)
      if (const opcode_attr* t = group_table_index[g][c])
        for (int r = 0; r < 8; ++r) {
          std::string where = "group " + std::to_string(g) + " column " + std::to_string(c) + " /" + std::to_string(r);
          check_word(t[r], where, false);
          // A member must not refer to another group, so one group lookup is enough to reach the
          // final attributes.
          EXPECT_EQ(attr_group_id(t[r]), 0u) << where;
        }
}

TEST(DecoderTables, PrefixIdsAndColumns) {
  const struct {
    uint8_t byte;
    uint32_t id;
  } prefixes[] = {{0x66, 1}, {0xf3, 2}, {0xf2, 3}, {0xf0, 4}, {0x2e, 5}, {0x3e, 6}, {0x26, 7}, {0x64, 8},
                  {0x65, 9}, {0x36, 10}, {0x67, 11}, {0xc5, 13}, {0xc4, 14}, {0x62, 15}, {0xd5, 16}};
  for (int b = 0; b < 256; ++b) {
    // The sixteen REX bytes 40 to 4F share one id. A byte that is neither in that range nor in the
    // list must have id 0, or it would be taken for a prefix.
    uint32_t expected = (b & 0xf0) == 0x40 ? 12 : 0;
    for (const auto& p : prefixes)
      if (p.byte == b) expected = p.id;
    EXPECT_EQ(attr_prefix_id(attr_primary(static_cast<uint8_t>(b))), expected) << std::hex << b;
    // Only 66, F3 and F2 choose a column, and for these three it equals the prefix id. Other
    // prefixes, such as 2E with id 5, map to column 0.
    uint32_t column = b == 0x66 ? 1 : b == 0xf3 ? 2 : b == 0xf2 ? 3 : 0;
    EXPECT_EQ(attr_prefix_column(static_cast<uint8_t>(b)), column) << std::hex << b;
  }
}

TEST(DecoderTables, LookupsWithMissingTablesAndOutOfRangeArguments) {
  fill_decoder_table_index();
  // Map or pp out of range.
  EXPECT_EQ(attr_vex(0x58, 32, 0), 0u);
  // 32 and 4 are the first values past the ends of the index array, so they must be turned away
  // before it is read.
  EXPECT_EQ(attr_vex(0x58, 1, 4), 0u);
  // The same opcode with arguments in range has an entry, which shows that the zeros above come
  // from the range checks.
  EXPECT_NE(attr_vex(0x58, 1, 0), 0u);
  // VEX map 7 has no column 1; its column 0 exists but is empty.
  EXPECT_EQ(attr_vex(0xf8, 7, 1), 0u);
  EXPECT_EQ(attr_vex(0xf8, 7, 0), 0u);
  EXPECT_NE(attr_vex(0xf8, 7, 3), 0u);
  // A group entry keeps column 0 under any pp.
  EXPECT_EQ(attr_vex(0x71, 1, 1), attr_vex(0x71, 1, 0));
  // An escape entry without prefix variants ignores the column.
  opcode_attr esc1 = 1u << escape_id_shift;
  EXPECT_EQ(attr_escape(0x05, 2, esc1), attr_escape(0x05, 0, esc1));
  // With them, a missing column table gives 0, a missing group column table
  // gives the common part only.
  const opcode_attr* saved = escape_table_index[1][2];
  escape_table_index[1][2] = nullptr;
  EXPECT_EQ(attr_escape(0xb8, 2, esc1), 0u);
  escape_table_index[1][2] = saved;
  EXPECT_NE(attr_escape(0xb8, 2, esc1), 0u);
  // A hand-made opcode entry: group 16, a ModRM byte and immediate kind 1. The lookup drops the
  // group id and joins the rest with the member's own bits, so common is what remains when no
  // member is found.
  opcode_attr group16 = (16u << group_id_shift) | has_modrm | (1u << immediate_kind_shift);
  opcode_attr common = has_modrm | (1u << immediate_kind_shift);
  // D0 is 11 010 000 in binary, so the middle three bits give member 2. Column 1 holds an entry
  // for it that adds vex_allowed to the common part.
  EXPECT_EQ(attr_group(0xd0, 1, group16), common | vex_allowed);  // /2 column 1: PSRLW
  const opcode_attr* saved_group = group_table_index[16][1];
  group_table_index[16][1] = nullptr;
  EXPECT_EQ(attr_group(0xd0, 1, group16), common);
  group_table_index[16][1] = saved_group;
  EXPECT_EQ(attr_group(0xd0, 9, group16), common);  // column out of range
  // A group with no table gives the common part.
  opcode_attr group1 = (1u << group_id_shift) | has_modrm | (1u << immediate_kind_shift);
  // F8 selects member 7, but group 1 has no table in the index array. The opcode's own ModRM and
  // immediate flags still come through, so the instruction keeps its right length.
  EXPECT_EQ(attr_group(0xf8, 0, group1), common);
}

}  // namespace
