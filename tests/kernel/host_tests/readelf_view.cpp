/*
 * Builds an elf_view by running readelf once per table and picking its text output apart line by
 * line. read_elf loads the raw bytes first, then hands each command's output to one parser, and
 * each parser fills its own part of the same view, so their order does not matter. Rows are
 * recognised by word count and leading tokens, and others are skipped. A file that won't open or a
 * command that fails is recorded as a test failure, not thrown, so callers can receive a partly
 * filled view.
 */
#include "readelf_view.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

uint64_t hex(const std::string& text) { return std::stoull(text, nullptr, 16); }

// With no colon, npos + 1 wraps to 0 and the whole line is returned without its leading spaces.
std::string after_colon(const std::string& line) {
  size_t colon = line.find(':');
  size_t start = line.find_first_not_of(' ', colon + 1);
  return start == std::string::npos ? "" : line.substr(start);
}

void parse_header(elf_view& elf, const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("  Class:") == 0) elf.elf_class = after_colon(line);
    if (line.find("  Machine:") == 0) elf.machine = after_colon(line);
    if (line.find("  Type:") == 0) elf.file_type = words(after_colon(line)).at(0);
    if (line.find("  Entry point address:") == 0) elf.entry = hex(after_colon(line));
  }
}

// "  LOAD 0x200000 0xffffffff81000000 0x1000000 0x4174 0x4174 R E 0x200000"
void parse_program_headers(elf_view& elf, const std::string& text) {
  std::istringstream in(text);
  bool table = false;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> w = words(line);
    if (!w.empty() && w[0] == "Type" && w.size() > 1 && w[1] == "Offset") {
      table = true;
      continue;
    }
    if (!table) continue;
    // A row has at least eight words: type, five numbers, one flag and the alignment. The blank
    // line after the table ends the scan, which keeps the section-to-segment mapping out.
    if (w.size() < 8 || w[1].rfind("0x", 0) != 0) {
      if (w.empty()) break;
      continue;
    }
    program_header p{w[0], hex(w[1]), hex(w[2]), hex(w[3]), hex(w[4]), hex(w[5]), hex(w.back()), ""};
    // Flags may span several words, so everything between memsz and the last word is joined: in
    // the row above, words 6 and 7 give "R E" and word 8 is the alignment.
    for (size_t i = 6; i + 1 < w.size(); ++i) p.flags += (p.flags.empty() ? "" : " ") + w[i];
    elf.program_headers.push_back(p);
  }
}

// "  [ 1] .text PROGBITS ffffffff81000000 200000 004174 00  AX  0   0 16"
void parse_sections(elf_view& elf, const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Words are counted after the bracket because "[ 1]" splits into two words and "[10]" is one.
    size_t close = line.find(']');
    if (line.find("  [") != 0 || close == std::string::npos) continue;
    std::vector<std::string> w = words(line.substr(close + 1));
    if (w.size() < 9 || w[0] == "Name") continue;
    // An empty flags column leaves nine words, and w[6] is then the link number, so flags are
    // taken only from rows of ten.
    section_header s{w[0], w[1], w.size() >= 10 ? w[6] : "", hex(w[2]), hex(w[3]), hex(w[4])};
    if (s.type == "NULL") continue;
    elf.sections.push_back(s);
  }
}

// "    93: 0000000000123000     0 NOTYPE  GLOBAL DEFAULT  ABS fixed_anchor"
void parse_symbols(elf_view& elf, const std::string& text) {
  std::istringstream in(text);
  bool in_symtab = false;
  for (std::string line; std::getline(in, line);) {
    // Other symbol tables, such as .dynsym, number their entries from 0 too and would overwrite
    // .symtab's in the map.
    if (line.find("Symbol table '") == 0) {
      in_symtab = line.find("'.symtab'") != std::string::npos;
      continue;
    }
    std::vector<std::string> w = words(line);
    if (!in_symtab || w.size() < 7 || w[0].back() != ':' || w[0] == "Num:") continue;
    unsigned index = std::stoul(w[0]);
    elf.symbols[index] = {hex(w[1]), w[6], w.size() > 7 ? w[7] : ""};
  }
}

// "ffffffff810005f1  0000005800000002 R_X86_64_PC32  0000000000123000 fixed_anchor - 4"
void parse_relocations(elf_view& elf, const std::string& text) {
  std::istringstream in(text);
  std::string target;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Relocation section '") == 0) {
      size_t start = line.find('\'') + 1;
      std::string name = line.substr(start, line.find('\'', start) - start);
      target = name.rfind(".rela", 0) == 0 ? name.substr(5) : name;
      continue;
    }
    std::vector<std::string> w = words(line);
    if (target.empty() || w.size() < 3 || w[2].rfind("R_X86_64_", 0) != 0) continue;
    // The upper half of the info word is the symbol index: 0000005800000002 gives 0x58, entry 88.
    relocation r{target, hex(w[0]), w[2], static_cast<unsigned>(hex(w[1]) >> 32), 0};
    if (w.size() >= 7) {
      int64_t magnitude = static_cast<int64_t>(hex(w[6]));
      r.addend = w[5] == "-" ? -magnitude : magnitude;
    }
    elf.relocations.push_back(r);
  }
}

}  // namespace

std::string command_output(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return output;
  }
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) != 0;) output.append(buffer, n);
  int status = pclose(pipe);
  if (status != 0) ADD_FAILURE() << command << " exited with " << status;
  return output;
}

elf_view read_elf(const std::string& path) {
  elf_view elf;
  elf.path = path;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    ADD_FAILURE() << "cannot open " << path;
    return elf;
  }
  elf.bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  // -W keeps each table row on one line, which the parsers rely on.
  std::string readelf = "readelf -W ";
  parse_header(elf, command_output(readelf + "-h " + path));
  parse_program_headers(elf, command_output(readelf + "-l " + path));
  parse_sections(elf, command_output(readelf + "-S " + path));
  parse_symbols(elf, command_output(readelf + "-s " + path));
  parse_relocations(elf, command_output(readelf + "-r " + path));
  return elf;
}

std::vector<program_header> elf_view::loads() const {
  std::vector<program_header> result;
  for (const program_header& p : program_headers) {
    if (p.type == "LOAD") result.push_back(p);
  }
  return result;
}

// Returns the match with the lowest index; the pointer refers into this view's map and must not
// outlive it.
const symbol* elf_view::find_symbol(const std::string& name) const {
  for (const auto& [index, s] : symbols) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

bool elf_view::absolute_symbol(unsigned index) const {
  auto it = symbols.find(index);
  return it != symbols.end() && it->second.section == "ABS";
}

// The bound is filesz, so .bss addresses give -1. With the segment and relocation rows quoted
// above, 0xffffffff810005f1 is 0x5f1 into the segment and maps to 0x2005f1.
int64_t elf_view::file_offset_of(uint64_t vaddr) const {
  for (const program_header& p : loads()) {
    if (vaddr >= p.vaddr && vaddr - p.vaddr < p.filesz)
      return static_cast<int64_t>(p.offset + (vaddr - p.vaddr));
  }
  return -1;
}
