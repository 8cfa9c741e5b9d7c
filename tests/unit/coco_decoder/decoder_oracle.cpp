// The instruction decoder against two disassemblers that share no code with
// it or with each other: capstone (in-process) and GNU objdump (on an ELF
// file with one symbol per instruction, so that every instruction is decoded
// from its own first byte). Each generated 15-byte buffer is decoded by all
// three; wherever a disassembler accepts the instruction, the decoder's
// length must equal its length, and for capstone also the ModRM position,
// the displacement size and whether immediates follow. Every disagreement
// must be one of the named differences below, each of which also predicts
// exactly what the decoder gives; anything else is an unexplained mismatch
// and fails the run.
//
//   insn_decoder_oracle [--count N] [--sweep] [--seed S] [--mode 32|64|both]
//                       [--objdump PATH] [--show N] [--work DIR] [--case HEX]
//
// --sweep puts every opcode of every map under every prefix column and
// VEX/EVEX pp, W and length before the N random instructions; --case shows
// all views of one buffer and the differences that would explain it.
#include <capstone/capstone.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "coco/insn_decoder.h"
#include "instruction_streams.h"

namespace {

using decoder_streams::buffer_bytes;
using decoder_streams::encoding_class;
using decoder_streams::generated_instruction;

// ---- the three views of one instruction -----------------------------------

struct decoder_view {
  // 0 when decoded, otherwise the decoder's negative error. After an error the length, ModRM
  // offset and field sizes keep their defaults, while record, attribute and opcode_end are still
  // filled in.
  int ret = 0;
  int length = 0;
  int modrm_offset = -1;  // -1: no ModRM
  int displacement_bytes = 0;
  int immediate_bytes = 0;  // immediates and memory offsets
  int opcode_end = 0;       // offset just past the opcode bytes
  opcode_attr attribute = 0;
  decoded_instruction_record record{};
};

// Turns the decoder's record into offsets and sizes that can be set beside a disassembler's. The
// ModRM byte directly follows the opcode, so its offset is the sum of the parts before it: for 66
// 48 0F 6E C0 that is 1 prefix, 1 REX and 2 opcode bytes, offset 4.
decoder_view run_decoder(const uint8_t* bytes, int n, bool long_mode) {
  decoder_view v;
  v.ret = decode_instruction(&v.record, bytes, n, long_mode ? insn_mode_64bit : insn_mode_32bit);
  const decoded_instruction_record& r = v.record;
  v.attribute = r.attribute;
  v.opcode_end = r.emulate_prefix_size + r.prefixes.nbytes + r.rex_prefix.nbytes + r.vex_prefix.nbytes + r.opcode.nbytes;
  if (v.ret) return v;
  v.length = r.length;
  if (r.modrm.nbytes) v.modrm_offset = v.opcode_end;
  v.displacement_bytes = r.displacement.nbytes;
  v.immediate_bytes = r.immediate1.nbytes + r.immediate2.nbytes;
  return v;
}

// One disassembler's answer. With valid false the lengths mean nothing and run_mode counts the
// buffer as rejected. Answers from objdump leave the -1 fields as they are, since disagreement
// compares just their length.
struct disassembly {
  bool valid = false;
  int length = 0;
  // Capstone only; -1 when not known.
  int modrm_offset = -1;
  int displacement_bytes = -1;
  int immediate_bytes = -1;
  int address_bytes = -1;
  uint8_t opcode[4] = {};
  uint8_t rex = 0;
  bool operand_size_prefix = false;
  std::string text;
};

// Owns one capstone handle and one instruction buffer, which each run overwrites; run copies what
// it needs into a disassembly, so results outlive the next call.
class capstone_disassembler {
 public:
  explicit capstone_disassembler(bool long_mode) {
    if (cs_open(CS_ARCH_X86, long_mode ? CS_MODE_64 : CS_MODE_32, &handle_) != CS_ERR_OK) {
      fprintf(stderr, "capstone: cs_open failed\n");
      // Status 2 means the comparison could not be made, as opposed to 1 for a failed comparison.
      exit(2);
    }
    // Detail must be on before cs_malloc, which allocates the detail part only then; run reads the
    // encoding offsets from it.
    cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
    insn_ = cs_malloc(handle_);
  }
  ~capstone_disassembler() {
    cs_free(insn_, 1);
    cs_close(&handle_);
  }

  disassembly run(const uint8_t* bytes, size_t n) {
    disassembly d;
    const uint8_t* code = bytes;
    uint64_t address = 0x1000;
    // cs_disasm_iter advances the pointer, size and address it is given, hence the local copies. A
    // refusal returns the default disassembly, with valid false.
    if (!cs_disasm_iter(handle_, &code, &n, &address, insn_)) return d;
    d.valid = true;
    d.length = insn_->size;
    const cs_x86& x = insn_->detail->x86;
    // An opcode byte comes before any ModRM, so offset 0 can stand for none.
    d.modrm_offset = x.encoding.modrm_offset ? x.encoding.modrm_offset : -1;
    // Capstone 4 sizes some displacements by the operand size, so the size
    // comes from where the next field starts.
    int after_displacement = x.encoding.imm_offset ? x.encoding.imm_offset : d.length;
    // For 81 05 with a 4-byte displacement and a 4-byte immediate the fields start at 2 and 6 in a
    // length of 10: displacement 6 - 2 = 4, immediate 10 - 6 = 4.
    d.displacement_bytes = x.encoding.disp_offset ? after_displacement - x.encoding.disp_offset : 0;
    d.immediate_bytes = x.encoding.imm_offset ? d.length - x.encoding.imm_offset : 0;
    d.address_bytes = x.addr_size;
    memcpy(d.opcode, x.opcode, 4);
    d.rex = x.rex;
    d.operand_size_prefix = x.prefix[2] == 0x66;
    // Mnemonic first, then operands: capstone-67-as-66 compares the part before the first space,
    // and capstone-evex-rounding searches the whole text.
    d.text = std::string(insn_->mnemonic) + " " + insn_->op_str;
    return d;
  }

