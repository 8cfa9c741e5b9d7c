// Reading ELF64 little-endian files for host tools. Every table is checked
// against the file's size before it is read: a truncated or hostile file
// gives an elf64_error, never a read outside the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// The packed records in this header mirror the file's byte layout, so that they can be copied
// straight out of it. Fields must not be added or reordered; the assertions after each record stop
// the build if an offset moves.
struct __attribute__((packed)) elf64_file_header {
    // Bytes 0 to 3 are the magic, byte 4 the class and byte 5 the data encoding; parse_elf64
    // checks these and ignores the rest.
    uint8_t e_ident[16];
    uint16_t e_type;
    uint16_t e_machine;
    uint32_t e_version;
    uint64_t e_entry;
    uint64_t e_phoff;
    uint64_t e_shoff;
    uint32_t e_flags;
    uint16_t e_ehsize;
    // The distance between program headers, which may exceed the size of the record below;
    // e_shentsize plays the same part for section headers.
    uint16_t e_phentsize;
    uint16_t e_phnum;
    uint16_t e_shentsize;
    uint16_t e_shnum;
    // Index of the section whose strings name the sections, or section_index_undefined when there
    // is none.
    uint16_t e_shstrndx;
};
static_assert(offsetof(elf64_file_header, e_type) == 0x10);
static_assert(offsetof(elf64_file_header, e_machine) == 0x12);
static_assert(offsetof(elf64_file_header, e_version) == 0x14);
static_assert(offsetof(elf64_file_header, e_entry) == 0x18);
static_assert(offsetof(elf64_file_header, e_phoff) == 0x20);
static_assert(offsetof(elf64_file_header, e_shoff) == 0x28);
static_assert(offsetof(elf64_file_header, e_flags) == 0x30);
static_assert(offsetof(elf64_file_header, e_ehsize) == 0x34);
static_assert(offsetof(elf64_file_header, e_phentsize) == 0x36);
static_assert(offsetof(elf64_file_header, e_phnum) == 0x38);
static_assert(offsetof(elf64_file_header, e_shentsize) == 0x3a);
static_assert(offsetof(elf64_file_header, e_shnum) == 0x3c);
static_assert(offsetof(elf64_file_header, e_shstrndx) == 0x3e);
static_assert(sizeof(elf64_file_header) == 64);

// parse_elf64 checks only that the table of these records lies in the file. The range given by
// p_offset and p_filesz is not compared with the file's size, so code that reads segment data has
// to do that first.
struct __attribute__((packed)) elf64_program_header {
    uint32_t p_type;
    uint32_t p_flags;
    uint64_t p_offset;
    uint64_t p_vaddr;
    uint64_t p_paddr;
    uint64_t p_filesz;
    // May be larger than p_filesz; the bytes beyond the file part are zero in memory.
    uint64_t p_memsz;
    uint64_t p_align;
};
static_assert(offsetof(elf64_program_header, p_flags) == 0x04);
static_assert(offsetof(elf64_program_header, p_offset) == 0x08);
static_assert(offsetof(elf64_program_header, p_vaddr) == 0x10);
static_assert(offsetof(elf64_program_header, p_paddr) == 0x18);
static_assert(offsetof(elf64_program_header, p_filesz) == 0x20);
static_assert(offsetof(elf64_program_header, p_memsz) == 0x28);
static_assert(offsetof(elf64_program_header, p_align) == 0x30);
static_assert(sizeof(elf64_program_header) == 56);

struct __attribute__((packed)) elf64_section_header {
    // An offset into the section name table, not an index. The resolved text is in
    // elf64_section::name.
    uint32_t sh_name;
    uint32_t sh_type;
    uint64_t sh_flags;
    uint64_t sh_addr;
    uint64_t sh_offset;
    uint64_t sh_size;
    // The meaning depends on the type: a symbol table links to its string table, a relocation
    // section to its symbol table.
    uint32_t sh_link;
    // For a relocation section, the index of the section the relocations apply to.
    uint32_t sh_info;
    uint64_t sh_addralign;
    uint64_t sh_entsize;
};
static_assert(offsetof(elf64_section_header, sh_type) == 0x04);
static_assert(offsetof(elf64_section_header, sh_flags) == 0x08);
static_assert(offsetof(elf64_section_header, sh_addr) == 0x10);
static_assert(offsetof(elf64_section_header, sh_offset) == 0x18);
static_assert(offsetof(elf64_section_header, sh_size) == 0x20);
static_assert(offsetof(elf64_section_header, sh_link) == 0x28);
static_assert(offsetof(elf64_section_header, sh_info) == 0x2c);
static_assert(offsetof(elf64_section_header, sh_addralign) == 0x30);
static_assert(offsetof(elf64_section_header, sh_entsize) == 0x38);
static_assert(sizeof(elf64_section_header) == 64);

