/*
 * Checks an ELF64 reader from two sides: on a well-formed crafted kernel its tables must agree
 * with what readelf reports, and on damaged copies it must throw elf64_error. The damage tests
 * start from the bytes of that same good file, change a field or cut the end off, and pass the
 * result to read_everything, which parses the file and then walks its symbol and relocation
 * tables. A table of corruptions pairs each change with text the error must contain.
 */
#include "test_support.h"
#include "tools/payload/elf64_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

using elf_bytes = std::vector<uint8_t>;

TEST(Elf64File, ReadsWhatReadelfReads)
{
    const std::filesystem::path path = crafted_kernel("good");
    const elf64_file file = read_elf64(path);

    const std::vector<readelf_segment> segments = readelf_load_segments(path);
    // Fatal on a mismatch, since the loop indexes both lists with one counter.
    ASSERT_EQ(file.program_headers.size(), segments.size());
    for (size_t i = 0; i < segments.size(); i++) {
        EXPECT_EQ(file.program_headers[i].p_offset, segments[i].offset);
        EXPECT_EQ(file.program_headers[i].p_vaddr, segments[i].vaddr);
        EXPECT_EQ(file.program_headers[i].p_paddr, segments[i].paddr);
        EXPECT_EQ(file.program_headers[i].p_filesz, segments[i].filesz);
        EXPECT_EQ(file.program_headers[i].p_memsz, segments[i].memsz);
    }

    std::map<std::string, uint64_t> symbols;
    // The low four bits of info are the symbol's type, and 3 marks a section symbol.
    for (const elf64_symbol& s : elf64_symbols(file, section_named(file, ".symtab").index))
        if (!s.name.empty() && (s.info & 0xf) != 3) // readelf names section symbols differently
            symbols[s.name] = s.value;
    std::map<std::string, uint64_t> expected = readelf_symbols(path);
    // Drops readelf's section symbols by their leading dot, while the loop above drops them by
    // type. The two sides match only as long as the crafted kernel has no ordinary symbol whose
    // name starts with a dot.
    std::erase_if(expected, [&](const auto& entry) { return entry.first.front() == '.'; });
    EXPECT_EQ(symbols, expected);

    // A multiset ignores order but still counts repeats, so a relocation read twice or lost makes
    // the sides differ.
    std::multiset<std::pair<std::string, uint64_t>> relocations, expected_relocations;
    for (const elf64_rela_section& rela : elf64_rela_sections(file)) {
        EXPECT_EQ(file.sections[rela.section_index].name, ".rela" + file.sections[rela.target_section_index].name);
        for (const elf64_relocation& r : rela.relocations)
            relocations.insert({file.sections[rela.section_index].name, r.offset});
    }
    for (const readelf_relocation& r : readelf_relocations(path))
        expected_relocations.insert({r.section, r.offset});
    EXPECT_EQ(relocations, expected_relocations);
}

TEST(Elf64File, SectionBytesAreTheFileRange)
{
    const elf64_file file = read_elf64(crafted_kernel("good"));
    const elf64_section& text = section_named(file, ".text");
    const std::span<const uint8_t> bytes = elf64_section_bytes(file, text.index);
    // Equal pointers show that the span is a view into file.bytes and not a copy, so it must not
    // outlive the file object.
    EXPECT_EQ(bytes.data(), file.bytes.data() + text.header.sh_offset);
    EXPECT_EQ(bytes.size(), text.header.sh_size);
    // .bss takes up memory but no bytes in the file, so its span is empty whatever size its header
    // gives.
    EXPECT_TRUE(elf64_section_bytes(file, section_named(file, ".bss").index).empty());
    // The section count is the first index past the end.
    EXPECT_THROW(elf64_section_bytes(file, static_cast<uint32_t>(file.sections.size())), elf64_error);
}

// Reads every table the library offers.
void read_everything(const elf_bytes& e)
{
    const elf64_file file = parse_elf64(e);
    // The results are thrown away; what matters is that damage found at any of these steps leaves
    // this function as an exception.
    for (const elf64_section& s : file.sections)
        if (s.header.sh_type == section_type_symbol_table)
            elf64_symbols(file, s.index);
    elf64_rela_sections(file);
}

// One way to damage a good file. The change is a plain function pointer, so its lambda can't
// capture anything; message is a part of the expected error text.
struct corruption {
    const char* name;
    void (*apply)(elf_bytes&);
    const char* message;
};