 private:
  csh handle_{};
  cs_insn* insn_ = nullptr;
};

// ---- objdump over an ELF file with one symbol per slot --------------------

constexpr int slot_bytes = 16;

// Writes a value at a byte offset in the host's byte order and grows the buffer if needed. The ELF
// header declares little-endian, so the host must be little-endian too.
template <typename T>
void put(std::vector<uint8_t>& out, size_t at, T value) {
  if (out.size() < at + sizeof(T)) out.resize(at + sizeof(T));
  memcpy(out.data() + at, &value, sizeof(T));
}

// A relocatable ELF with .text holding the slots and a function symbol
// "sN" at slot N.
std::vector<uint8_t> slots_as_elf(const std::vector<uint8_t>& text, size_t slots, bool elf64) {
  // Offset 0 of a string table is the empty name, so the real names start at 1.
  std::string strtab(1, '\0');
  std::vector<uint32_t> names;
  for (size_t i = 0; i < slots; ++i) {
    // The name's offset is taken before the name is appended: s0 lies at 1 and, after its three
    // bytes with the NUL, s1 at 4.
    names.push_back(static_cast<uint32_t>(strtab.size()));
    strtab += "s" + std::to_string(i);
    strtab.push_back('\0');
  }
  // The explicit length of 33 keeps the embedded NULs, at which a plain conversion would stop. The
  // constants below are offsets into this string: .text at 1, .symtab at 1 + 6 = 7, .strtab at 15,
  // .shstrtab at 23.
  const std::string shstrtab = std::string("\0.text\0.symtab\0.strtab\0.shstrtab\0", 33);
  const uint32_t sh_text = 1, sh_symtab = 7, sh_strtab = 15, sh_shstrtab = 23;
  const size_t ehdr = elf64 ? 64 : 52, shdr = elf64 ? 64 : 40, sym = elf64 ? 24 : 16;

  std::vector<uint8_t> out(ehdr, 0);
  // Rounds up to 16, the alignment declared for .text: a 32-bit header of 52 bytes puts it at 64.
  size_t text_at = (out.size() + 15) & ~size_t(15);
  out.resize(text_at);
  out.insert(out.end(), text.begin(), text.end());
  size_t symtab_at = (out.size() + 7) & ~size_t(7);
  // One entry more than slots, because ELF reserves symbol 0; it stays zero and slot i gets entry
  // i + 1.
  out.resize(symtab_at + sym * (slots + 1), 0);
  for (size_t i = 0; i < slots; ++i) {
    size_t at = symtab_at + sym * (i + 1);
    const uint8_t info = (1 << 4) | 2;  // STB_GLOBAL, STT_FUNC
    if (elf64) {
      put<uint32_t>(out, at, names[i]);
      out[at + 4] = info;
      // Section index 1 is .text. In a relocatable file the symbol value is an offset in that
      // section, so slot i starts at i * 16.
      put<uint16_t>(out, at + 6, 1);
      put<uint64_t>(out, at + 8, i * slot_bytes);
      put<uint64_t>(out, at + 16, slot_bytes);
    } else {
      put<uint32_t>(out, at, names[i]);
      put<uint32_t>(out, at + 4, static_cast<uint32_t>(i * slot_bytes));
      put<uint32_t>(out, at + 8, slot_bytes);
      out[at + 12] = info;
      put<uint16_t>(out, at + 14, 1);
    }
  }
  size_t strtab_at = out.size();
  out.insert(out.end(), strtab.begin(), strtab.end());
  size_t shstrtab_at = out.size();
  out.insert(out.end(), shstrtab.begin(), shstrtab.end());
  size_t shdrs_at = (out.size() + 7) & ~size_t(7);
  out.resize(shdrs_at + shdr * 5, 0);

  // Section headers in a form common to both ELF classes, in index order. The first stays empty as
  // ELF requires. Flags 6 mark .text as allocated and executable, so objdump -d takes it for code.
  // For .symtab, link 3 is the index of .strtab and info 1 the first global symbol.
  struct section {
    uint32_t name, type;
    uint64_t flags, offset, size;
    uint32_t link, info;
    uint64_t align, entsize;
  } sections[5] = {
      {},
      {sh_text, 1, 6, text_at, text.size(), 0, 0, 16, 0},
      {sh_symtab, 2, 0, symtab_at, sym * (slots + 1), 3, 1, 8, sym},
      {sh_strtab, 3, 0, strtab_at, strtab.size(), 0, 0, 1, 0},
      {sh_shstrtab, 3, 0, shstrtab_at, shstrtab.size(), 0, 0, 1, 0},
  };
  for (int i = 0; i < 5; ++i) {
    size_t at = shdrs_at + shdr * i;
    const section& s = sections[i];
    if (elf64) {
      put<uint32_t>(out, at, s.name);
      put<uint32_t>(out, at + 4, s.type);
      put<uint64_t>(out, at + 8, s.flags);
      // The section address at offset 16 is skipped and stays zero; the 32-bit header skips offset
      // 12 likewise.
      put<uint64_t>(out, at + 24, s.offset);
      put<uint64_t>(out, at + 32, s.size);
      put<uint32_t>(out, at + 40, s.link);
      put<uint32_t>(out, at + 44, s.info);
      put<uint64_t>(out, at + 48, s.align);
      put<uint64_t>(out, at + 56, s.entsize);
    } else {
      put<uint32_t>(out, at, s.name);
      put<uint32_t>(out, at + 4, s.type);
      put<uint32_t>(out, at + 8, static_cast<uint32_t>(s.flags));
      put<uint32_t>(out, at + 16, static_cast<uint32_t>(s.offset));
      put<uint32_t>(out, at + 20, static_cast<uint32_t>(s.size));
      put<uint32_t>(out, at + 24, s.link);
      put<uint32_t>(out, at + 28, s.info);
      put<uint32_t>(out, at + 32, static_cast<uint32_t>(s.align));
      put<uint32_t>(out, at + 36, static_cast<uint32_t>(s.entsize));
    }
  }

  static const uint8_t ident[] = {0x7f, 'E', 'L', 'F'};
  memcpy(out.data(), ident, 4);
  out[4] = elf64 ? 2 : 1;  // class
  out[5] = 1;              // little-endian
  out[6] = 1;              // version
  put<uint16_t>(out, 16, 1);                 // ET_REL
  put<uint16_t>(out, 18, elf64 ? 62 : 3);    // EM_X86_64 / EM_386
  put<uint32_t>(out, 20, 1);
  if (elf64) {
    // Where the section headers start, then the sizes of the file header and of one section
    // header, the number of sections and the index of .shstrtab. Without these objdump finds no
    // symbols to split the text by.
    put<uint64_t>(out, 40, shdrs_at);
    put<uint16_t>(out, 52, 64);
    put<uint16_t>(out, 58, 64);
    put<uint16_t>(out, 60, 5);
    put<uint16_t>(out, 62, 4);
  } else {
    put<uint32_t>(out, 32, static_cast<uint32_t>(shdrs_at));
    put<uint16_t>(out, 40, 52);
    put<uint16_t>(out, 46, 40);
    put<uint16_t>(out, 48, 5);
    put<uint16_t>(out, 50, 4);
  }
  return out;
}

// Words objdump prints for a prefix it shows apart from an instruction.
bool is_prefix_word(const std::string& w) {
  static const char* const words[] = {"rex", "data16", "data32", "addr16", "addr32", "lock", "rep", "repz", "repnz",
                                      "repe", "repne", "cs", "ds", "es", "fs", "gs", "ss", "notrack", "bnd",
                                      "xacquire", "xrelease"};
  for (const char* p : words)
    if (w == p) return true;
  return w.rfind("rex.", 0) == 0;
}

// True when the text consists of prefix words alone: "data16 rex.W" qualifies, "repz ret" does
// not, and neither does an empty text, since at least one word must have been seen.
bool only_prefix_words(const std::string& text) {
  size_t i = 0;
  bool any = false;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) {
      if (!is_prefix_word(text.substr(i, j - i))) return false;
      any = true;
    }
    i = j;
  }
  return any;
}

