/*
 * Decodes one x86 instruction into its fields and length, in the order prefixes, opcode, ModRM,
 * SIB, displacement, immediates. Each stage first calls the one before it, so a caller can ask for
 * any of them directly, and got flags keep finished stages from running twice. Attributes looked
 * up in the opcode maps tell the later stages what to read. fill_decoder_table_index has to run
 * before that, because the lookups go through index arrays that start out null.
 */
#include "coco/insn_decoder.h"

#include "coco/insn_attr_tables.h"

// A stage whose got flag is clear starts again where the stages before it
// ended, so asking again after a failure gives the same failure rather than
// reading on from wherever the failed attempt stopped.

extern "C" {

const opcode_attr* escape_table_index[4][4];
const opcode_attr* vex_map_table_index[32][4];
const opcode_attr* group_table_index[32][4];

// Slots that no entry names stay null, which the lookups take as an undefined opcode or, for a
// group, as nothing to add. Running it again stores the same pointers.
void fill_decoder_table_index() {
  for (const attr_table_slot& s : escape_table_slots)
    escape_table_index[s.row][s.column] = opcode_attr_tables[s.table];
  for (const attr_table_slot& s : vex_map_table_slots)
    vex_map_table_index[s.row][s.column] = opcode_attr_tables[s.table];
  for (const attr_table_slot& s : group_table_slots)
    group_table_index[s.row][s.column] = group_attr_tables[s.table];
}

}  // extern "C"

namespace {

using namespace insn_attr;

constexpr uint8_t evex_byte = 0x62;
constexpr uint8_t vex2_byte = 0xc5;

// The forced-emulation prefixes: UD2 and a three-letter tag.
constexpr uint8_t emulate_prefixes[2][5] = {{0x0f, 0x0b, 'x', 'e', 'n'}, {0x0f, 0x0b, 'v', 'q', 'z'}};
constexpr int emulate_prefix_length = 5;

long bytes_left(const decoded_instruction_record* r) { return r->buffer_end - r->next_byte; }

// Little-endian n bytes (1, 2 or 4) at next_byte into field, consumed.
int read_field(decoded_instruction_record* r, instruction_field* field, int n, bool sign_extend) {
  // Checked before anything changes, so a failed read leaves both the field and next_byte as they
  // were. Setting got is left to the caller.
  if (bytes_left(r) < n) return insn_error_past_buffer;
  uint32_t v = 0;
  // Bytes 78 56 34 12 give 0x12345678.
  for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(r->next_byte[i]) << (8 * i);
  // A single byte fe becomes 0xfffffffe, while nbytes stays 1 so that positions and length still
  // add up.
  if (sign_extend && n == 1) v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v)));
  if (sign_extend && n == 2) v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
  field->value = v;
  field->nbytes = static_cast<uint8_t>(n);
  r->next_byte += n;
  return 0;
}

void clear_field(instruction_field* f) {
  f->value = 0;
  f->got = 0;
  f->nbytes = 0;
}

// Built from recorded sizes, not from next_byte, which is what lets a later stage start over. It
// is valid only once the prefix stage has finished.
const uint8_t* opcode_start(const decoded_instruction_record* r) {
  return r->buffer_start + r->emulate_prefix_size + r->prefixes.nbytes + r->rex_prefix.nbytes + r->vex_prefix.nbytes;
}

bool has_vex(const decoded_instruction_record* r) { return r->vex_prefix.value != 0; }

// pp sits in the low two bits of the last payload byte of C5 and of byte 2 in the longer forms. It
// stands for a legacy prefix: 0 none, 1 66, 2 F3, 3 F2.
uint32_t vex_pp(const decoded_instruction_record* r) {
  return (r->vex_prefix.bytes[0] == vex2_byte ? r->vex_prefix.bytes[1] : r->vex_prefix.bytes[2]) & 3;
}

// C5 has no map field and implies map 1, the 0F map. The mask for EVEX keeps three bits, the one
// for three-byte VEX five.
uint32_t vex_map(const decoded_instruction_record* r) {
  switch (r->vex_prefix.bytes[0]) {
    case vex2_byte:
      return 1;
    case evex_byte:
      return r->vex_prefix.bytes[1] & 0x07;
    default:
      return r->vex_prefix.bytes[1] & 0x1f;
  }
}

