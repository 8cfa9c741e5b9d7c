/*
 * Helps tests check built payloads against two views of the same ELF: readelf's text, parsed by
 * regular expressions, and a replay of segment placement and relocation. Commands run through
 * popen, and their output lines feed the relocation, symbol and segment parsers. The replay moves
 * the LOAD segments to their destinations, then patches fields named by three word lists found by
 * walking back from the end of the data. Failed opens, out-of-range reads and a failing readelf
 * throw.
 */
#include "test_support.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

std::filesystem::path crafted_kernel(const std::string& name)
{
    return std::filesystem::path(PAYLOAD_TEST_KERNEL_DIR) / (name + ".elf");
}

std::filesystem::path output_path(const std::string& name)
{
    const std::filesystem::path dir(PAYLOAD_TEST_OUTPUT_DIR);
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / name;
    // A file left by an earlier run could let a test pass without new output. A missing file is no
    // error for remove.
    std::filesystem::remove(path);
    return path;
}

std::vector<uint8_t> read_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path.string());
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this one check covers open and
    // write.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

command_result run_command(const std::string& command)
{
    // The shell runs the command, so a program that does not exist still yields a pipe here and
    // shows up as exit status 127.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run " + command);
    std::string output;
    std::array<char, 4096> chunk;
    size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        output.append(chunk.data(), n);
    // The pipe is drained first, so a child with much output cannot block on it. pclose returns a
    // wait status: exit 3 arrives as 0x300 and is unpacked to 3, while death by a signal becomes
    // -1.
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

namespace {

std::vector<std::string> readelf_lines(const std::string& options, const std::filesystem::path& elf)
{
    // -W keeps each table row on one line, which the callers' line patterns depend on.
    const command_result result =
        run_command(std::string(PAYLOAD_TEST_READELF) + " -W " + options + " " + elf.string());
    if (result.exit_status != 0)
        throw std::runtime_error("readelf failed: " + result.output);
    std::vector<std::string> lines;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

uint64_t hex_value(const std::string& text)
{
    return std::stoull(text, nullptr, 16);
}

} // namespace

std::vector<readelf_relocation> readelf_relocations(const std::filesystem::path& elf)
{
    static const std::regex section_line(R"(^Relocation section '([^']+)')");
    static const std::regex entry_line(R"(^([0-9a-f]{16})\s+[0-9a-f]{16}\s+(R_X86_64_\w+))");
    std::vector<readelf_relocation> relocations;
    std::string section;
    // An entry row does not name its section, so the last heading seen is carried down to the rows
    // below it.
    for (const std::string& line : readelf_lines("-r", elf)) {
        std::smatch m;
        if (std::regex_search(line, m, section_line))
            section = m[1];
        else if (std::regex_search(line, m, entry_line))
            relocations.push_back({section, hex_value(m[1]), m[2]});
    }
    return relocations;
}

std::map<std::string, uint64_t> readelf_symbols(const std::filesystem::path& elf)
{
    static const std::regex symbol_line(R"(^\s*\d+:\s+([0-9a-f]+)\s+\d+\s+\w+\s+\w+\s+\w+\s+\S+\s+(\S+)$)");
    std::map<std::string, uint64_t> symbols;
    for (const std::string& line : readelf_lines("-s", elf)) {
        std::smatch m;
        // When a name occurs twice, the later row wins.
        if (std::regex_search(line, m, symbol_line))
            symbols[m[2]] = hex_value(m[1]);
    }
    return symbols;
}

std::vector<readelf_segment> readelf_load_segments(const std::filesystem::path& elf)
{
    // Flags such as "R E" contain a blank, hence the lazy group before the alignment column.
    static const std::regex load_line(
        R"(^\s*LOAD\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.+?)\s+0x[0-9a-f]+$)");
    std::vector<readelf_segment> segments;
    for (const std::string& line : readelf_lines("-l", elf)) {
        std::smatch m;
        if (std::regex_search(line, m, load_line))
            segments.push_back({hex_value(m[1]), hex_value(m[2]), hex_value(m[3]), hex_value(m[4]), hex_value(m[5]),
                                std::string(m[6]).find('E') != std::string::npos});
    }
    return segments;
}

namespace {

template <typename value_type> value_type read_value(const std::vector<uint8_t>& bytes, uint64_t offset)
{
    // Subtracting from the size avoids the wrap of offset + sizeof near 2^64. With 10 bytes, a
    // 4-byte read at 8 leaves 2 and throws.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(value_type))
        throw std::out_of_range("read past the end of the bytes");
    value_type value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

} // namespace

uint32_t read_u32(const std::vector<uint8_t>& bytes, uint64_t offset)
{
    return read_value<uint32_t>(bytes, offset);
}

uint64_t read_u64(const std::vector<uint8_t>& bytes, uint64_t offset)
{
    return read_value<uint64_t>(bytes, offset);
}

walked_lists walk_relocation_lists(const std::vector<uint8_t>& unpacked)
{
    walked_lists lists{};
    uint64_t p = unpacked.size();
    // Each list is closed by a zero word, so an empty one is a lone zero. Words 0, C, 0, B, 0, A1,
    // A2 in memory give add_32 {A1, A2}, inverse_32 {B} and add_64 {C}; with a size of 0x1000,
    // area_start is 0x1000 - 28 = 0xfe4.
    for (std::vector<uint32_t>* list : {&lists.add_32, &lists.inverse_32, &lists.add_64}) {
        for (;;) {
            // Tested before the subtraction, because p is unsigned and would wrap.
            if (p < 4)
                throw std::runtime_error("relocation lists run past the start of the unpacked data");
            p -= 4;
            const uint32_t word = read_u32(unpacked, p);
            if (word == 0)
                break;
            list->insert(list->begin(), word);
        }
    }
    lists.area_start = p;
    return lists;
}

std::vector<uint8_t> place_and_relocate(const std::vector<uint8_t>& unpacked, uint64_t delta, uint64_t buffer_size)
{
    std::vector<uint8_t> buffer(unpacked);
    buffer.resize(std::max<uint64_t>(buffer_size, unpacked.size()));
    // The header and program headers are read before any move overwrites them.
    const uint64_t phoff = read_u64(unpacked, 0x20);
    // e_phnum has 16 bits; the mask drops the field next to it.
    const uint32_t phnum = read_u32(unpacked, 0x38) & 0xffff;
    for (uint32_t i = 0; i < phnum; i++) {
        const uint64_t ph = phoff + 56ull * i;
        if (read_u32(unpacked, ph) != 1)
            continue;
        const uint64_t offset = read_u64(unpacked, ph + 0x08);
        // Physical address 0x1200000 lands at buffer offset 0x200000.
        const uint64_t destination = read_u64(unpacked, ph + 0x18) - 0x1000000;
        const uint64_t filesz = read_u64(unpacked, ph + 0x20);
        if (offset + filesz > buffer.size() || destination + filesz > buffer.size())
            throw std::runtime_error("segment outside the buffer");
        // Source and destination lie in the same buffer and may overlap, which memcpy does not
        // allow.
        std::memmove(buffer.data() + destination, buffer.data() + offset, filesz);
    }
    // Data without relocation lists is accepted here, since they are walked only for a non-zero
    // delta.
    if (delta == 0)
        return buffer;

    // Read from the untouched input, because the moves may have overwritten the lists in the
    // buffer.
    const walked_lists lists = walk_relocation_lists(unpacked);
    const auto field_at = [&](uint32_t word, uint64_t size) {
        // The word is a sign-extended 32-bit address: 0x81200010 becomes offset 0x200010.
        const int64_t offset = int64_t{static_cast<int32_t>(word)} + 0x7f000000;
        if (offset < 0 || uint64_t(offset) + size > buffer.size())
            throw std::runtime_error("relocation field outside the buffer");
        return buffer.data() + offset;
    };
    for (uint32_t word : lists.add_32) {
        uint8_t* field = field_at(word, 4);
        uint32_t value;
        std::memcpy(&value, field, 4);
        value += static_cast<uint32_t>(delta);
        std::memcpy(field, &value, 4);
    }
    for (uint32_t word : lists.inverse_32) {
        uint8_t* field = field_at(word, 4);
        uint32_t value;
        std::memcpy(&value, field, 4);
        // These fields shrink as the image moves up, modulo 2^32: 0x1000 with a delta of 0x200000
        // becomes 0xffe01000.
        value -= static_cast<uint32_t>(delta);
        std::memcpy(field, &value, 4);
    }
    for (uint32_t word : lists.add_64) {
        // The list word is still 32 bits wide, but the field takes the full 64-bit delta.
        uint8_t* field = field_at(word, 8);
        uint64_t value;
        std::memcpy(&value, field, 8);
        value += delta;
        std::memcpy(field, &value, 8);
    }
    return buffer;
}

void put_value(std::vector<uint8_t>& bytes, uint64_t offset, uint64_t value, size_t size)
{
    if (size > sizeof value || offset > bytes.size() || bytes.size() - offset < size)
        throw std::out_of_range("patch past the end of the bytes");
    std::memcpy(bytes.data() + offset, &value, size);
}

// The reference points into file.sections, so file must outlive it. The first match wins.
const elf64_section& section_named(const elf64_file& file, const std::string& name)
{
    for (const elf64_section& s : file.sections)
        if (s.name == name)
            return s;
    throw std::runtime_error("no section " + name);
}

uint64_t section_header_field(const std::vector<uint8_t>& elf, const std::string& name, uint64_t field)
{
    // With the table at 0x1000, index 3 and field 0x20 give 0x1000 + 192 + 0x20 = 0x10e0.
    return read_u64(elf, 0x28) + 64ull * section_named(parse_elf64(elf), name).index + field;
}