// Offsets below 0x40 are fields of the file header; the others are found through a section's
// header, where 0x18 is the file offset, 0x20 the size, 0x28 the link and 0x38 the entry size.
// Each change aims at a single check, so the expected message tells which one refused the file.
const corruption corruptions[] = {
    {"bad_magic", [](elf_bytes& e) { e[1] = 'X'; }, "bad magic"},
    {"program_header_count_extended", [](elf_bytes& e) { put_value(e, 0x38, 0xffff, 2); },
     "extended program header numbering"},
    {"section_count_extended", [](elf_bytes& e) { put_value(e, 0x3c, 0, 2); }, "extended section numbering"},
    {"section_entry_size_small", [](elf_bytes& e) { put_value(e, 0x3a, 40, 2); }, "section header entry size 40"},
    {"section_name_table_missing", [](elf_bytes& e) { put_value(e, 0x3e, read_u32(e, 0x3c) & 0xffff, 2); },
     "section name table index"},
    {"section_name_table_not_strings", [](elf_bytes& e) { put_value(e, 0x3e, 1, 2); }, "not a string table"},
    {"section_name_outside_table", [](elf_bytes& e) { put_value(e, section_header_field(e, ".text", 0), 0xffffff, 4); },
     "name offset 0xffffff"},
    {"section_name_unterminated",
     [](elf_bytes& e) {
         // This is the position of the size field, not the size itself. Lowering the stored value
         // by one leaves the table's final zero byte outside it.
         const uint64_t size = section_header_field(e, ".shstrtab", 0x20);
         put_value(e, size, read_u64(e, size) - 1, 8);
     },
     "not terminated"},
    {"section_data_past_end", [](elf_bytes& e) { put_value(e, section_header_field(e, ".data", 0x20), e.size(), 8); },
     "extends past the end of the file"},
    {"section_data_wraps",
     [](elf_bytes& e) { put_value(e, section_header_field(e, ".data", 0x18), ~uint64_t{0x7}, 8); },
     "extends past the end of the file"},
    {"symbol_table_entry_size", [](elf_bytes& e) { put_value(e, section_header_field(e, ".symtab", 0x38), 16, 8); },
     "entry size 0x10"},
    {"symbol_table_partial_entry",
     [](elf_bytes& e) {
         // Symbol entries are 24 bytes, so one byte less can't be a whole number of them.
         put_value(e, section_header_field(e, ".symtab", 0x20),
                   read_u64(e, section_header_field(e, ".symtab", 0x20)) - 1, 8);
     },
     "not a whole number of entries"},
    {"symbol_strings_not_strings", [](elf_bytes& e) { put_value(e, section_header_field(e, ".symtab", 0x28), 1, 4); },
     "not a string table"},
    {"symbol_name_outside_table",
     [](elf_bytes& e) {
         const uint64_t symtab = read_u64(e, section_header_field(e, ".symtab", 0x18));
         // Skips the 24-byte null symbol at index 0 and overwrites the name offset of the first
         // real one.
         put_value(e, symtab + 24, 0x7fffffff, 4);
     },
     "name offset 0x7fffffff"},
    {"relocation_symbol_out_of_range",
     [](elf_bytes& e) {
         const uint64_t rela = read_u64(e, section_header_field(e, ".rela.data", 0x18));
         // An entry starts with an 8-byte offset, followed by the 8-byte info field whose upper
         // half is the symbol index. In little-endian order that half lies at 8 + 4 = 12.
         put_value(e, rela + 8 + 4, 100000, 4);
     },
     "beyond its symbol table"},
    {"relocation_link_not_symbols",
     [](elf_bytes& e) { put_value(e, section_header_field(e, ".rela.data", 0x28), 1, 4); }, "not a symbol table"},
    {"relocation_target_missing",
     [](elf_bytes& e) { put_value(e, section_header_field(e, ".rela.data", 0x2c), 5000, 4); }, "does not exist"},
    {"relocation_entry_size", [](elf_bytes& e) { put_value(e, section_header_field(e, ".rela.data", 0x38), 16, 8); },
     "entry size 0x10"},
};

// Lets the test framework print a failing case by its name instead of its raw bytes.
void PrintTo(const corruption& c, std::ostream* out)
{
    *out << c.name;
}

class Elf64FileCorruption : public testing::TestWithParam<corruption>
{
};

// Each case damages its own fresh copy. An exception of another type isn't caught here and is
// reported by the framework as a failure.
TEST_P(Elf64FileCorruption, GivesAnErrorNotAWildRead)
{
    elf_bytes bytes = read_bytes(crafted_kernel("good"));
    GetParam().apply(bytes);
    try {
        read_everything(bytes);
        FAIL() << GetParam().name << " was read without complaint";
    } catch (const elf64_error& e) {
        // Matching the text shows that the intended check fired and not some other one that
        // happened to refuse the file.
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Elf64FileCorruption, testing::ValuesIn(corruptions),
                         [](const testing::TestParamInfo<corruption>& info) { return std::string(info.param.name); });

// A file cut anywhere before its end loses part of a table: every such
// prefix must be refused, whichever table the cut falls in.
TEST(Elf64File, EveryTruncationOfTheHeadersIsRefused)
{
    const elf_bytes whole = read_bytes(crafted_kernel("good"));
    // Tries each length below 0x1000, starting with an empty file, and from there on just
    // multiples of 0x1000, which keeps the number of parses small.
    for (uint64_t length = 0; length < whole.size(); length += (length < 0x1000 ? 1 : 0x1000)) {
        const elf_bytes prefix(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(length));
        EXPECT_THROW(read_everything(prefix), elf64_error) << length;
    }
    // The control: the uncut file reads without error, so the refusals above come from the cuts.
    EXPECT_NO_THROW(read_everything(whole));
}

} // namespace
