// libFuzzer target for the instruction decoder, built with clang under ASan
// and UBSan (BOOTIMAGE_FUZZ). Input: one control byte, then the instruction
// buffer, which lives in a heap block of exactly its size with everything
// from byte 15 on poisoned, so any read past the decoder's window is caught.
// Each input is decoded in both modes and must keep the decoder's promises;
// a broken promise traps.
#include <sanitizer/asan_interface.h>

#include <cstdlib>
#include <cstring>

#include "coco/insn_decoder.h"

namespace {

#define REQUIRE(condition) \
  do {                     \
    if (!(condition)) __builtin_trap(); \
  } while (0)

using stage = int (*)(decoded_instruction_record*);
const stage stages[] = {decode_prefixes, decode_opcode, decode_modrm, decode_sib, decode_displacement, decode_immediates,
                        decode_length};
const int orders[8][7] = {{6, 6, 6, 6, 6, 6, 6}, {0, 1, 2, 3, 4, 5, 6}, {5, 4, 3, 2, 1, 0, 6}, {3, 0, 5, 1, 6, 2, 4},
                          {2, 2, 6, 0, 0, 4, 1}, {4, 6, 3, 5, 0, 2, 1}, {1, 5, 0, 6, 3, 4, 2}, {6, 0, 1, 2, 3, 4, 5}};

int total_bytes(const decoded_instruction_record& r) {
  return r.emulate_prefix_size + r.prefixes.nbytes + r.rex_prefix.nbytes + r.vex_prefix.nbytes + r.opcode.nbytes +
         r.modrm.nbytes + r.sib.nbytes + r.displacement.nbytes + r.immediate1.nbytes + r.immediate2.nbytes;
}

void check_mode(const uint8_t* buffer, size_t size, bool long_mode, int order) {
  int mode = long_mode ? insn_mode_64bit : insn_mode_32bit;
  decoded_instruction_record r;
  int ret = decode_instruction(&r, buffer, static_cast<uint32_t>(size), mode);
  REQUIRE(ret == 0 || ret == insn_error_invalid || ret == insn_error_past_buffer);
  REQUIRE(r.buffer_end - r.buffer_start == static_cast<long>(size < 15 ? size : 15));
  REQUIRE(r.next_byte >= r.buffer_start && r.next_byte <= r.buffer_end);
  REQUIRE(r.prefixes.nbytes <= 15 && r.opcode.nbytes <= 3);
  if (ret == insn_error_invalid) REQUIRE(r.attribute == 0);

  // Any order of the stages gives the same record, and asking again changes
  // nothing, after success and after failure alike.
  decoded_instruction_record s;
  decoder_init(&s, buffer, static_cast<uint32_t>(size), long_mode);
  for (int k : orders[order]) stages[k](&s);
  REQUIRE(decode_length(&s) == ret);
  if (ret == 0) REQUIRE(memcmp(&r, &s, sizeof(r)) == 0);
  decoded_instruction_record again = s;
  for (stage st : stages) st(&again);
  REQUIRE(memcmp(&again, &s, sizeof(s)) == 0);

  if (ret != 0) return;
  REQUIRE(r.length >= 1 && r.length <= 15 && r.length <= size);
  REQUIRE(r.length == total_bytes(r));
  REQUIRE(r.opcode.got && r.modrm.got && r.sib.got && r.displacement.got && r.immediate1.got);
  REQUIRE(r.operand_bytes == 2 || r.operand_bytes == 4 || r.operand_bytes == 8);
  REQUIRE(r.address_bytes == (long_mode ? 8 : 4) || r.address_bytes == (long_mode ? 4 : 2));

  // The instruction alone decodes the same; one byte less runs past.
  decoded_instruction_record cut;
  REQUIRE(decode_instruction(&cut, buffer, r.length, mode) == 0);
  REQUIRE(cut.length == r.length && cut.attribute == r.attribute && cut.operand_bytes == r.operand_bytes);
  REQUIRE(decode_instruction(&cut, buffer, r.length - 1, mode) == insn_error_past_buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool tables = (fill_decoder_table_index(), true);
  (void)tables;
  if (size < 1) return 0;
  int order = (data[0] >> 1) & 7;
  size_t n = size - 1;
  uint8_t* buffer = static_cast<uint8_t*>(malloc(n ? n : 1));
  memcpy(buffer, data + 1, n);
  if (n > 15) ASAN_POISON_MEMORY_REGION(buffer + 15, n - 15);
  check_mode(buffer, n, (data[0] & 1) != 0, order);
  check_mode(buffer, n, (data[0] & 1) == 0, order);
  if (n > 15) ASAN_UNPOISON_MEMORY_REGION(buffer + 15, n - 15);
  free(buffer);
  return 0;
}