// objdump's view of the first instruction of every slot. Prefixes that it
// prints on lines of their own are joined to the instruction after them, as
// the processor takes them.
std::vector<disassembly> run_objdump(const std::string& objdump, const std::string& work, const std::vector<uint8_t>& text,
                                     size_t slots, bool long_mode) {
  std::string path = work + (long_mode ? "/oracle64.o" : "/oracle32.o");
  std::vector<uint8_t> elf = slots_as_elf(text, slots, long_mode);
  FILE* f = fopen(path.c_str(), "wb");
  // fclose is checked as well, since buffered data may fail to reach the disk only there.
  if (!f || fwrite(elf.data(), 1, elf.size(), f) != elf.size() || fclose(f) != 0) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    exit(2);
  }
  // -z keeps runs of zero bytes from being skipped, -w with 16 bytes per line keeps an instruction
  // on one line, and intel64 selects the treatment of 66 before near branches that the decoder
  // follows.
  std::string command = objdump + " -d -z -w --insn-width=16 " + (long_mode ? "-M intel64 " : "") + path;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    fprintf(stderr, "cannot run %s\n", command.c_str());
    exit(2);
  }
  std::vector<disassembly> result(slots);
  std::vector<bool> seen(slots, false);
  // Parser state: the slot whose symbol was seen last, whether its instruction is complete, and
  // how many bytes its separate prefix lines held. done starts true, so text before the first
  // symbol is ignored.
  long current = -1;
  bool done = true;
  int pending_bytes = 0;
  char line[4096];
  while (fgets(line, sizeof(line), p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    size_t lt = s.find(" <s");
    if (lt != std::string::npos && s.size() > 2 && s.compare(s.size() - 2, 2, ">:") == 0) {
      // A symbol line ends in <s12>:, so the number begins three characters after the match and
      // strtol stops at the closing bracket. A number outside the slots turns parsing off until
      // the next symbol.
      current = strtol(s.c_str() + lt + 3, nullptr, 10);
      if (current < 0 || static_cast<size_t>(current) >= slots) current = -1;
      done = current < 0;
      pending_bytes = 0;
      continue;
    }
    // Lines after the first complete instruction of a slot are leftovers of the 15-byte buffer and
    // its padding.
    if (done) continue;
    size_t tab1 = s.find('\t');
    // An instruction line has its address and colon before the first tab, then the bytes, a second
    // tab and the text; lines of another shape are skipped.
    if (tab1 == std::string::npos || s.find(':') > tab1) continue;
    size_t tab2 = s.find('\t', tab1 + 1);
    std::string hex = s.substr(tab1 + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab1 - 1);
    std::string mnemonic = tab2 == std::string::npos ? "" : s.substr(tab2 + 1);
    int nbytes = 0;
    // Counts two-digit groups, so 0f 38 00 gives 3; the extra step keeps the second digit from
    // starting a group.
    for (size_t i = 0; i + 1 < hex.size(); ++i)
      if (isxdigit(static_cast<unsigned char>(hex[i])) && isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
        ++nbytes;
        ++i;
      }
    disassembly& d = result[current];
    if (only_prefix_words(mnemonic)) {
      // Held back until the instruction arrives: a rex.W line of 1 byte followed by a 2-byte
      // instruction gives a length of 3.
      pending_bytes += nbytes;
      d.text += mnemonic + " ";
      continue;
    }
    d.text += mnemonic;
    d.length = pending_bytes + nbytes;
    // "(bad)", and "{bad}" or "{rn-bad}" for EVEX fields it cannot accept.
    bool bad = mnemonic.find("(bad)") != std::string::npos || mnemonic.find("bad}") != std::string::npos;
    // With prefix lines joined in, a length can pass 15, which the architecture forbids; such a
    // slot counts as rejected.
    d.valid = !bad && mnemonic.rfind(".byte", 0) != 0 && d.length <= 15;
    seen[current] = true;
    done = true;
  }
  int status = pclose(p);
  if (status != 0) {
    fprintf(stderr, "%s failed (status %d)\n", command.c_str(), status);
    exit(2);
  }
  size_t missing = 0;
  for (bool b : seen) missing += !b;
  // Each slot must have produced an instruction or a refusal. A gap would mean that the output was
  // not understood, and would otherwise pass for a rejection.
  if (missing) {
    fprintf(stderr, "objdump left %zu slots without an instruction\n", missing);
    exit(2);
  }
  // Reached on success alone; a failure exit leaves the object file in the work directory.
  unlink(path.c_str());
  return result;
}

// ---- named differences -----------------------------------------------------

struct instruction_case {
  bool long_mode;
  const uint8_t* bytes;
  // The references are to objects of the caller, so a case must not outlive the comparison it was
  // built for.
  const decoder_view& decoded;
  const disassembly& other;  // the disassembler the decoder disagrees with
  bool is_capstone;
  // Given for capstone cases too, where some rules let objdump decide who is right; for objdump
  // cases in run_mode it is the same object as other.
  const disassembly& by_objdump;
};

struct prefix_scan {
  int legacy_end = 0;        // offset past the legacy prefixes (after any emulation prefix)
  int distinct = 0;          // distinct legacy prefix bytes
  int fifth_distinct_at = -1;
  uint8_t last = 0;          // last legacy prefix byte
  bool has66 = false;
};

bool is_legacy_prefix_byte(uint8_t b) {
  switch (b) {
    case 0x66: case 0x67: case 0xf2: case 0xf3: case 0xf0:
    case 0x2e: case 0x3e: case 0x26: case 0x64: case 0x65: case 0x36:
      return true;
    default:
      return false;
  }
}

// Recognizes 0F 0B followed by "xen" or "vqz" and returns 5, else 0, so the result can serve
// directly as the start of the legacy prefix scan.
int emulate_prefix_bytes(const uint8_t* b) {
  if (b[0] == 0x0f && b[1] == 0x0b &&
      ((b[2] == 'x' && b[3] == 'e' && b[4] == 'n') || (b[2] == 'v' && b[3] == 'q' && b[4] == 'z')))
    return 5;
  return 0;
}

// Walks the whole run of legacy prefixes and goes on after a fifth distinct one, noting where it
// stood. In 66 66 2E 67 F0 F3 the repeated 66 is not counted again, distinct reaches 5 and
// fifth_distinct_at is 5.
prefix_scan scan_prefixes(const uint8_t* b, int start) {
  prefix_scan s;
  uint8_t seen[16];
  int i = start;
  while (i < buffer_bytes && is_legacy_prefix_byte(b[i])) {
    bool known = false;
    for (int k = 0; k < s.distinct; ++k) known |= seen[k] == b[i];
    if (!known) {
      if (s.distinct == 4 && s.fifth_distinct_at < 0) s.fifth_distinct_at = i;
      seen[s.distinct++] = b[i];
    }
    s.has66 |= b[i] == 0x66;
    s.last = b[i];
    ++i;
  }
  s.legacy_end = i;
  return s;
}

// Where the bytes put things, found without the decoder.
struct byte_layout {
  int emulate = 0;    // 5 after a forced-emulation prefix
  prefix_scan scan;   // the legacy prefixes after it
  int rex_at = -1;    // 64-bit mode: a REX right after them
  int opcode_at = 0;  // first byte after prefixes and REX
  int escape_map = 0; // 1-3 for a legacy 0F, 0F 38, 0F 3A opcode
  uint8_t opcode = 0; // the opcode byte inside that map
  int opcode_end = 0;
};

// Finds the parts by hand so that the rules do not rely on the decoder they judge. For 66 48 0F 38
// 00 in 64-bit mode: legacy_end 1, rex_at 1, opcode_at 2, map 2, opcode 00, opcode_end 5. For a
// one-byte opcode the map, opcode and opcode_end stay 0, and rules must read the byte at opcode_at
// instead.
byte_layout layout_of(const uint8_t* b, bool long_mode) {
  byte_layout l;
  l.emulate = emulate_prefix_bytes(b);
  l.scan = scan_prefixes(b, l.emulate);
  int i = l.scan.legacy_end;
  // In 32-bit mode 40 to 4F are INC and DEC, so a REX is looked for in 64-bit mode alone.
  if (long_mode && i < buffer_bytes && (b[i] & 0xf0) == 0x40) l.rex_at = i++;
  l.opcode_at = i;
  if (i + 1 < buffer_bytes && b[i] == 0x0f) {
    if (i + 2 < buffer_bytes && (b[i + 1] == 0x38 || b[i + 1] == 0x3a)) {
      l.escape_map = b[i + 1] == 0x38 ? 2 : 3;
      l.opcode = b[i + 2];
      l.opcode_end = i + 3;
    } else {
      l.escape_map = 1;
      l.opcode = b[i + 1];
      l.opcode_end = i + 2;
    }
  }
  return l;
}

// Column numbers of the escape tables: 66 is 1, F3 is 2, F2 is 3, and 0 stands for none of them.
uint32_t column_of(uint8_t prefix) { return prefix == 0x66 ? 1 : prefix == 0xf3 ? 2 : prefix == 0xf2 ? 3 : 0; }

