/*
 * Parses an ELF64 image held in memory and hands out its sections, symbols and relocations.
 * parse_elf64 validates the header, the program and section tables, the file range of each section
 * with file data and the section names, and keeps the bytes in the returned elf64_file. The later
 * lookups take that object and rely on those range checks, adding their own for entry sizes, links
 * between sections and string offsets. Failed checks throw elf64_error with a message naming the
 * offending part.
 */
#include "tools/payload/elf64_file.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// The longest result is "0x" with 16 digits and the terminator, 19 characters, so the buffer has
// room to spare.
std::string hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// [offset, offset + count * entry_size) inside [0, limit), without overflow.
bool table_inside(uint64_t offset, uint64_t count, uint64_t entry_size, uint64_t limit)
{
    uint64_t length = 0;
    uint64_t end = 0;
    // Without the overflow checks, an offset of 0xfffffffffffffff0 with one 0x40-byte entry would
    // wrap to an end of 0x30 and pass as inside the file.
    if (__builtin_mul_overflow(count, entry_size, &length) || __builtin_add_overflow(offset, length, &end))
        return false;
    return end <= limit;
}

// Copies the record out instead of casting a pointer, since file offsets need not be aligned. The
// bytes are taken in host order, so the host has to be little-endian like the file.
template <typename record> record read_record(const std::vector<uint8_t>& bytes, uint64_t offset)
{
    if (!table_inside(offset, 1, sizeof(record), bytes.size()))
        throw elf64_error("record at " + hex(offset) + " lies outside the file");
    record value;
    std::memcpy(&value, bytes.data() + offset, sizeof(record));
    return value;
}

std::string read_name(const std::vector<uint8_t>& bytes, const elf64_section_header& table, uint32_t name_offset,
                      const std::string& what)
{
    // Expects a string table whose file range parse_elf64 has checked. Refusing an offset equal to
    // the size keeps the search length below at least 1; an empty table therefore has no valid
    // name, not even at offset 0.
    if (name_offset >= table.sh_size)
        throw elf64_error(what + " name offset " + hex(name_offset) + " lies outside its string table");
    const char* start = reinterpret_cast<const char*>(bytes.data() + table.sh_offset + name_offset);
    // The search stops at the end of the string table, so a name cannot run on into whatever
    // follows it in the file.
    const void* nul = std::memchr(start, 0, table.sh_size - name_offset);
    if (!nul)
        throw elf64_error(what + " name at " + hex(name_offset) + " is not terminated inside its string table");
    return std::string(start, static_cast<const char*>(nul));
}

// The returned reference points into file.sections and lasts only as long as that vector is
// unchanged.
const elf64_section& section_at(const elf64_file& file, uint32_t index, const std::string& what)
{
    if (index >= file.sections.size())
        throw elf64_error(what + " names section " + std::to_string(index) + ", which does not exist");
    return file.sections[index];
}

uint64_t entry_count(const elf64_section& section, uint64_t entry_size, const char* kind)
{
    // The readers step through the table by the size of their own record, so a different entry
    // size would make them read misplaced fields. The check also rules out zero ahead of the
    // division.
    if (section.header.sh_entsize != entry_size)
        throw elf64_error(std::string(kind) + " section " + section.name + " has entry size " +
                          hex(section.header.sh_entsize) + ", expected " + hex(entry_size));
    if (section.header.sh_size % entry_size != 0)
        throw elf64_error(std::string(kind) + " section " + section.name + " size " + hex(section.header.sh_size) +
                          " is not a whole number of entries");
    return section.header.sh_size / entry_size;
}

// Both the full and the dynamic symbol table use the same entry layout, so the callers treat them
// alike.
bool is_symbol_table(const elf64_section& section)
{
    return section.header.sh_type == section_type_symbol_table ||
           section.header.sh_type == section_type_dynamic_symbols;
}

// Checks the index, the section type and the entry size in that order, so a caller that gets a
// count back may use the index directly.
uint64_t symbol_count(const elf64_file& file, uint32_t symbol_table_index, const std::string& what)
{
    const elf64_section& table = section_at(file, symbol_table_index, what);
    if (!is_symbol_table(table))
        throw elf64_error(what + " names section " + table.name + ", which is not a symbol table");
    return entry_count(table, sizeof(elf64_symbol_entry), "symbol table");
}

} // namespace

