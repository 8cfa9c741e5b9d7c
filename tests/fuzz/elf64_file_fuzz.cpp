// The host tools' ELF reader on any bytes: it either refuses them with an
// elf64_error or gives tables that lie inside the file, and every later
// query (section bytes, symbols, relocation sections) keeps to it too. Any
// other exception escapes and is a finding.
#include "fuzz_support.h"
#include "tools/payload/elf64_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  elf64_file file;
  try {
    file = parse_elf64(bytes);
  } catch (const elf64_error&) {
    return 0;
  }
  const elf64_file_header& h = file.header;
  REQUIRE(file.bytes == bytes);
  REQUIRE(file.program_headers.size() == h.e_phnum);
  REQUIRE(file.sections.size() == h.e_shnum);
  REQUIRE(elf64_section_header_table_end(file) <= size);
  for (size_t i = 0; i < file.program_headers.size(); i++)
    REQUIRE(std::memcmp(&file.program_headers[i], data + h.e_phoff + i * h.e_phentsize, 56) == 0);

  for (const elf64_section& section : file.sections) {
    std::span<const uint8_t> contents = elf64_section_bytes(file, section.index);
    if (section.header.sh_type == section_type_nobits) {
      REQUIRE(contents.empty());
    } else {
      REQUIRE(contents.size() == section.header.sh_size);
      REQUIRE(contents.empty() || (contents.data() >= file.bytes.data() &&
                                   contents.data() + contents.size() <= file.bytes.data() + size));
    }
    if (section.header.sh_type != section_type_symbol_table &&
        section.header.sh_type != section_type_dynamic_symbols)
      continue;
    try {
      std::vector<elf64_symbol> symbols = elf64_symbols(file, section.index);
      REQUIRE(symbols.size() == section.header.sh_size / sizeof(elf64_symbol_entry));
      for (const elf64_symbol& s : symbols) REQUIRE(s.name.find('\0') == std::string::npos);
    } catch (const elf64_error&) {
    }
  }
  try {
    elf64_section_bytes(file, static_cast<uint32_t>(file.sections.size()));
    REQUIRE(false);
  } catch (const elf64_error&) {
  }
  try {
    for (const elf64_rela_section& rela : elf64_rela_sections(file)) {
      REQUIRE(rela.target_section_index < file.sections.size());
      uint64_t symbols = file.sections[rela.symbol_table_index].header.sh_size / sizeof(elf64_symbol_entry);
      for (const elf64_relocation& r : rela.relocations) REQUIRE(r.symbol_index < symbols);
    }
  } catch (const elf64_error&) {
  }
  return 0;
}