opcode_attr map_entry(int escape_map, uint32_t column, uint8_t opcode) {
  const opcode_attr* t = escape_table_index[escape_map][column];
  return t ? t[opcode] : 0;
}

// The buffer without the legacy prefix bytes equal to `drop`, padded with
// the bytes that followed.
std::vector<uint8_t> without_prefix(const uint8_t* b, const byte_layout& l, uint8_t drop, int* removed) {
  std::vector<uint8_t> out;
  *removed = 0;
  for (int i = 0; i < buffer_bytes; ++i) {
    // Limited to the legacy prefix area, so an equal byte in the opcode or the operands is kept.
    if (i >= l.emulate && i < l.scan.legacy_end && b[i] == drop) {
      ++*removed;
      continue;
    }
    out.push_back(b[i]);
  }
  while (out.size() < static_cast<size_t>(buffer_bytes)) out.push_back(0);
  return out;
}

// objdump, which checks mandatory prefixes, refuses the instruction or
// shows the prefix by name as one the instruction does not use.
bool objdump_sees_no_such_form(const instruction_case& c, uint8_t prefix) {
  // A refusal is enough by itself. With no column prefix it is the sole evidence, since there is
  // no prefix name to look for.
  if (!c.by_objdump.valid) return true;
  const char* name = prefix == 0x66 ? "data16" : prefix == 0xf3 ? "repz" : prefix == 0xf2 ? "repnz" : nullptr;
  if (!name) return false;
  std::string text = " " + c.by_objdump.text + " ";
  return text.find(std::string(" ") + name + " ") != std::string::npos;
}

// The column a processor uses: the later of F2 and F3, else 66.
uint32_t processor_column(const uint8_t* b, const byte_layout& l) {
  uint32_t column = 0;
  for (int i = l.emulate; i < l.scan.legacy_end; ++i) {
    uint32_t c = column_of(b[i]);
    // A 66 counts until an F2 or F3 has been seen, and a later F2 or F3 replaces an earlier one:
    // F3 66 gives 2, 66 F3 F2 gives 3.
    if (c >= 2 || (c == 1 && column < 2)) column = c;
  }
  return column;
}

bool has_prefix(const uint8_t* b, const byte_layout& l, uint8_t prefix) {
  for (int i = l.emulate; i < l.scan.legacy_end; ++i)
    if (b[i] == prefix) return true;
  return false;
}

// CALL E8, JMP E9 and the two-byte Jcc 0F 80 to 0F 8F, the branches whose displacement size
// capstone and the decoder can disagree on.
bool is_near_branch(const uint8_t* b, const byte_layout& l) {
  uint8_t op = b[l.opcode_at];
  return (!l.escape_map && (op == 0xe8 || op == 0xe9)) || (l.escape_map == 1 && l.opcode >= 0x80 && l.opcode <= 0x8f);
}

struct difference_rule {
  const char* name;
  const char* reason;
  // True when the rule accounts for this disagreement, decoder result included.
  std::function<bool(const instruction_case&)> explains;
};

