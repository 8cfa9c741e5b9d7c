// An ELF file as readelf describes it (header, program headers, sections,
// symbols, relocations), plus its raw bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct program_header {
  std::string type;
  uint64_t offset, vaddr, paddr, filesz, memsz, align;
  std::string flags;  // as readelf prints them, e.g. "R E"
};

struct section_header {
  std::string name, type, flags;
  uint64_t address, offset, size;
};

struct symbol {
  uint64_t value;
  std::string section;  // readelf's Ndx column: a number, ABS, UND...
  std::string name;
};

struct relocation {
  std::string section;  // the section it applies to (".text" for ".rela.text")
  uint64_t offset;      // link-time virtual address of the field
  std::string type;
  unsigned symbol_index;
  int64_t addend;
};

struct elf_view {
  std::string path;
  std::vector<uint8_t> bytes;
  std::string elf_class, machine, file_type;
  uint64_t entry = 0;
  std::vector<program_header> program_headers;
  std::vector<section_header> sections;
  std::map<unsigned, symbol> symbols;  // by symbol-table index
  std::vector<relocation> relocations;

  std::vector<program_header> loads() const;
  const symbol* find_symbol(const std::string& name) const;
  bool absolute_symbol(unsigned index) const;
  // File offset of a link-time virtual address inside a loadable segment's
  // file contents, or -1.
  int64_t file_offset_of(uint64_t vaddr) const;
};

// Runs readelf on the file; fails the current test on errors.
elf_view read_elf(const std::string& path);

// Runs a command and returns its standard output.
std::string command_output(const std::string& command);
