// Decoder of one x86 instruction (32-bit or 64-bit mode) for the #VC
// handler, which must know the port instruction it emulates and its length.
// Stages run from prefixes to immediates; each pulls the ones before it and
// does nothing once its field is marked got, so any stage may be asked for
// first. No stage reads at or past buffer_end.
#pragma once

#include <stdint.h>

// Attribute word of an opcode, from the tables of the x86 opcode map.
typedef uint32_t opcode_attr;

namespace insn_attr {
constexpr opcode_attr prefix_id_mask = 0x1fu;        // bits 4:0
constexpr int escape_id_shift = 5;                   // bits 6:5
constexpr opcode_attr escape_id_mask = 0x3u << escape_id_shift;
constexpr int group_id_shift = 7;                    // bits 11:7
constexpr opcode_attr group_id_mask = 0x1fu << group_id_shift;
constexpr int immediate_kind_shift = 12;             // bits 14:12
constexpr opcode_attr immediate_kind_mask = 0x7u << immediate_kind_shift;
constexpr opcode_attr has_modrm = 1u << 15;
constexpr opcode_attr force_64bit_operand = 1u << 16;
constexpr opcode_attr has_second_immediate = 1u << 17;
constexpr opcode_attr has_memory_offset = 1u << 18;
constexpr opcode_attr has_prefix_variants = 1u << 19;
constexpr opcode_attr vex_allowed = 1u << 20;
constexpr opcode_attr vex_required = 1u << 21;
constexpr opcode_attr evex_required = 1u << 22;
constexpr opcode_attr no_rex2 = 1u << 23;
constexpr opcode_attr evex_scalable = 1u << 25;
}  // namespace insn_attr

// prefix_id values.
enum insn_prefix_id : uint32_t {
  prefix_operand_size = 1,  // 66
  prefix_rep = 2,           // F3
  prefix_repne = 3,         // F2
  prefix_lock = 4,          // F0
  prefix_cs = 5,
  prefix_ds = 6,
  prefix_es = 7,
  prefix_fs = 8,
  prefix_gs = 9,
  prefix_ss = 10,
  prefix_address_size = 11,  // 67
  prefix_rex = 12,           // 40-4F, 64-bit mode only
  prefix_vex2 = 13,          // C5
  prefix_vex3 = 14,          // C4
  prefix_evex = 15,          // 62
  prefix_rex2 = 16,          // D5, 64-bit mode only
};

// immediate_kind values.
enum insn_immediate_kind : uint32_t {
  immediate_none = 0,
  immediate_byte = 1,
  immediate_word = 2,
  immediate_dword = 3,
  immediate_qword = 4,
  immediate_far_pointer = 5,
  immediate_word_or_dword = 6,        // Iz: by operand size, never 8 bytes
  immediate_word_dword_or_qword = 7,  // Iv: by operand size
};

constexpr uint32_t attr_prefix_id(opcode_attr a) { return a & insn_attr::prefix_id_mask; }
constexpr uint32_t attr_escape_id(opcode_attr a) { return (a & insn_attr::escape_id_mask) >> insn_attr::escape_id_shift; }
constexpr uint32_t attr_group_id(opcode_attr a) { return (a & insn_attr::group_id_mask) >> insn_attr::group_id_shift; }
constexpr uint32_t attr_immediate_kind(opcode_attr a) {
  return (a & insn_attr::immediate_kind_mask) >> insn_attr::immediate_kind_shift;
}

// One decoded part of the instruction.
struct instruction_field {
  union {
    uint32_t value;
    uint8_t bytes[4];
  };
  uint8_t got;     // the stage that fills this field has run
  uint8_t nbytes;  // instruction bytes the field took
};

struct decoded_instruction_record {
  // Bytes 0-3: the first four distinct legacy prefixes, with byte 3 then set
  // to the last prefix byte seen; nbytes counts every prefix byte.
  instruction_field prefixes;
  // REX in byte 0, or REX2: D5 in byte 0 and its payload in byte 1.
  instruction_field rex_prefix;
  // Escape byte (C5, C4 or 62) and payload; a two-byte VEX gets a third
  // byte with W = 0 made up from its second.
  instruction_field vex_prefix;
  instruction_field opcode;
  instruction_field modrm;
  instruction_field sib;
  instruction_field displacement;  // sign-extended to 32 bits
  // The first immediate or memory offset (low half of 8 bytes).
  instruction_field immediate1;
  // The second immediate, the upper half of an 8-byte immediate or memory
  // offset, or a far pointer's selector.
  instruction_field immediate2;
  int32_t emulate_prefix_size;  // 5 after a forced-emulation prefix
  opcode_attr attribute;        // 0 after an invalid instruction
  uint8_t operand_bytes;
  uint8_t address_bytes;
  uint8_t length;  // set by the last stage
  uint8_t long_mode;
  const uint8_t* buffer_start;
  const uint8_t* buffer_end;  // buffer_start + min(buffer length, 15)
  const uint8_t* next_byte;
};

constexpr int insn_max_length = 15;
constexpr int insn_error_invalid = -22;      // not a valid instruction
constexpr int insn_error_past_buffer = -61;  // runs past buffer_end

// decode_instruction modes: 1 is 64-bit mode, 2 the build's own mode (also
// 64-bit); anything else is 32-bit mode.
constexpr int insn_mode_64bit = 1;
constexpr int insn_mode_native = 2;
constexpr int insn_mode_32bit = 0;

extern "C" {

// Tables reached from the escape, VEX/EVEX and group ids; null slots give 0.
// Zero-filled until fill_decoder_table_index runs, since pointers written
// at build time would need run-time relocation.
extern const opcode_attr* escape_table_index[4][4];      // [escape id][column]
extern const opcode_attr* vex_map_table_index[32][4];    // [map][pp]
extern const opcode_attr* group_table_index[32][4];      // [group id][column]

// Points the index arrays at the attribute tables (GHCB page set-up).
void fill_decoder_table_index();

// The whole instruction: 0 once every stage has run, else -61 or -22.
int decode_instruction(decoded_instruction_record* record, const uint8_t* buffer, uint32_t buffer_length, int mode);
// Clears the record and binds it to the buffer, for callers that run the
// stages themselves; long_mode nonzero decodes for 64-bit mode.
void decoder_init(decoded_instruction_record* record, const uint8_t* buffer, uint32_t buffer_length, int long_mode);

int decode_prefixes(decoded_instruction_record* record);
int decode_opcode(decoded_instruction_record* record);
int decode_modrm(decoded_instruction_record* record);
int decode_sib(decoded_instruction_record* record);
int decode_displacement(decoded_instruction_record* record);
int decode_immediates(decoded_instruction_record* record);
int decode_length(decoded_instruction_record* record);

// 1 for a RIP-relative memory operand in 64-bit mode, else 0.
int modrm_is_rip_relative(decoded_instruction_record* record);

opcode_attr attr_primary(uint8_t byte);
// 1 (66), 2 (F3) or 3 (F2) for those prefix bytes, else 0.
uint32_t attr_prefix_column(uint8_t byte);
opcode_attr attr_escape(uint8_t opcode, uint32_t column, opcode_attr escape_attr);
opcode_attr attr_group(uint8_t modrm, uint32_t column, opcode_attr group_attr);
opcode_attr attr_vex(uint8_t opcode, uint32_t map, uint32_t pp);

}  // extern "C"