// The list is built once. Its order matters: run_mode credits a disagreement to the first rule
// that explains it. A new rule should also pin down the decoder's result, for one that merely
// recognizes the bytes would hide a decoder error.
const std::vector<difference_rule>& difference_rules() {
  static const std::vector<difference_rule> rules = {
      {"forced-emulation-prefix",
       "0F 0B \"xen\"/\"vqz\" is one 5-byte prefix to the decoder; a disassembler sees UD2",
       [](const instruction_case& c) {
         return emulate_prefix_bytes(c.bytes) == 5 && c.other.length == 2 &&
                (c.decoded.ret != 0 || c.decoded.record.emulate_prefix_size == 5);
       }},
      {"fifth-distinct-prefix",
       "a fifth distinct legacy prefix ends the prefix scan and is taken as a one-byte opcode",
       [](const instruction_case& c) {
         prefix_scan s = scan_prefixes(c.bytes, emulate_prefix_bytes(c.bytes));
         return s.fifth_distinct_at >= 0 && c.decoded.ret == 0 && c.decoded.length == s.fifth_distinct_at + 1;
       }},
      {"rex-before-prefix",
       "a REX followed by another prefix: the decoder looks for REX only after the legacy prefixes and "
       "takes the next byte as a one-byte opcode; the processor ignores such a REX",
       [](const instruction_case& c) {
         byte_layout l = layout_of(c.bytes, c.long_mode);
         if (l.rex_at < 0 || l.rex_at + 1 >= buffer_bytes) return false;
         // For 48 66 90 the REX is at 0, the 66 after it becomes the opcode and the length is 2.
         uint8_t next = c.bytes[l.rex_at + 1];
         bool prefix_next = is_legacy_prefix_byte(next) || (next & 0xf0) == 0x40;
         return prefix_next && c.decoded.ret == 0 && c.decoded.length == l.rex_at + 2;
       }},
      {"last-prefix-picks-column",
       "the prefix column is that of the last legacy prefix; the processor takes F2 or F3 (the later "
       "of them) before 66, wherever they stand among the prefixes",
       [](const instruction_case& c) {
         byte_layout l = layout_of(c.bytes, c.long_mode);
         if (!l.escape_map || l.scan.fifth_distinct_at >= 0) return false;
         // Without prefix variants the column makes no difference, and with equal columns there is
         // nothing to explain.
         if (!(map_entry(l.escape_map, 0, l.opcode) & insn_attr::has_prefix_variants)) return false;
         uint8_t last = l.scan.last;
         if (processor_column(c.bytes, l) == column_of(last)) return false;
         // Without the column prefixes other than the last one the processor
         // and the decoder pick the same column; the decoder's result must be
         // the same there.
         std::vector<uint8_t> bare(c.bytes, c.bytes + buffer_bytes);
         int removed = 0;
         for (uint8_t p : {0x66, 0xf3, 0xf2}) {
           // If the last prefix is a segment override, column 0 applies and all three column
           // prefixes are dropped.
           if (p == last) continue;
           int n = 0;
           byte_layout now = layout_of(bare.data(), c.long_mode);
           bare = without_prefix(bare.data(), now, p, &n);
           removed += n;
         }
         decoder_view d = run_decoder(bare.data(), buffer_bytes, c.long_mode);
         // With F3 66 0F 58 C0 the last prefix picks column 1 and the processor 2. Dropping F3
         // removes one byte, so the shorter buffer must decode one byte shorter, or fail in the
         // same way.
         return d.ret == c.decoded.ret && (d.ret || d.length + removed == c.decoded.length);
       }},
      {"no-entry-in-column",
       "an escape-map opcode whose map has no entry in the column of its last prefix (none, 66, F3 or "
       "F2) gets attribute 0: no ModRM, no immediate (or -22 where the column holds only a VEX/EVEX "
       "form); objdump, which checks mandatory prefixes, has no such instruction either",
       [](const instruction_case& c) {
         byte_layout l = layout_of(c.bytes, c.long_mode);
         uint32_t column = column_of(l.scan.last);
         if (!l.escape_map || l.scan.fifth_distinct_at >= 0 || l.opcode_end > buffer_bytes) return false;
         opcode_attr first = map_entry(l.escape_map, 0, l.opcode);
         // An opcode without variants uses its column 0 entry under a prefix too, so a missing
         // cell explains nothing.
         if (column != 0 && !(first & insn_attr::has_prefix_variants)) return false;
         opcode_attr entry = column ? map_entry(l.escape_map, column, l.opcode) : first & ~insn_attr::has_prefix_variants;
         bool predicted;
         // Attribute 0 predicts a length that ends with the opcode; a cell that requires VEX or
         // EVEX predicts an invalid instruction; another entry means that the form exists and the
         // rule does not apply.
         if (entry == 0)
           predicted = c.decoded.ret == 0 && c.decoded.length == l.opcode_end &&
                       (c.decoded.attribute & ~insn_attr::has_prefix_variants) == 0;
         else if (entry & (insn_attr::vex_required | insn_attr::evex_required))
           predicted = c.decoded.ret == insn_error_invalid;
         else
           return false;
         return predicted && objdump_sees_no_such_form(c, l.scan.last);
       }},
      {"control-register-move",
       "MOV to or from CR/DR (0F 20-23) always names a register and the processor ignores its mod "
       "bits; the decoder reads the SIB and displacement that mod asks for",
       [](const instruction_case& c) {
         byte_layout l = layout_of(c.bytes, c.long_mode);
         if (l.escape_map != 1 || l.opcode < 0x20 || l.opcode > 0x23) return false;
         const decoded_instruction_record& r = c.decoded.record;
         // 0F 20 44 24 08 has mod 1 and rm 4: the decoder takes a SIB and a displacement byte, 5
         // in total, against the processor's 3.
         return c.decoded.ret == 0 && (r.modrm.bytes[0] >> 6) != 3 &&
                c.decoded.length == c.other.length + r.sib.nbytes + r.displacement.nbytes;
       }},
      {"operand-size-with-push-immediate",
       "66 before PUSH imm (68) in 64-bit mode: force_64bit_operand keeps the operand size 8, so the "
       "immediate stays 4 bytes; the processor pushes a word with a 2-byte immediate",
       [](const instruction_case& c) {
         byte_layout l = layout_of(c.bytes, c.long_mode);
         // 66 68 takes 2 + 4 = 6 bytes in the decoder and 2 + 2 = 4 in the disassembler.
         return c.long_mode && l.scan.has66 && !l.escape_map && c.bytes[l.opcode_at] == 0x68 &&
                c.decoded.ret == 0 && c.decoded.length == c.other.length + 2;
       }},
      {"operand-size-with-near-branch",
       "66 before a near CALL, JMP or Jcc with a 4-byte displacement in 64-bit mode: Intel 64 (and the "
       "decoder) ignore it; capstone follows AMD64 and reads a 2-byte displacement",
       [](const instruction_case& c) {
         byte_layout l = layout_of(c.bytes, c.long_mode);
         uint8_t op = c.bytes[l.opcode_at];
         bool branch = (!l.escape_map && (op == 0xe8 || op == 0xe9)) ||
                       (l.escape_map == 1 && l.opcode >= 0x80 && l.opcode <= 0x8f);
         return c.is_capstone && c.long_mode && l.scan.has66 && branch && c.decoded.ret == 0 &&
                c.decoded.length == c.other.length + 2;
       }},
      {"ud0-ud1-modrm",
       "UD0 (0F FF) and UD1 (0F B9) take a ModRM byte in the Intel map; capstone decodes them without",
       [](const instruction_case& c) {
         byte_layout l = layout_of(c.bytes, c.long_mode);
         const decoded_instruction_record& r = c.decoded.record;
         // The extra byte is the ModRM, followed by whatever SIB and displacement it asks for: 0F
         // FF C0 is 3 against 2.
         return c.is_capstone && l.escape_map == 1 && (l.opcode == 0xff || l.opcode == 0xb9) && c.decoded.ret == 0 &&
                c.decoded.length == c.other.length + 1 + r.sib.nbytes + r.displacement.nbytes;
       }},
      {"test-register-move",
       "0F 24 and 0F 26 moved the 386/486 test registers; the current map leaves them empty (attribute "
       "0), objdump still decodes them in 32-bit mode with a ModRM byte",
       [](const instruction_case& c) {
         byte_layout l = layout_of(c.bytes, c.long_mode);
         return !c.is_capstone && !c.long_mode && l.escape_map == 1 && (l.opcode == 0x24 || l.opcode == 0x26) &&
                c.decoded.ret == 0 && c.decoded.attribute == 0 && c.decoded.length == l.opcode_end &&
                c.other.length == l.opcode_end + 1;
       }},
      {"fwait-joined",
       "objdump prints FWAIT (9B) together with the x87 instruction after it; the processor, like the "
       "decoder, takes FWAIT as an instruction of its own",
       [](const instruction_case& c) {
         byte_layout l = layout_of(c.bytes, c.long_mode);
         // 9B D9 3C 24 is 1 byte to the decoder and 4 to objdump.
         return !c.is_capstone && !l.escape_map && c.bytes[l.opcode_at] == 0x9b && c.decoded.ret == 0 &&
                c.decoded.length == l.opcode_at + 1 && c.other.length > c.decoded.length;
       }},
      {"objdump-ignores-pp",
       "objdump does not check the pp field of VZEROUPPER/VZEROALL (VEX 0F 77), (V)LDMXCSR/STMXCSR "
       "(VEX 0F AE), EVEX 0F38 4E and EVEX 0F3A 42, 70-73; the map has them under one pp only, so the "
       "decoder gives -22",
       [](const instruction_case& c) {
         const decoded_instruction_record& r = c.decoded.record;
         // The VEX bytes are read from the record although decoding failed, so the rule needs the
         // decoder to have stored them.
         if (c.is_capstone || c.decoded.ret != insn_error_invalid || !r.vex_prefix.nbytes) return false;
         uint8_t escape = r.vex_prefix.bytes[0];
         // The two-byte VEX form C5 implies map 1, EVEX has a 3-bit map field and C4 a 5-bit one.
         // pp is the low two bits of the second byte for C5 and of the third byte otherwise.
         uint32_t map = escape == 0xc5 ? 1 : escape == 0x62 ? (r.vex_prefix.bytes[1] & 7) : (r.vex_prefix.bytes[1] & 0x1f);
         uint32_t pp = (escape == 0xc5 ? r.vex_prefix.bytes[1] : r.vex_prefix.bytes[2]) & 3;
         uint8_t op = r.opcode.bytes[0];
         if (map == 1 && op == 0x77) return pp != 0;
         // Reg field 2 is LDMXCSR and 3 is STMXCSR.
         if (map == 1 && op == 0xae) return pp != 0 && ((r.modrm.bytes[0] >> 3) & 7) >= 2 && ((r.modrm.bytes[0] >> 3) & 7) <= 3;
         if (escape == 0x62 && map == 2 && op == 0x4e) return pp != 1;
         return escape == 0x62 && map == 3 && (op == 0x42 || (op >= 0x70 && op <= 0x73)) && pp != 1;
       }},
      {"capstone-rep-drops-operand-size",
       "with F2 or F3 and 66 before a near CALL, JMP or Jcc outside 64-bit mode, capstone drops the 66 "
       "and reads a 4-byte displacement; the operand size is 16 bits and so is the displacement",
       [](const instruction_case& c) {
         byte_layout l = layout_of(c.bytes, c.long_mode);
         // F3 66 E8 is 3 + 2 = 5 bytes to the decoder and 3 + 4 = 7 to capstone.
         bool rep = has_prefix(c.bytes, l, 0xf2) || has_prefix(c.bytes, l, 0xf3);
         return c.is_capstone && !c.long_mode && rep && l.scan.has66 && is_near_branch(c.bytes, l) &&
                c.decoded.ret == 0 && c.decoded.length == c.other.length - 2;
       }},
      {"capstone-address-size-branch",
       "67 before a near CALL, JMP or Jcc in 64-bit mode: capstone shrinks the displacement to 2 bytes; "
       "the address size does not size it",
       [](const instruction_case& c) {
         byte_layout l = layout_of(c.bytes, c.long_mode);
         return c.is_capstone && c.long_mode && has_prefix(c.bytes, l, 0x67) && is_near_branch(c.bytes, l) &&
                c.decoded.ret == 0 && c.decoded.length == c.other.length + 2;
       }},
      {"capstone-ret-immediate",
       "RET imm16 (C2) with REX.W in 64-bit mode: capstone reads a 4-byte immediate",
       [](const instruction_case& c) {
         byte_layout l = layout_of(c.bytes, c.long_mode);
         // Bit 3 of the REX is W. 48 C2 with a 2-byte immediate makes 4 bytes, against capstone's
         // 6.
         return c.is_capstone && c.long_mode && l.rex_at >= 0 && (c.bytes[l.rex_at] & 8) && !l.escape_map &&
                c.bytes[l.opcode_at] == 0xc2 && c.decoded.ret == 0 && c.decoded.length == c.other.length - 2;
       }},
      {"capstone-evex-rounding",
       "an EVEX register form that capstone shows with a rounding mode ({rn,rd,ru,rz}-sae): capstone "
       "reads one byte more after it",
       [](const instruction_case& c) {
         const decoded_instruction_record& r = c.decoded.record;
         // mod 3 is the register form; the rounding mode is recognized by the -sae} in capstone's
         // text.
         return c.is_capstone && c.decoded.ret == 0 && r.vex_prefix.bytes[0] == 0x62 &&
                (r.modrm.bytes[0] >> 6) == 3 && c.other.text.find("-sae}") != std::string::npos &&
                c.decoded.length == c.other.length - 1;
       }},
      {"capstone-67-as-66",
       "capstone takes a 67 for the mandatory 66 of an SSE opcode: it decodes the bytes exactly as with "
       "66 in place of 67 (objdump, where it decodes them, agrees with the decoder)",
       [](const instruction_case& c) {
         byte_layout l = layout_of(c.bytes, c.long_mode);
         if (!c.is_capstone || !l.escape_map || !has_prefix(c.bytes, l, 0x67) || has_prefix(c.bytes, l, 0x66) ||
             c.decoded.ret != 0)
           return false;
         // objdump settles the matter where it decodes the bytes. Otherwise the claim is tested:
         // capstone must give the same length and mnemonic once the 67 prefixes are replaced by
         // 66.
         if (c.by_objdump.valid) return c.by_objdump.length == c.decoded.length;
         std::vector<uint8_t> as66(c.bytes, c.bytes + buffer_bytes);
         for (int i = l.emulate; i < l.scan.legacy_end; ++i)
           if (as66[i] == 0x67) as66[i] = 0x66;
         capstone_disassembler again(c.long_mode);
         disassembly d = again.run(as66.data(), buffer_bytes);
         return d.valid && d.length == c.other.length && d.text.substr(0, d.text.find(' ')) ==
                                                               c.other.text.substr(0, c.other.text.find(' '));
       }},
      {"longer-than-15-bytes",
       "the instruction as the processor takes it is longer than 15 bytes (#GP there), so it runs past "
       "the decoder's 15-byte buffer (-61); a disassembler that shows some prefixes as unused decodes less",
       [](const instruction_case& c) {
         if (c.decoded.ret != insn_error_past_buffer) return false;
         // The same instruction with each legacy prefix once: its length plus
         // the repeats dropped is the full length.
         byte_layout l = layout_of(c.bytes, c.long_mode);
         // Rebuilds the buffer with the first of each legacy prefix kept and the repeats left out,
         // so the tail of the instruction moves into reach. If 10 copies of 66 precede 7 more
         // bytes, 9 are dropped, the rest decodes to 8, and 8 + 9 = 17 exceeds 15.
         std::vector<uint8_t> once;
         int dropped = 0;
         for (int i = 0; i < buffer_bytes; ++i) {
           bool repeat = false;
           if (i >= l.emulate && i < l.scan.legacy_end)
             for (int k = l.emulate; k < i; ++k) repeat |= c.bytes[k] == c.bytes[i];
           if (repeat) {
             ++dropped;
             continue;
           }
           once.push_back(c.bytes[i]);
         }
         if (!dropped) return false;
         // The bytes beyond the buffer are unknown, so zeros stand in for them.
         once.resize(buffer_bytes, 0);
         decoder_view d = run_decoder(once.data(), buffer_bytes, c.long_mode);
         return d.ret == 0 && d.length + dropped > buffer_bytes && d.length > buffer_bytes - dropped;
       }},
      {"capstone-67-with-evex",
       "67 before an EVEX instruction: capstone keeps 64-bit address forms; objdump agrees with the decoder",
       [](const instruction_case& c) {
         byte_layout l = layout_of(c.bytes, c.long_mode);
         const decoded_instruction_record& r = c.decoded.record;
         // objdump must confirm the decoder's length here, because the rule itself does not
         // predict one.
         return c.is_capstone && c.long_mode && has_prefix(c.bytes, l, 0x67) && r.vex_prefix.bytes[0] == 0x62 &&
                c.decoded.ret == 0 && c.by_objdump.valid && c.by_objdump.length == c.decoded.length;
       }},
      {"capstone-endbr-opcode",
       "ENDBR32/64 (F3 0F 1E FB/FA): capstone counts the fixed ModRM byte as part of the opcode",
       [](const instruction_case& c) {
         byte_layout l = layout_of(c.bytes, c.long_mode);
         const decoded_instruction_record& r = c.decoded.record;
         return c.is_capstone && l.escape_map == 1 && l.opcode == 0x1e && c.decoded.ret == 0 &&
                (r.modrm.bytes[0] == 0xfa || r.modrm.bytes[0] == 0xfb) && c.decoded.length == c.other.length;
       }},
      {"capstone-drops-66",
       "capstone leaves out of its prefix list a 66 that a mandatory F2/F3 overrides or that AAM/AAD "
       "or PadLock (0F A6/A7) ignore; everything else agrees",
       [](const instruction_case& c) {
         byte_layout l = layout_of(c.bytes, c.long_mode);
         if (!c.is_capstone || c.decoded.ret || c.decoded.length != c.other.length || !l.scan.has66 ||
             c.other.operand_size_prefix)
           return false;
         uint8_t op = c.bytes[l.opcode_at];
         bool rep = has_prefix(c.bytes, l, 0xf2) || has_prefix(c.bytes, l, 0xf3);
         bool padlock = l.escape_map == 1 && (l.opcode == 0xa6 || l.opcode == 0xa7);
         return (rep && l.escape_map) || padlock || (!l.escape_map && (op == 0xd4 || op == 0xd5));
       }},
      {"3dnow-suffix",
       "a 3DNow! instruction (0F 0F) ends in an opcode byte, which the decoder reads as its byte "
       "immediate; capstone counts it as opcode, so only the fields differ",
       [](const instruction_case& c) {
         byte_layout l = layout_of(c.bytes, c.long_mode);
         return c.is_capstone && l.escape_map == 1 && l.opcode == 0x0f && c.decoded.ret == 0 &&
                c.decoded.length == c.other.length && c.decoded.immediate_bytes == 1;
       }},
      {"xop-not-decoded",
       "XOP (8F with a map field of 8 or more) is no prefix to the decoder, which takes 8F as POP Ev",
       [](const instruction_case& c) {
         byte_layout l = layout_of(c.bytes, c.long_mode);
         int at = l.opcode_at;
         // POP Ev needs a zero reg field in the next byte. A map field of 8 or more, in the low
         // five bits, makes that field nonzero, so the two readings cannot be confused.
         if (l.escape_map || at + 1 >= buffer_bytes || c.bytes[at] != 0x8f || (c.bytes[at + 1] & 0x1f) < 8) return false;
         const decoded_instruction_record& r = c.decoded.record;
         return c.decoded.ret == 0 && r.opcode.bytes[0] == 0x8f && r.modrm.nbytes == 1;
       }},
      {"sse4a-immediate-forms",
       "EXTRQ/INSERTQ with two byte immediates (66 or F2 0F 78, AMD) share their table cells with the "
       "EVEX conversions of the Intel map, which the decoder's tables hold",
       [](const instruction_case& c) {
         byte_layout l = layout_of(c.bytes, c.long_mode);
         bool sse4a_prefix = has_prefix(c.bytes, l, 0x66) || has_prefix(c.bytes, l, 0xf2);
         // Equal but for the two immediate bytes: 66 0F 78 C0 is 4 bytes against 6.
         return l.escape_map == 1 && l.opcode == 0x78 && sse4a_prefix && c.decoded.ret == 0 &&
                c.decoded.length == c.other.length - 2;
       }},
  };
  return rules;
}