elf64_file parse_elf64(std::vector<uint8_t> bytes)
{
    elf64_file file;
    // The bytes are moved first and read through a reference afterwards, so the parsed file owns
    // the very data that was checked.
    file.bytes = std::move(bytes);
    const std::vector<uint8_t>& data = file.bytes;
    if (data.size() < sizeof(elf64_file_header))
        throw elf64_error("file of " + std::to_string(data.size()) + " bytes is too short for an ELF64 header");
    file.header = read_record<elf64_file_header>(data, 0);
    const elf64_file_header& h = file.header;

    if (std::memcmp(h.e_ident,
                    "\x7f"
                    "ELF",
                    4) != 0)
        throw elf64_error("not an ELF file (bad magic)");
    // Byte 4 of the identification holds the class and byte 5 the data encoding. Both are checked
    // before any wider field is used, as they decide how those fields are laid out.
    if (h.e_ident[4] != elf_class_64)
        throw elf64_error("not an ELF64 file (class " + std::to_string(h.e_ident[4]) + ")");
    if (h.e_ident[5] != elf_data_little_endian)
        throw elf64_error("not a little-endian ELF file (data encoding " + std::to_string(h.e_ident[5]) + ")");

    if (h.e_phnum != 0) {
        // 0xffff means the real count is elsewhere; nothing we read uses that.
        if (h.e_phnum == 0xffff)
            throw elf64_error("extended program header numbering is not supported");
        // Larger entries are accepted: the loop steps by the size the file states and reads the
        // first 56 bytes of each.
        if (h.e_phentsize < sizeof(elf64_program_header))
            throw elf64_error("program header entry size " + std::to_string(h.e_phentsize) + " is below 56");
        if (!table_inside(h.e_phoff, h.e_phnum, h.e_phentsize, data.size()))
            throw elf64_error("program header table at " + hex(h.e_phoff) + " (" + std::to_string(h.e_phnum) +
                              " entries) extends past the end of the file");
        for (uint64_t i = 0; i < h.e_phnum; i++)
            file.program_headers.push_back(read_record<elf64_program_header>(data, h.e_phoff + i * h.e_phentsize));
    }

    // A count of zero with a table offset set is how ELF says that the real count is in section 0,
    // which is refused here. With both zero the file just has no sections.
    if (h.e_shnum == 0) {
        if (h.e_shoff != 0)
            throw elf64_error("extended section numbering is not supported");
        return file;
    }
    if (h.e_shentsize < sizeof(elf64_section_header))
        throw elf64_error("section header entry size " + std::to_string(h.e_shentsize) + " is below 64");
    if (!table_inside(h.e_shoff, h.e_shnum, h.e_shentsize, data.size()))
        throw elf64_error("section header table at " + hex(h.e_shoff) + " (" + std::to_string(h.e_shnum) +
                          " entries) extends past the end of the file");
    for (uint32_t i = 0; i < h.e_shnum; i++) {
        elf64_section section{i, {}, read_record<elf64_section_header>(data, h.e_shoff + uint64_t{i} * h.e_shentsize)};
        const elf64_section_header& s = section.header;
        // A SHT_NOBITS section occupies memory but no file bytes, so its offset and size say
        // nothing about the file and are not compared with it.
        if (s.sh_type != section_type_nobits && !table_inside(s.sh_offset, 1, s.sh_size, data.size()))
            throw elf64_error("section " + std::to_string(i) + " data at " + hex(s.sh_offset) + " (" + hex(s.sh_size) +
                              " bytes) extends past the end of the file");
        file.sections.push_back(section);
    }

    // Without a name table the sections are still usable, with empty names.
    if (h.e_shstrndx == section_index_undefined)
        return file;
    if (h.e_shstrndx >= h.e_shnum)
        throw elf64_error("section name table index " + std::to_string(h.e_shstrndx) + " does not exist");
    const elf64_section_header names = file.sections[h.e_shstrndx].header;
    if (names.sh_type != section_type_string_table)
        throw elf64_error("section name table is not a string table");
    // Names need a second pass, because the string table may come later in the section list than
    // the sections it names.
    for (elf64_section& section : file.sections)
        section.name = read_name(data, names, section.header.sh_name, "section " + std::to_string(section.index));
    return file;
}