// Relies on place_last_prefix having put the last legacy prefix in byte 3.
uint32_t legacy_column(const decoded_instruction_record* r) { return attr_prefix_column(r->prefixes.bytes[3]); }

bool matches_emulate_prefix(const decoded_instruction_record* r, const uint8_t (&tag)[5]) {
  for (int i = 0; i < emulate_prefix_length; ++i)
    if (bytes_left(r) <= i || r->next_byte[i] != tag[i]) return false;
  return true;
}

// Works only while the ids from prefix_operand_size to prefix_address_size stay one unbroken run
// of legacy prefixes.
bool is_legacy_prefix(uint32_t id) { return id >= prefix_operand_size && id <= prefix_address_size; }

void scan_legacy_prefixes(decoded_instruction_record* r, uint8_t* last) {
  instruction_field& p = r->prefixes;
  int recorded = 0;
  while (bytes_left(r) > 0) {
    uint8_t b = *r->next_byte;
    if (!is_legacy_prefix(attr_prefix_id(attr_primary(b)))) break;
    bool seen = false;
    // A repeated prefix must not be recorded or applied again: a second 66 would flip the operand
    // size back.
    for (int i = 0; i < recorded; ++i) seen |= p.bytes[i] == b;
    if (!seen) {
      // A fifth distinct prefix stays unread and is taken as the opcode.
      if (recorded == 4) break;
      p.bytes[recorded++] = b;
      // In 64-bit mode 8 ^ 12 is 4; otherwise 4 ^ 6 is 2.
      if (b == 0x67) r->address_bytes ^= r->long_mode ? 12 : 6;
      if (b == 0x66) r->operand_bytes ^= 6;
    }
    // Repeats count here although they are not recorded: 66 66 90 gives nbytes 2 and one recorded
    // byte. opcode_start needs the full count.
    ++p.nbytes;
    ++r->next_byte;
    *last = b;
  }
}

// Byte 3 ends up holding the last prefix; when it already held another
// one, that one takes the last prefix's recorded place.
void place_last_prefix(instruction_field* p, uint8_t last) {
  // last is 0 when no prefix was read. With 66, f0, f2, f3 recorded and a second 66 at the end,
  // byte 0 becomes f3 and byte 3 becomes 66, so none is lost.
  if (last == 0 || last == p->bytes[3]) return;
  uint8_t old = p->bytes[3];
  if (old != 0)
    for (uint8_t& b : p->bytes)
      if (b == last) b = old;
  p->bytes[3] = last;
}

// REX, REX2, VEX and EVEX; 0 also when none is there.
int read_encoding_prefixes(decoded_instruction_record* r) {
  if (bytes_left(r) < 1) return insn_error_past_buffer;
  uint8_t b = r->next_byte[0];
  uint32_t id = attr_prefix_id(attr_primary(b));
  if (r->long_mode && id == prefix_rex) {
    r->rex_prefix.bytes[0] = b;
    r->rex_prefix.nbytes = 1;
    ++r->next_byte;
    // W wins over a 66 prefix, because this runs after the prefix scan has already set the size to
    // 2.
    if (b & 0x08) r->operand_bytes = 8;
  } else if (r->long_mode && id == prefix_rex2) {
    if (bytes_left(r) < 2) return insn_error_past_buffer;
    r->rex_prefix.bytes[0] = b;
    r->rex_prefix.bytes[1] = r->next_byte[1];
    r->rex_prefix.nbytes = 2;
    r->next_byte += 2;
    if (r->rex_prefix.bytes[1] & 0x08) r->operand_bytes = 8;
    return 0;  // nothing of VEX follows a REX2
  }

  // A REX may have been the last byte in the buffer, so the room is checked again before the next
  // byte is read.
  if (bytes_left(r) < 1) return insn_error_past_buffer;
  b = r->next_byte[0];
  id = attr_prefix_id(attr_primary(b));
  if (id != prefix_vex2 && id != prefix_vex3 && id != prefix_evex) return 0;
  if (bytes_left(r) < 2) return insn_error_past_buffer;
  uint8_t b2 = r->next_byte[1];
  // Outside 64-bit mode these bytes are LES, LDS or BOUND unless the next
  // byte could not be their ModRM with a memory operand.
  if (!r->long_mode && (b2 & 0xc0) != 0xc0) return 0;

  instruction_field& v = r->vex_prefix;
  int n = id == prefix_evex ? 4 : id == prefix_vex3 ? 3 : 2;
  if (bytes_left(r) < n) return insn_error_past_buffer;
  v.bytes[0] = b;
  v.bytes[1] = b2;
  if (n == 2) {
    // The two-byte form has no W bit; its top bit means something else. Clearing bit 7 here lets
    // later code test W in byte 2 for every form. nbytes stays 2, so the made-up byte does not
    // count towards the length.
    v.bytes[2] = b2 & 0x7f;
  } else {
    v.bytes[2] = r->next_byte[2];
    if (n == 4) v.bytes[3] = r->next_byte[3];
    if (r->long_mode && (v.bytes[2] & 0x80)) r->operand_bytes = 8;
  }
  v.nbytes = static_cast<uint8_t>(n);
  r->next_byte += n;
  return 0;
}

}  // namespace