// ---- the run ---------------------------------------------------------------

struct tally {
  // For one disassembler, instructions = rejected + compared, and compared = matched + the
  // explained counts + unexplained.
  uint64_t instructions = 0;
  uint64_t compared = 0;
  uint64_t matched = 0;
  uint64_t rejected = 0;  // the disassembler accepts no instruction there
  uint64_t unexplained = 0;
  std::map<std::string, uint64_t> explained;
  std::map<std::string, std::pair<uint64_t, uint64_t>> by_class;  // compared, matched
  std::map<std::string, uint64_t> decoder_only;  // rejected by the disassembler, decoded by the decoder
};

std::string class_key(const generated_instruction& g) {
  // The map number is added for the encodings listed below; the others are told apart by their
  // class name alone.
  std::string key = decoder_streams::encoding_class_name(g.kind);
  if (g.kind == encoding_class::vex3 || g.kind == encoding_class::evex || g.kind == encoding_class::xop ||
      g.kind == encoding_class::rex2)
    key += " map " + std::to_string(g.map);
  return key;
}

// Set from the command line in main. run_mode works on a copy, because a sweep raises count for
// that mode.
struct options {
  uint64_t count = 20000;
  uint64_t seed = 1;
  int modes = 3;  // bit 0: 32-bit, bit 1: 64-bit
  std::string objdump = "objdump";
  std::string work = "/tmp";
  // Upper bound on the failures printed per mode; the counts go on beyond it.
  int show = 20;
  std::string single;  // --case: one buffer, in hex
  bool sweep = false;  // every opcode under every prefix column first
};