// Field order differs from the 32-bit format, where value and size come before the info byte.
struct __attribute__((packed)) elf64_symbol_entry {
    uint32_t st_name;
    uint8_t st_info;
    uint8_t st_other;
    uint16_t st_shndx;
    uint64_t st_value;
    uint64_t st_size;
};
static_assert(offsetof(elf64_symbol_entry, st_info) == 0x04);
static_assert(offsetof(elf64_symbol_entry, st_other) == 0x05);
static_assert(offsetof(elf64_symbol_entry, st_shndx) == 0x06);
static_assert(offsetof(elf64_symbol_entry, st_value) == 0x08);
static_assert(offsetof(elf64_symbol_entry, st_size) == 0x10);
static_assert(sizeof(elf64_symbol_entry) == 24);

struct __attribute__((packed)) elf64_rela_entry {
    uint64_t r_offset;
    // Symbol index in the upper 32 bits, relocation type in the lower 32; elf64_rela_sections
    // splits them.
    uint64_t r_info;
    int64_t r_addend;
};
static_assert(offsetof(elf64_rela_entry, r_info) == 0x08);
static_assert(offsetof(elf64_rela_entry, r_addend) == 0x10);
static_assert(sizeof(elf64_rela_entry) == 24);

constexpr uint8_t elf_class_64 = 2;
constexpr uint8_t elf_data_little_endian = 1;
// This and the machine number are for callers: parse_elf64 accepts any file type and machine.
constexpr uint16_t elf_type_executable = 2;
constexpr uint16_t elf_machine_x86_64 = 62;

constexpr uint32_t segment_type_load = 1;
constexpr uint32_t segment_flag_execute = 1;

constexpr uint32_t section_type_symbol_table = 2;
constexpr uint32_t section_type_string_table = 3;
constexpr uint32_t section_type_rela = 4;
constexpr uint32_t section_type_nobits = 8;
// Relocations without an explicit addend. elf64_rela_sections passes over such sections, so a
// caller that must not miss any has to look for this type itself.
constexpr uint32_t section_type_rel = 9;
constexpr uint32_t section_type_dynamic_symbols = 11;
constexpr uint64_t section_flag_alloc = 2;

constexpr uint16_t section_index_undefined = 0;
// Symbol section indices from here up are special markers such as section_index_absolute, and must
// not be used to index the section list.
constexpr uint16_t section_index_reserved_low = 0xff00;
constexpr uint16_t section_index_absolute = 0xfff1;

// Derives from std::runtime_error, so a tool's general handler for std::exception reports it as
// well.
class elf64_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct elf64_section {
    // Equals the position in elf64_file::sections, because parse_elf64 appends the sections in
    // file order.
    uint32_t index;
    std::string name;
    elf64_section_header header;
};

// Holds its own copy of the name, so it stays valid after the elf64_file is gone.
struct elf64_symbol {
    uint32_t index;
    std::string name;
    uint64_t value;
    uint64_t size;
    uint8_t info;
    uint8_t other;
    // Taken from the file unchecked: it may be undefined or one of the reserved values, so compare
    // it before looking up a section.
    uint16_t section_index;
};

struct elf64_relocation {
    uint64_t offset;
    uint32_t type;
    // Less than the number of entries in the linked symbol table, hence a valid position in what
    // elf64_symbols returns for it.
    uint32_t symbol_index;
    int64_t addend;
};

// Both section indices and the symbol table index refer to elf64_file::sections and have been
// checked to exist there.
struct elf64_rela_section {
    uint32_t section_index;
    uint32_t target_section_index;
    uint32_t symbol_table_index;
    std::vector<elf64_relocation> relocations;
};

struct elf64_file {
    // The complete file. The headers below are copies, so changing them does not change these
    // bytes, and spans from elf64_section_bytes point in here.
    std::vector<uint8_t> bytes;
    elf64_file_header header;
    std::vector<elf64_program_header> program_headers;
    // Empty when the file has no section-header table.
    std::vector<elf64_section> sections;
};

// Checks the identification, both header tables, every section's data
// range and every section name.
elf64_file parse_elf64(std::vector<uint8_t> bytes);
// Loads the whole file and passes it to parse_elf64; a file that cannot be opened gives an
// elf64_error too.
elf64_file read_elf64(const std::filesystem::path& path);

// End of the section-header table (e_shoff + e_shnum * e_shentsize), or the
// end of the ELF header when there is none.
uint64_t elf64_section_header_table_end(const elf64_file& file);

// Contents of a section (empty for SHT_NOBITS).
std::span<const uint8_t> elf64_section_bytes(const elf64_file& file, uint32_t section_index);

// Symbols of a SHT_SYMTAB or SHT_DYNSYM section, names resolved through its
// linked string table.
std::vector<elf64_symbol> elf64_symbols(const elf64_file& file, uint32_t symbol_table_index);

// Every SHT_RELA section with its entries; each entry's symbol index is
// checked against the linked symbol table.
std::vector<elf64_rela_section> elf64_rela_sections(const elf64_file& file);