elf64_file read_elf64(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw elf64_error("cannot open " + path.string());
    // The outer parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw elf64_error("cannot read " + path.string());
    return parse_elf64(std::move(bytes));
}

// parse_elf64 has already checked this sum against the file's size, so it cannot overflow for a
// file it returned.
uint64_t elf64_section_header_table_end(const elf64_file& file)
{
    if (file.header.e_shnum == 0)
        return sizeof(elf64_file_header);
    return file.header.e_shoff + uint64_t{file.header.e_shnum} * file.header.e_shentsize;
}

std::span<const uint8_t> elf64_section_bytes(const elf64_file& file, uint32_t section_index)
{
    const elf64_section& section = section_at(file, section_index, "a section lookup");
    if (section.header.sh_type == section_type_nobits)
        return {};
    // A view into file.bytes, not a copy: the caller has to keep the elf64_file alive and
    // unchanged while using it.
    return {file.bytes.data() + section.header.sh_offset, section.header.sh_size};
}

std::vector<elf64_symbol> elf64_symbols(const elf64_file& file, uint32_t symbol_table_index)
{
    const std::string what = "symbol table " + std::to_string(symbol_table_index);
    const uint64_t count = symbol_count(file, symbol_table_index, what);
    // Direct indexing is fine here because symbol_count has just looked up the same index.
    const elf64_section& table = file.sections[symbol_table_index];
    const elf64_section& strings = section_at(file, table.header.sh_link, what + " string link");
    if (strings.header.sh_type != section_type_string_table)
        throw elf64_error(what + " links to section " + strings.name + ", which is not a string table");

    std::vector<elf64_symbol> symbols;
    // The count cannot be inflated by a forged header, since the table it was computed from lies
    // within the file.
    symbols.reserve(count);
    for (uint64_t i = 0; i < count; i++) {
        const auto entry =
            read_record<elf64_symbol_entry>(file.bytes, table.header.sh_offset + i * sizeof(elf64_symbol_entry));
        // Entries stay in table order, including the null symbol at 0, so the position in the
        // result equals the index that relocations use.
        symbols.push_back({static_cast<uint32_t>(i),
                           read_name(file.bytes, strings.header, entry.st_name, "symbol " + std::to_string(i)),
                           entry.st_value, entry.st_size, entry.st_info, entry.st_other, entry.st_shndx});
    }
    return symbols;
}

std::vector<elf64_rela_section> elf64_rela_sections(const elf64_file& file)
{
    std::vector<elf64_rela_section> result;
    for (const elf64_section& section : file.sections) {
        if (section.header.sh_type != section_type_rela)
            continue;
        const std::string what = "relocation section " + section.name;
        const uint64_t count = entry_count(section, sizeof(elf64_rela_entry), "relocation");
        // Called only for its check; the reference is dropped. It makes sure that the target index
        // stored below names an existing section.
        section_at(file, section.header.sh_info, what + " target");
        // For a relocation section sh_link names the symbol table, while for a symbol table it
        // names the string table.
        const uint64_t symbols = symbol_count(file, section.header.sh_link, what + " symbol link");

        elf64_rela_section rela{section.index, section.header.sh_info, section.header.sh_link, {}};
        rela.relocations.reserve(count);
        for (uint64_t i = 0; i < count; i++) {
            const auto entry =
                read_record<elf64_rela_entry>(file.bytes, section.header.sh_offset + i * sizeof(elf64_rela_entry));
            // The upper half of r_info is the symbol index and the lower half the type:
            // 0x0000000500000002 means symbol 5 with type 2.
            const uint32_t symbol = static_cast<uint32_t>(entry.r_info >> 32);
            if (symbol >= symbols)
                throw elf64_error(what + " entry " + std::to_string(i) + " names symbol " + std::to_string(symbol) +
                                  ", beyond its symbol table");
            rela.relocations.push_back({entry.r_offset, static_cast<uint32_t>(entry.r_info), symbol, entry.r_addend});
        }
        result.push_back(std::move(rela));
    }
    return result;
}