// Every view of one buffer and the rules that would explain a difference.
int explain_one(const options& opt) {
  uint8_t bytes[buffer_bytes] = {};
  // Two digits make a byte, with no separators, and digits past 15 bytes are ignored; a shorter
  // string leaves zeros behind it. An odd last digit forms a byte alone: 0fb gives 0F 0B.
  for (size_t i = 0; i + 1 < opt.single.size() + 1 && i / 2 < buffer_bytes; i += 2)
    bytes[i / 2] = static_cast<uint8_t>(strtoul(opt.single.substr(i, 2).c_str(), nullptr, 16));
  for (bool long_mode : {false, true}) {
    if (!(opt.modes & (long_mode ? 2 : 1))) continue;
    capstone_disassembler capstone(long_mode);
    decoder_view d = run_decoder(bytes, buffer_bytes, long_mode);
    disassembly x = capstone.run(bytes, buffer_bytes);
    printf("%s: decoder ret %d len %d modrm@%d disp %d imm %d attr %08x | capstone %s len %d modrm@%d disp %d imm %d: %s\n",
           long_mode ? "64-bit" : "32-bit", d.ret, d.length, d.modrm_offset, d.displacement_bytes, d.immediate_bytes,
           d.attribute, x.valid ? "valid" : "rejects", x.length, x.modrm_offset, x.displacement_bytes, x.immediate_bytes,
           x.text.c_str());
    std::vector<uint8_t> text(bytes, bytes + buffer_bytes);
    text.resize(slot_bytes, 0x90);
    disassembly o = run_objdump(opt.objdump, opt.work, text, 1, long_mode)[0];
    printf("        objdump %s len %d: %s\n", o.valid ? "valid" : "rejects", o.length, o.text.c_str());
    instruction_case c{long_mode, bytes, d, x, true, o};
    // Prints each rule that fits, whereas run_mode stops at the first.
    for (const difference_rule& r : difference_rules())
      if (r.explains(c)) printf("  explained by %s\n", r.name);
  }
  return 0;
}

std::string hex_bytes(const uint8_t* b, int n) {
  std::string s;
  char buf[4];
  for (int i = 0; i < n; ++i) {
    snprintf(buf, sizeof(buf), "%02x", b[i]);
    if (i) s += ' ';
    s += buf;
  }
  return s;
}

// What the disassembler says differently, or "" when it agrees.
std::string disagreement(const decoder_view& d, const disassembly& x, bool capstone) {
  // run_mode asks only about instructions the disassembler accepts, so a decoder error is a
  // disagreement in itself.
  if (d.ret) return "decoder " + std::to_string(d.ret);
  if (d.length != x.length) return "length";
  if (!capstone) return "";
  if (d.modrm_offset != x.modrm_offset) return "modrm";
  // Capstone gives a memory offset as a displacement.
  bool memory_offset = d.attribute & insn_attr::has_memory_offset;
  // For A1 with an 8-byte address in 64-bit mode the decoder has 8 immediate bytes, compared here
  // as displacement 8 and immediate 0.
  int displacement = memory_offset ? d.immediate_bytes : d.displacement_bytes;
  int immediate = memory_offset ? 0 : d.immediate_bytes;
  if (displacement != x.displacement_bytes) return "displacement";
  if ((immediate != 0) != (x.immediate_bytes != 0)) return "immediate";
  const decoded_instruction_record& r = d.record;
  if (d.record.address_bytes != x.address_bytes) return "address size";
  bool has66 = false;
  for (uint8_t b : r.prefixes.bytes) has66 |= b == 0x66;
  if (has66 != x.operand_size_prefix) return "66 prefix";
  // Capstone gives VEX and EVEX payload bytes where the opcode would be.
  if (!r.vex_prefix.nbytes) {
    if (memcmp(r.opcode.bytes, x.opcode, r.opcode.nbytes) != 0) return "opcode";
    if (r.rex_prefix.nbytes == 1 && r.rex_prefix.bytes[0] != x.rex) return "REX";
  }
  return "";
}

// The decoder's own promise about its buffer: a decoded instruction decodes
// the same from a buffer cut right after it, and one byte shorter gives -61.
bool cut_buffers_agree(const uint8_t* bytes, const decoder_view& d, bool long_mode) {
  if (d.ret) return true;
  decoded_instruction_record r{};
  int mode = long_mode ? insn_mode_64bit : insn_mode_32bit;
  // For an instruction of 5 bytes, a 5-byte buffer must give length 5 and a 4-byte one
  // insn_error_past_buffer. This catches a result that depends on bytes after the instruction, and
  // a length that counts bytes the decoder did not need.
  if (decode_instruction(&r, bytes, d.length, mode) != 0 || r.length != d.length) return false;
  return decode_instruction(&r, bytes, d.length - 1, mode) == insn_error_past_buffer;
}