extern "C" {

opcode_attr attr_primary(uint8_t byte) { return primary_attr_table[byte]; }

// Only the operand-size and repeat prefixes select a column. Without a prefix the byte is 0, an
// ordinary opcode in the primary map, which gives column 0.
uint32_t attr_prefix_column(uint8_t byte) {
  uint32_t id = attr_prefix_id(attr_primary(byte));
  return id <= prefix_repne ? id : 0;
}

// Column 0 is looked up first, and its entry holds under any prefix unless it is marked as having
// variants. Then the prefix's own table decides, and a missing table means the opcode is undefined
// there.
opcode_attr attr_escape(uint8_t opcode, uint32_t column, opcode_attr escape_attr) {
  uint32_t e = attr_escape_id(escape_attr);
  const opcode_attr* t = escape_table_index[e][0];
  if (!t) return 0;
  opcode_attr a = t[opcode];
  if (!(a & has_prefix_variants) || column == 0) return a;
  t = column <= 3 ? escape_table_index[e][column] : nullptr;
  return t ? t[opcode] : 0;
}

opcode_attr attr_group(uint8_t modrm, uint32_t column, opcode_attr group_attr) {
  uint32_t g = attr_group_id(group_attr);
  // The opcode's own attributes apply to every member of the group, so they are merged with the
  // member's. The group id is dropped because it has served its purpose.
  opcode_attr common = group_attr & ~group_id_mask;
  const opcode_attr* t = group_table_index[g][0];
  if (!t) return common;
  uint32_t reg = (modrm >> 3) & 7;
  opcode_attr a = t[reg];
  if (!(a & has_prefix_variants) || column == 0) return common | a;
  t = column <= 3 ? group_table_index[g][column] : nullptr;
  return t ? common | t[reg] : common;
}

// With a nonzero pp there is no fallback to column 0, unlike attr_escape: the table for that pp
// alone decides. A result of 0 makes decode_opcode reject the instruction.
opcode_attr attr_vex(uint8_t opcode, uint32_t map, uint32_t pp) {
  if (map > 31 || pp > 3) return 0;
  const opcode_attr* t = vex_map_table_index[map][0];
  if (!t) return 0;
  opcode_attr a = t[opcode];
  // Group entries keep column 0; the group lookup refines them.
  if (attr_group_id(a) || pp == 0) return a;
  t = vex_map_table_index[map][pp];
  return t ? t[opcode] : 0;
}

void decoder_init(decoded_instruction_record* r, const uint8_t* buffer, uint32_t buffer_length, int long_mode) {
  // Padding too, so that records of the same decode compare equal bytewise.
  __builtin_memset(r, 0, sizeof(*r));
  r->buffer_start = r->next_byte = buffer;
  // The end is capped at the longest instruction, so an overlong one fails with
  // insn_error_past_buffer even when the caller's buffer goes on.
  r->buffer_end = buffer + (buffer_length < insn_max_length ? buffer_length : insn_max_length);
  r->long_mode = long_mode ? 1 : 0;
  r->operand_bytes = 4;
  r->address_bytes = r->long_mode ? 8 : 4;
}

int decode_instruction(decoded_instruction_record* r, const uint8_t* buffer, uint32_t buffer_length, int mode) {
  // Every mode other than these two decodes as non-64-bit code.
  decoder_init(r, buffer, buffer_length, mode == insn_mode_64bit || mode == insn_mode_native);
  int ret = decode_length(r);
  if (ret) return ret;
  bool complete = r->opcode.got && r->modrm.got && r->sib.got && r->displacement.got && r->immediate1.got;
  return complete ? 0 : insn_error_invalid;
}

int decode_prefixes(decoded_instruction_record* r) {
  if (r->prefixes.got) return 0;
  clear_field(&r->prefixes);
  clear_field(&r->rex_prefix);
  clear_field(&r->vex_prefix);
  r->emulate_prefix_size = 0;
  // The scan flips these sizes with XOR, so a retry must begin from the defaults; otherwise a 66
  // would turn the 2 left by a failed attempt back into 4.
  r->operand_bytes = 4;
  r->address_bytes = r->long_mode ? 8 : 4;
  r->next_byte = r->buffer_start;

  for (const auto& tag : emulate_prefixes) {
    if (matches_emulate_prefix(r, tag)) {
      r->emulate_prefix_size = emulate_prefix_length;
      r->next_byte += emulate_prefix_length;
      break;
    }
  }

  uint8_t last = 0;
  scan_legacy_prefixes(r, &last);
  place_last_prefix(&r->prefixes, last);

  int ret = read_encoding_prefixes(r);
  if (ret) return ret;
  // The three flags are set together and only after everything was read, so a failure leaves the
  // whole stage to be redone.
  r->rex_prefix.got = 1;
  r->vex_prefix.got = 1;
  r->prefixes.got = 1;
  return 0;
}

int decode_opcode(decoded_instruction_record* r) {
  if (r->opcode.got) return 0;
  // Running out of bytes is the only way the prefix stage fails, so this code loses no detail.
  if (decode_prefixes(r)) return insn_error_past_buffer;
  clear_field(&r->opcode);
  r->next_byte = opcode_start(r);

  instruction_field& op = r->opcode;
  int ret = read_field(r, &op, 1, false);
  if (ret) return ret;

  if (has_vex(r)) {
    uint32_t pp = vex_pp(r);
    r->attribute = attr_vex(op.bytes[0], vex_map(r), pp);
    bool w = r->vex_prefix.bytes[2] & 0x80;
    // pp 1 stands for the 66 prefix, which selects 16-bit operands here. With W set the prefix
    // stage has already chosen 8 in 64-bit mode, and that stays.
    if ((r->attribute & evex_scalable) && !w && pp == 1) r->operand_bytes = 2;
    bool evex = r->vex_prefix.bytes[0] == evex_byte;
    // A group opcode passes without vex_allowed, because that depends on the reg field of a ModRM
    // byte not yet read; decode_modrm makes the check.
    if (((r->attribute & evex_required) && !evex) ||
        (!(r->attribute & vex_allowed) && !attr_group_id(r->attribute))) {
      r->attribute = 0;
      return insn_error_invalid;
    }
    op.got = 1;  // VEX/EVEX opcodes are one byte
    return 0;
  }

  if (r->rex_prefix.nbytes == 2) {
    // REX2.M0 stands for the 0F escape; no escape bytes are read.
    if (r->rex_prefix.bytes[1] & 0x80)
      r->attribute = attr_escape(op.bytes[0], legacy_column(r), 1u << escape_id_shift);
    else
      r->attribute = attr_primary(op.bytes[0]);
    op.got = 1;
    return 0;
  }

  r->attribute = attr_primary(op.bytes[0]);
  // The maps chain at most two escapes (0F, then 38 or 3A).
  while (attr_escape_id(r->attribute) && op.nbytes < 3) {
    if (bytes_left(r) < 1) return insn_error_past_buffer;
    uint8_t b = *r->next_byte++;
    // For 0f 38 00, the entry for 0f is an escape, so 38 is read and looked up in the 0F map; that
    // is an escape too, so 00 is read and nbytes reaches 3.
    op.bytes[op.nbytes++] = b;
    r->attribute = attr_escape(b, legacy_column(r), r->attribute);
  }
  // These opcodes exist only under VEX or EVEX, and this path is reached only without either.
  if (r->attribute & (vex_required | evex_required)) {
    r->attribute = 0;
    return insn_error_invalid;
  }
  op.got = 1;
  return 0;
}

int decode_modrm(decoded_instruction_record* r) {
  if (r->modrm.got) return 0;
  // A ModRM byte read without the stage completing marks an invalid group
  // member found before; the attribute is gone, so the verdict stands.
  if (r->modrm.nbytes) return insn_error_invalid;
  int ret = decode_opcode(r);
  if (ret) return ret;
  r->next_byte = opcode_start(r) + r->opcode.nbytes;

  if (r->attribute & has_modrm) {
    ret = read_field(r, &r->modrm, 1, false);
    if (ret) return ret;
    if (attr_group_id(r->attribute)) {
      // Under VEX the pp field takes the place of the legacy prefix in choosing the column.
      uint32_t column = has_vex(r) ? vex_pp(r) : legacy_column(r);
      r->attribute = attr_group(r->modrm.bytes[0], column, r->attribute);
      if (has_vex(r) && !(r->attribute & vex_allowed)) {
        r->attribute = 0;
        return insn_error_invalid;
      }
    }
  }
  // Comes after the group lookup because a member may bring the flag itself. It overrides the 2
  // that a 66 prefix chose.
  if (r->long_mode && (r->attribute & force_64bit_operand)) r->operand_bytes = 8;
  // Set even when the opcode has no ModRM; nbytes 0 is what tells the later stages that there is
  // none.
  r->modrm.got = 1;
  return 0;
}

int decode_sib(decoded_instruction_record* r) {
  if (r->sib.got) return 0;
  int ret = decode_modrm(r);
  if (ret) return ret;
  clear_field(&r->sib);
  r->next_byte = opcode_start(r) + r->opcode.nbytes + r->modrm.nbytes;
  uint8_t m = r->modrm.bytes[0];
  // rm 4 announces a SIB byte only for a memory operand with 32- or 64-bit addressing: ModRM 44
  // (mod 1, rm 4) has one, c4 (mod 3) does not.
  if (r->modrm.nbytes && r->address_bytes != 2 && (m >> 6) != 3 && (m & 7) == 4) {
    ret = read_field(r, &r->sib, 1, false);
    if (ret) return ret;
  }
  r->sib.got = 1;
  return 0;
}

int decode_displacement(decoded_instruction_record* r) {
  if (r->displacement.got) return 0;
  int ret = decode_sib(r);
  if (ret) return ret;
  clear_field(&r->displacement);
  r->next_byte = opcode_start(r) + r->opcode.nbytes + r->modrm.nbytes + r->sib.nbytes;
  if (r->modrm.nbytes) {
    uint32_t mod = r->modrm.bytes[0] >> 6;
    uint32_t rm = r->modrm.bytes[0] & 7;
    // Without a SIB byte the base is 0, so it cannot match the special value 5 below.
    uint32_t base = r->sib.nbytes ? (r->sib.bytes[0] & 7) : 0;
    // mod 3 and mod 1 are settled before the address size matters, so base 5 makes a difference
    // only with mod 0. ModRM 04 with SIB 25 has mod 0 and base 5 and takes 4 bytes; ModRM 44 with
    // the same SIB takes 1. With 16-bit addressing, mod 0 and rm 6 takes 2.
    int n = 0;
    if (mod == 3)
      n = 0;
    else if (mod == 1)
      n = 1;
    else if (r->address_bytes == 2)
      n = ((mod == 0 && rm == 6) || mod == 2) ? 2 : 0;
    else
      n = ((mod == 0 && rm == 5) || mod == 2 || base == 5) ? 4 : 0;
    if (n) {
      ret = read_field(r, &r->displacement, n, true);
      if (ret) return ret;
    }
  }
  r->displacement.got = 1;
  return 0;
}

namespace {

// An immediate sized by the operand size: Iz never takes 8 bytes, Iv takes
// them as two 4-byte halves.
int read_sized_immediate(decoded_instruction_record* r, bool eight_as_two_halves) {
  switch (r->operand_bytes) {
    case 2:
      return read_field(r, &r->immediate1, 2, true);
    case 4:
      return read_field(r, &r->immediate1, 4, false);
    case 8:
      // 48 05, ADD to RAX, has an 8-byte operand but carries only a 4-byte immediate.
      if (!eight_as_two_halves) return read_field(r, &r->immediate1, 4, false);
      if (int ret = read_field(r, &r->immediate1, 4, false)) return ret;
      // 48 b8, MOV to RAX, carries all 8 bytes: the low half goes to immediate1, the high half
      // here.
      return read_field(r, &r->immediate2, 4, false);
    default:
      return insn_error_past_buffer;
  }
}

// The offset is a full address stored in the instruction, so its width follows the address size,
// not the operand size. In 64-bit mode it takes 8 bytes, or 4 after a 67 prefix.
int read_memory_offset(decoded_instruction_record* r) {
  switch (r->address_bytes) {
    case 2:
      return read_field(r, &r->immediate1, 2, true);
    case 4:
      return read_field(r, &r->immediate1, 4, false);
    case 8:
      if (int ret = read_field(r, &r->immediate1, 4, false)) return ret;
      return read_field(r, &r->immediate2, 4, false);
    default:
      return insn_error_past_buffer;
  }
}

int read_immediate_kind(decoded_instruction_record* r, uint32_t kind) {
  switch (kind) {
    case immediate_byte:
      return read_field(r, &r->immediate1, 1, true);
    case immediate_word:
      return read_field(r, &r->immediate1, 2, true);
    case immediate_dword:
      return read_field(r, &r->immediate1, 4, false);
    case immediate_qword:
      if (int ret = read_field(r, &r->immediate1, 4, false)) return ret;
      return read_field(r, &r->immediate2, 4, false);
    case immediate_far_pointer:
      // A far pointer is an offset of 2 or 4 bytes followed by a 2-byte selector; an 8-byte
      // operand size has no such form.
      if (r->operand_bytes != 2 && r->operand_bytes != 4) return insn_error_past_buffer;
      if (int ret = read_field(r, &r->immediate1, r->operand_bytes, r->operand_bytes == 2)) return ret;
      r->immediate2.got = 1;
      return read_field(r, &r->immediate2, 2, false);
    case immediate_word_or_dword:
      return read_sized_immediate(r, false);
    case immediate_word_dword_or_qword:
      r->immediate2.got = 1;
      return read_sized_immediate(r, true);
    default:
      // No immediate is a success: nothing is read, and the caller still marks its stage as done.
      return 0;
  }
}

}  // namespace

int decode_immediates(decoded_instruction_record* r) {
  if (r->immediate1.got) return 0;
  int ret = decode_displacement(r);
  if (ret) return ret;
  clear_field(&r->immediate1);
  clear_field(&r->immediate2);
  r->next_byte = opcode_start(r) + r->opcode.nbytes + r->modrm.nbytes + r->sib.nbytes + r->displacement.nbytes;

  if (r->attribute & has_memory_offset) {
    ret = read_memory_offset(r);
    if (ret) return ret;
    r->immediate2.got = 1;
  } else {
    ret = read_immediate_kind(r, attr_immediate_kind(r->attribute));
    if (ret) return ret;
    if (r->attribute & has_second_immediate) {
      // Follows the first immediate directly, as in ENTER, where a 2-byte frame size comes before
      // a 1-byte nesting level.
      ret = read_field(r, &r->immediate2, 1, true);
      if (ret) return ret;
    }
  }
  r->immediate1.got = 1;
  return 0;
}

int decode_length(decoded_instruction_record* r) {
  // 0 can stand for "not known yet" because a decoded instruction has at least its opcode byte.
  if (r->length) return 0;
  int ret = decode_immediates(r);
  if (ret) return ret;
  // next_byte now stands just past the last field. For 48 8b 05 and a 4-byte displacement that is
  // 1 + 1 + 1 + 4 = 7.
  r->length = static_cast<uint8_t>(r->next_byte - r->buffer_start);
  return 0;
}

// A failed decode also answers 0, so 0 does not show that the instruction is valid.
int modrm_is_rip_relative(decoded_instruction_record* r) {
  if (decode_modrm(r) || !r->long_mode || !r->modrm.nbytes) return 0;
  // The mask drops the reg field, so 05, 0d and on up to 3d all match: mod 0 with rm 5.
  return (r->modrm.bytes[0] & 0xc7) == 0x05;
}

}  // extern "C"