// Generates one mode's instructions, has them disassembled by objdump in one batch and by capstone
// one at a time, and returns true when no cut-buffer check failed and no mismatch was left
// unexplained.
bool run_mode(options opt, bool long_mode) {
  const char* mode_name = long_mode ? "64-bit" : "32-bit";
  // Doubling the seed and adding the mode gives the two modes different generator seeds: seed 1
  // becomes 2 and 3, seed 2 becomes 4 and 5.
  decoder_streams::stream_generator gen(opt.seed * 2 + (long_mode ? 1 : 0), long_mode, opt.sweep);
  if (opt.sweep) opt.count += decoder_streams::stream_generator::sweep_size(long_mode);
  std::vector<generated_instruction> cases(opt.count);
  // A slot is one byte longer than the buffer and keeps a NOP there, so neighbouring buffers do
  // not touch.
  std::vector<uint8_t> text(opt.count * slot_bytes, 0x90);
  for (uint64_t i = 0; i < opt.count; ++i) {
    cases[i] = gen.next();
    memcpy(&text[i * slot_bytes], cases[i].bytes.data(), buffer_bytes);
  }
  // One process serves the whole batch; the result at index i belongs to slot i and so to
  // cases[i].
  std::vector<disassembly> by_objdump = run_objdump(opt.objdump, opt.work, text, opt.count, long_mode);
  capstone_disassembler capstone(long_mode);

  tally tallies[2];
  const char* names[2] = {"capstone", "objdump"};
  uint64_t cut_failures = 0, decoded_ok = 0;
  std::map<int, uint64_t> class_counts;
  std::map<int, std::vector<bool>> opcode_cover;  // (class*64 + map) -> opcodes seen
  // Shared by cut-buffer failures and the mismatches of both disassemblers, so the print limit
  // covers them together.
  int shown = 0;

  for (uint64_t i = 0; i < opt.count; ++i) {
    const generated_instruction& g = cases[i];
    const uint8_t* bytes = g.bytes.data();
    decoder_view d = run_decoder(bytes, buffer_bytes, long_mode);
    decoded_ok += d.ret == 0;
    if (!cut_buffers_agree(bytes, d, long_mode)) {
      ++cut_failures;
      if (shown++ < opt.show) printf("  %s cut-buffer check failed: %s\n", mode_name, hex_bytes(bytes, buffer_bytes).c_str());
    }
    ++class_counts[static_cast<int>(g.kind)];
    // Class and map are packed into one key that the report splits by / 64 and % 64, so map
    // numbers must stay below 64. The vector is empty when a key is new, and the resize gives it
    // its 256 cells.
    auto& cover = opcode_cover[static_cast<int>(g.kind) * 64 + g.map];
    cover.resize(256);
    cover[g.opcode] = true;

    disassembly by_capstone = capstone.run(bytes, buffer_bytes);
    const disassembly* views[2] = {&by_capstone, &by_objdump[i]};
    for (int k = 0; k < 2; ++k) {
      tally& t = tallies[k];
      const disassembly& x = *views[k];
      ++t.instructions;
      // A refusal is counted but does not fail the run; decoder_only records the encodings where
      // the decoder accepted such bytes.
      if (!x.valid) {
        ++t.rejected;
        if (d.ret == 0) ++t.decoder_only[class_key(g)];
        continue;
      }
      ++t.compared;
      auto& per_class = t.by_class[class_key(g)];
      ++per_class.first;
      std::string what = disagreement(d, x, k == 0);
      if (what.empty()) {
        ++t.matched;
        ++per_class.second;
        continue;
      }
      instruction_case c{long_mode, bytes, d, x, k == 0, by_objdump[i]};
      const difference_rule* rule = nullptr;
      // The first match wins, so a disagreement is counted under one name even if several rules
      // fit.
      for (const difference_rule& r : difference_rules())
        if (r.explains(c)) {
          rule = &r;
          break;
        }
      if (rule) {
        ++t.explained[rule->name];
        continue;
      }
      // Reached when no rule fits; one such case is enough to fail the mode.
      ++t.unexplained;
      if (shown++ < opt.show)
        printf("  %s %s %s: %s | decoder ret %d len %d modrm@%d disp %d imm %d | %s len %d modrm@%d disp %d imm %d: %s\n",
               mode_name, names[k], what.c_str(), hex_bytes(bytes, buffer_bytes).c_str(), d.ret, d.length, d.modrm_offset,
               d.displacement_bytes, d.immediate_bytes, names[k], x.length, x.modrm_offset, x.displacement_bytes,
               x.immediate_bytes, x.text.c_str());
    }
  }

  printf("%s mode: %" PRIu64 " instructions, %" PRIu64 " decoded by the decoder, %" PRIu64 " cut-buffer failures\n",
         mode_name, opt.count, decoded_ok, cut_failures);
  printf("  coverage:");
  for (auto& [cls, n] : class_counts)
    printf(" %s %" PRIu64, decoder_streams::encoding_class_name(static_cast<encoding_class>(cls)), n);
  printf("\n  opcode cells seen:");
  for (auto& [key, seen] : opcode_cover) {
    int n = 0;
    for (bool b : seen) n += b;
    printf(" %s/map%d %d", decoder_streams::encoding_class_name(static_cast<encoding_class>(key / 64)), key % 64, n);
  }
  printf("\n");
  bool ok = cut_failures == 0;
  for (int k = 0; k < 2; ++k) {
    const tally& t = tallies[k];
    uint64_t explained = 0;
    for (auto& [name, n] : t.explained) explained += n;
    printf("  %-8s compared %" PRIu64 ", matched %" PRIu64 ", explained %" PRIu64 ", unexplained %" PRIu64
           ", rejected by %s %" PRIu64 "\n",
           names[k], t.compared, t.matched, explained, t.unexplained, names[k], t.rejected);
    for (auto& [name, n] : t.explained) printf("           %-34s %" PRIu64 "\n", name.c_str(), n);
    printf("           compared/matched by encoding:");
    for (auto& [key, n] : t.by_class) printf(" [%s %" PRIu64 "/%" PRIu64 "]", key.c_str(), n.first, n.second);
    printf("\n           rejected by %s but decoded:", names[k]);
    for (auto& [key, n] : t.decoder_only) printf(" [%s %" PRIu64 "]", key.c_str(), n);
    printf("\n");
    ok &= t.unexplained == 0;
  }
  return ok;
}

}  // namespace

// Exit status: 0 when the modes run passed, 1 when one failed, 2 for bad arguments or a tool that
// could not be run. --case makes no pass or fail decision and returns explain_one's 0.
int main(int argc, char** argv) {
  options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument by advancing the loop's own index, so the value is not parsed as an
    // option afterwards.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--count") opt.count = strtoull(value().c_str(), nullptr, 0);
    else if (a == "--seed") opt.seed = strtoull(value().c_str(), nullptr, 0);
    else if (a == "--objdump") opt.objdump = value();
    else if (a == "--work") opt.work = value();
    else if (a == "--show") opt.show = atoi(value().c_str());
    else if (a == "--case") opt.single = value();
    else if (a == "--sweep") opt.sweep = true;
    else if (a == "--mode") {
      std::string m = value();
      opt.modes = m == "32" ? 1 : m == "64" ? 2 : 3;
    } else {
      fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (opt.count == 0) {
    fprintf(stderr, "--count must be positive\n");
    return 2;
  }
  // Comes before the first decode and before the rules look into the opcode tables.
  fill_decoder_table_index();
  if (!opt.single.empty()) return explain_one(opt);
  printf("rules of the explained differences:\n");
  for (const difference_rule& r : difference_rules()) printf("  %-28s %s\n", r.name, r.reason);
  bool ok = true;
  // &= does not short-circuit, so the 64-bit mode is run and reported even after a 32-bit failure.
  if (opt.modes & 1) ok &= run_mode(opt, false);
  if (opt.modes & 2) ok &= run_mode(opt, true);
  printf("%s\n", ok ? "oracle: no unexplained mismatch" : "oracle: UNEXPLAINED MISMATCHES");
  return ok ? 0 : 1;
}
