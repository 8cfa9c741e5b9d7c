#include "tools/payload/payload_builder.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace {

constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t page_size = 0x1000;
constexpr uint64_t u32_max = 0xffffffff;

std::string hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

[[noreturn]] void refuse(const std::string& rule, const std::string& detail)
{
    throw payload_error(rule + ": " + detail);
}

uint64_t round_up(uint64_t value, uint64_t alignment, const std::string& what)
{
    uint64_t sum = 0;
    if (__builtin_add_overflow(value, alignment - 1, &sum))
        refuse("kernel too large", what + " " + hex(value) + " cannot be rounded up");
    return sum & ~(alignment - 1);
}

struct placed_segment {
    size_t index;
    elf64_program_header header;
    uint64_t placed;     // p_paddr - kernel_link_base: offset from output once moved
    uint64_t placed_end; // placed + p_memsz
};

std::string segment_name(size_t index, const elf64_program_header& p)
{
    return "segment " + std::to_string(index) + " (file offset " + hex(p.p_offset) + ")";
}

void check_identity(const elf64_file& kernel, uint64_t elf_size)
{
    const elf64_file_header& h = kernel.header;
    const char* rule = "not an ELF64 little-endian x86-64 executable";
    if (h.e_machine != elf_machine_x86_64)
        refuse(rule, "e_machine is " + std::to_string(h.e_machine));
    if (h.e_type != elf_type_executable)
        refuse(rule, "e_type is " + std::to_string(h.e_type) + ", not ET_EXEC");
    // The unpacker steps through the table 56 bytes at a time.
    if (h.e_phentsize != sizeof(elf64_program_header))
        refuse("program header entry size is not 56", "e_phentsize is " + std::to_string(h.e_phentsize));
    if (h.e_phoff > elf_size || h.e_phnum * sizeof(elf64_program_header) > elf_size - h.e_phoff)
        refuse("program headers outside the ELF", "e_phoff " + hex(h.e_phoff) + " with " + std::to_string(h.e_phnum) +
                                                      " entries ends beyond the unpacked ELF's " + hex(elf_size) +
                                                      " bytes");
}

std::vector<placed_segment> check_segments(const elf64_file& kernel, uint64_t elf_size)
{
    std::vector<placed_segment> segments;
    uint64_t previous_end = 0;
    for (size_t i = 0; i < kernel.program_headers.size(); i++) {
        const elf64_program_header& p = kernel.program_headers[i];
        if (p.p_type != segment_type_load)
            continue;
        const std::string name = segment_name(i, p);
        if (p.p_align & (two_mib - 1))
            refuse("segment alignment is not a multiple of 2 MiB", name + ": p_align " + hex(p.p_align));
        if ((p.p_paddr | p.p_vaddr) & (two_mib - 1))
            refuse("segment address is not 2 MiB aligned",
                   name + ": p_paddr " + hex(p.p_paddr) + ", p_vaddr " + hex(p.p_vaddr));
        if (p.p_paddr < kernel_link_base)
            refuse("segment lies below kernel_link_base", name + ": p_paddr " + hex(p.p_paddr));
        if (p.p_filesz > p.p_memsz)
            refuse("segment file size exceeds its memory size",
                   name + ": p_filesz " + hex(p.p_filesz) + ", p_memsz " + hex(p.p_memsz));
        if (p.p_offset > elf_size || p.p_filesz > elf_size - p.p_offset)
            refuse("segment data outside the ELF",
                   name + ": " + hex(p.p_filesz) + " bytes end beyond the unpacked ELF's " + hex(elf_size) + " bytes");
        const uint64_t placed = p.p_paddr - kernel_link_base;
        if (placed > p.p_offset)
            refuse("segment would move upward",
                   name + ": placed at " + hex(placed) +
                       ", above its file offset, where it could overwrite data not yet moved");
        uint64_t placed_end = 0;
        if (__builtin_add_overflow(placed, p.p_memsz, &placed_end))
            refuse("kernel too large", name + ": p_paddr + p_memsz overflows");
        if (placed < previous_end)
            refuse("segments not ascending or overlapping",
                   name + ": placed at " + hex(placed) + ", below the previous segment's end " + hex(previous_end));
        previous_end = placed_end;
        segments.push_back({i, p, placed, placed_end});
    }
    if (segments.empty())
        refuse("no loadable segment", "the kernel has no PT_LOAD program header");
    return segments;
}

void check_entry(const elf64_file& kernel, const std::vector<placed_segment>& segments)
{
    const uint64_t entry = kernel.header.e_entry;
    for (const placed_segment& s : segments)
        if (entry >= kernel_link_base && entry - kernel_link_base >= s.placed &&
            entry - kernel_link_base - s.placed < s.header.p_filesz)
            return;
    refuse("entry point outside the placed segments",
           "e_entry " + hex(entry) + " (physical) is not inside any PT_LOAD's placed file data");
}

enum class field_kind { none, add_32, inverse_32, add_64, inexpressible };

// What a field needs when the kernel moves, given whether its symbol moves.
field_kind classify(uint32_t type, bool moving)
{
    switch (type) {
    case 0:  // R_X86_64_NONE
    case 32: // R_X86_64_SIZE32
    case 33: // R_X86_64_SIZE64
        return field_kind::none;
    case 1: // R_X86_64_64
        return moving ? field_kind::add_64 : field_kind::none;
    case 10: // R_X86_64_32
    case 11: // R_X86_64_32S
        return moving ? field_kind::add_32 : field_kind::none;
    case 2: // R_X86_64_PC32
    case 4: // R_X86_64_PLT32
        return moving ? field_kind::none : field_kind::inverse_32;
    case 12: // R_X86_64_16
    case 14: // R_X86_64_8
        return moving ? field_kind::inexpressible : field_kind::none;
    case 13: // R_X86_64_PC16
    case 15: // R_X86_64_PC8
    case 24: // R_X86_64_PC64
        return moving ? field_kind::none : field_kind::inexpressible;
    default: // GOT, TLS, dynamic and unknown types
        return field_kind::inexpressible;
    }
}

std::string type_name(uint32_t type)
{
    static const std::map<uint32_t, const char*> names = {
        {0, "R_X86_64_NONE"},
        {1, "R_X86_64_64"},
        {2, "R_X86_64_PC32"},
        {3, "R_X86_64_GOT32"},
        {4, "R_X86_64_PLT32"},
        {5, "R_X86_64_COPY"},
        {6, "R_X86_64_GLOB_DAT"},
        {7, "R_X86_64_JUMP_SLOT"},
        {8, "R_X86_64_RELATIVE"},
        {9, "R_X86_64_GOTPCREL"},
        {10, "R_X86_64_32"},
        {11, "R_X86_64_32S"},
        {12, "R_X86_64_16"},
        {13, "R_X86_64_PC16"},
        {14, "R_X86_64_8"},
        {15, "R_X86_64_PC8"},
        {16, "R_X86_64_DTPMOD64"},
        {17, "R_X86_64_DTPOFF64"},
        {18, "R_X86_64_TPOFF64"},
        {19, "R_X86_64_TLSGD"},
        {20, "R_X86_64_TLSLD"},
        {21, "R_X86_64_DTPOFF32"},
        {22, "R_X86_64_GOTTPOFF"},
        {23, "R_X86_64_TPOFF32"},
        {24, "R_X86_64_PC64"},
        {25, "R_X86_64_GOTOFF64"},
        {26, "R_X86_64_GOTPC32"},
        {27, "R_X86_64_GOT64"},
        {28, "R_X86_64_GOTPCREL64"},
        {29, "R_X86_64_GOTPC64"},
        {30, "R_X86_64_GOTPLT64"},
        {31, "R_X86_64_PLTOFF64"},
        {32, "R_X86_64_SIZE32"},
        {33, "R_X86_64_SIZE64"},
        {34, "R_X86_64_GOTPC32_TLSDESC"},
        {35, "R_X86_64_TLSDESC_CALL"},
        {36, "R_X86_64_TLSDESC"},
        {37, "R_X86_64_IRELATIVE"},
        {38, "R_X86_64_RELATIVE64"},
        {41, "R_X86_64_GOTPCRELX"},
        {42, "R_X86_64_REX_GOTPCRELX"},
    };
    const auto it = names.find(type);
    return it != names.end() ? it->second : "relocation type " + std::to_string(type);
}

struct listed_field {
    uint64_t placed;
    uint64_t size;
    uint32_t word;
};

struct relocation_site {
    const elf64_section& section;
    const elf64_relocation& relocation;
    const std::vector<placed_segment>& segments;

    std::string describe() const
    {
        const uint64_t v = relocation.offset;
        std::string text = type_name(relocation.type) + " at ";
        if (v >= section.header.sh_addr && v - section.header.sh_addr < section.header.sh_size)
            text += section.name + "+" + hex(v - section.header.sh_addr);
        else
            text += hex(v) + " (for " + section.name + ")";
        for (const placed_segment& s : segments)
            if (v >= s.header.p_vaddr && v - s.header.p_vaddr < s.header.p_memsz)
                return text + " in " + segment_name(s.index, s.header);
        return text + " in no loadable segment";
    }
};

bool symbol_moves(const elf64_symbol& symbol, const relocation_site& site)
{
    // Symbol 0 stands for the absolute value 0.
    if (symbol.index == 0 || symbol.section_index == section_index_absolute)
        return false;
    if (symbol.section_index == section_index_undefined)
        refuse("relocation against an undefined symbol", site.describe() + " names " + symbol.name);
    if (symbol.section_index >= section_index_reserved_low)
        refuse("relocation against a symbol in a reserved section index",
               site.describe() + " names " + symbol.name + " in section index " + hex(symbol.section_index));
    return true;
}

listed_field place_field(const relocation_site& site, uint64_t size, uint64_t limit)
{
    const uint64_t v = site.relocation.offset;
    const elf64_section_header& target = site.section.header;
    if (v < target.sh_addr || v - target.sh_addr > target.sh_size || target.sh_size - (v - target.sh_addr) < size)
        refuse("relocation field outside its section",
               site.describe() + ": the field at " + hex(v) + " does not lie inside " + site.section.name);
    for (const placed_segment& s : site.segments) {
        const elf64_program_header& p = s.header;
        if (v < p.p_vaddr || v - p.p_vaddr > p.p_filesz || p.p_filesz - (v - p.p_vaddr) < size)
            continue;
        const uint64_t placed = s.placed + (v - p.p_vaddr);
        const uint32_t word = static_cast<uint32_t>(v);
        if (word == 0 || relocation_word_offset(word) != static_cast<int64_t>(placed))
            refuse("relocation word does not name its field",
                   site.describe() + ": word " + hex(word) + " would name offset " +
                       hex(static_cast<uint64_t>(relocation_word_offset(word))) + ", the field is placed at " +
                       hex(placed) + " (virtual and physical addresses must differ by 0xffffffff80000000)");
        if (placed > limit)
            refuse("relocation field beyond relocation_target_limit",
                   site.describe() + ": placed at " + hex(placed) + ", limit " + hex(limit));
        return {placed, size, word};
    }
    refuse("relocation field outside the file data of a loadable segment",
           site.describe() + ": the " + std::to_string(size) + "-byte field at " + hex(v) +
               " is not wholly inside any PT_LOAD's file data");
}

relocation_lists collect_relocations(const elf64_file& kernel, const std::vector<placed_segment>& segments,
                                     uint64_t limit)
{
    for (const elf64_section& section : kernel.sections)
        if (section.header.sh_type == section_type_rel && section.header.sh_info < kernel.sections.size() &&
            (kernel.sections[section.header.sh_info].header.sh_flags & section_flag_alloc))
            refuse("needs a relocation the lists cannot express",
                   "section " + section.name + " holds REL entries; only RELA sections are read");

    std::map<uint32_t, std::vector<elf64_symbol>> symbol_tables;
    std::vector<listed_field> add_32, inverse_32, add_64, all;
    for (const elf64_rela_section& rela : elf64_rela_sections(kernel)) {
        const elf64_section& target = kernel.sections[rela.target_section_index];
        if (!(target.header.sh_flags & section_flag_alloc))
            continue;
        auto table = symbol_tables.find(rela.symbol_table_index);
        if (table == symbol_tables.end())
            table =
                symbol_tables.emplace(rela.symbol_table_index, elf64_symbols(kernel, rela.symbol_table_index)).first;

        for (const elf64_relocation& relocation : rela.relocations) {
            if (classify(relocation.type, true) == field_kind::none &&
                classify(relocation.type, false) == field_kind::none)
                continue;
            const relocation_site site{target, relocation, segments};
            const bool moving = symbol_moves(table->second[relocation.symbol_index], site);
            const field_kind kind = classify(relocation.type, moving);
            if (kind == field_kind::none)
                continue;
            if (kind == field_kind::inexpressible)
                refuse("needs a relocation the lists cannot express",
                       site.describe() + " against a" + (moving ? " moving" : "n absolute") + " symbol");
            const listed_field field = place_field(site, kind == field_kind::add_64 ? 8 : 4, limit);
            std::vector<listed_field>& list = kind == field_kind::add_32       ? add_32
                                              : kind == field_kind::inverse_32 ? inverse_32
                                                                               : add_64;
            list.push_back(field);
            all.push_back(field);
        }
    }

    // Two adjustments of the same bytes would corrupt them.
    const auto by_offset = [](const listed_field& a, const listed_field& b) { return a.placed < b.placed; };
    std::sort(all.begin(), all.end(), by_offset);
    for (size_t i = 1; i < all.size(); i++)
        if (all[i - 1].placed + all[i - 1].size > all[i].placed)
            refuse("relocation fields overlap", "fields at " + hex(all[i - 1].placed) + " and " + hex(all[i].placed));

    relocation_lists lists;
    for (auto [fields, words] : {std::pair{&add_32, &lists.add_32}, std::pair{&inverse_32, &lists.inverse_32},
                                 std::pair{&add_64, &lists.add_64}}) {
        std::sort(fields->begin(), fields->end(), by_offset);
        for (const listed_field& f : *fields)
            words->push_back(f.word);
    }
    return lists;
}

void append_u32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void check_zstd(size_t result, const char* step)
{
    if (ZSTD_isError(result))
        throw payload_error(std::string("zstd ") + step + " failed: " + ZSTD_getErrorName(result));
}

} // namespace

std::vector<uint8_t> encode_relocation_lists(const relocation_lists& lists)
{
    std::vector<uint8_t> out;
    for (const std::vector<uint32_t>* list : {&lists.add_64, &lists.inverse_32, &lists.add_32}) {
        append_u32(out, 0);
        for (uint32_t word : *list)
            append_u32(out, word);
    }
    return out;
}

std::vector<uint8_t> compress_payload_frame(std::span<const uint8_t> unpacked)
{
    const std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!context)
        throw payload_error("zstd compression context could not be created");
    const std::pair<ZSTD_cParameter, int> parameters[] = {
        {ZSTD_c_compressionLevel, 19}, {ZSTD_c_windowLog, 27},   {ZSTD_c_enableLongDistanceMatching, 1},
        {ZSTD_c_contentSizeFlag, 0},   {ZSTD_c_checksumFlag, 1},
    };
    for (const auto& [parameter, value] : parameters)
        check_zstd(ZSTD_CCtx_setParameter(context.get(), parameter, value), "parameter setting");

    // Fed as a stream of unknown length: a one-shot call would shrink the
    // window to the input's size, and the frame must declare 2^27.
    std::vector<uint8_t> frame(ZSTD_compressBound(unpacked.size()) + 64);
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    ZSTD_inBuffer in{unpacked.data(), unpacked.size(), 0};
    while (in.pos < in.size) {
        check_zstd(ZSTD_compressStream2(context.get(), &out, &in, ZSTD_e_continue), "compression");
        if (out.pos == out.size)
            throw payload_error("zstd compression outgrew its bound");
    }
    ZSTD_inBuffer end{nullptr, 0, 0};
    for (;;) {
        const size_t remaining = ZSTD_compressStream2(context.get(), &out, &end, ZSTD_e_end);
        check_zstd(remaining, "compression");
        if (remaining == 0)
            break;
        if (out.pos == out.size)
            throw payload_error("zstd compression outgrew its bound");
    }
    frame.resize(out.pos);

    // The unpacker and the image's header take these properties as given.
    if (frame.size() < 6 || std::memcmp(frame.data(), "\x28\xb5\x2f\xfd", 4) != 0)
        throw payload_error("zstd frame does not start with the frame magic");
    if (frame[4] != 0x04 || frame[5] != 0x88)
        throw payload_error("zstd frame header is " + hex(frame[4]) + " " + hex(frame[5]) +
                            ", expected 0x4 0x88 (checksum, no content size, window 2^27)");
    if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size())
        throw payload_error("zstd output is not exactly one frame");
    if (ZSTD_getFrameContentSize(frame.data(), frame.size()) != ZSTD_CONTENTSIZE_UNKNOWN)
        throw payload_error("zstd frame declares its content size");

    std::vector<uint8_t> decoded(unpacked.size());
    const size_t decoded_size = ZSTD_decompress(decoded.data(), decoded.size(), frame.data(), frame.size());
    check_zstd(decoded_size, "check decoding");
    if (decoded_size != unpacked.size() || !std::equal(decoded.begin(), decoded.end(), unpacked.begin()))
        throw payload_error("zstd frame does not decode to the unpacked data");
    return frame;
}

uint64_t inplace_decompression_margin(std::span<const uint8_t> frame, size_t decoded_size)
{
    const std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!context)
        throw payload_error("zstd decompression context could not be created");

    // Block by block: where each block's content lies in the frame and how
    // much output comes before and out of it. frame_start is the lowest
    // start of the frame, relative to the output (never below it), that
    // keeps every block's writes off its own unread content: zstd bounds a
    // compressed or RLE block's output by the start of that block's content,
    // and copies a raw block's content down with an overlap-safe move, which
    // needs only that the output has not overtaken it.
    std::vector<uint8_t> decoded(decoded_size);
    check_zstd(ZSTD_decompressBegin(context.get()), "block decoding");
    size_t in = 0, out = 0;
    int64_t frame_start = 0;
    bool raw_block = false;
    for (size_t want; (want = ZSTD_nextSrcSizeToDecompress(context.get())) != 0; in += want) {
        if (want > frame.size() - in)
            throw payload_error("zstd frame ends inside a block");
        const ZSTD_nextInputType_e kind = ZSTD_nextInputType(context.get());
        if (kind == ZSTDnit_blockHeader)
            raw_block = ((frame[in] >> 1) & 3) == 0;
        const size_t written = ZSTD_decompressContinue(context.get(), decoded.data() + out, decoded.size() - out,
                                                       frame.data() + in, want);
        check_zstd(written, "block decoding");
        if (kind == ZSTDnit_block || kind == ZSTDnit_lastBlock) {
            const int64_t end = static_cast<int64_t>(raw_block ? out : out + written);
            frame_start = std::max(frame_start, end - static_cast<int64_t>(in));
        }
        out += written;
    }
    if (in != frame.size() || out != decoded_size)
        throw payload_error("zstd frame of " + hex(frame.size()) + " bytes decodes block by block to " + hex(out) +
                            " bytes from " + hex(in) + ", expected " + hex(decoded_size) + " from all of it");
    // Not below zero: the last block alone asks for its content, or for the
    // checksum behind a raw one, to end above the output.
    const uint64_t margin = static_cast<uint64_t>(frame_start) + frame.size() - decoded_size;

    // The one-shot decode the unpacker runs, in one buffer with the frame's
    // end exactly the margin above the output's end.
    const size_t placed = static_cast<size_t>(frame_start);
    std::vector<uint8_t> buffer(placed + frame.size());
    std::copy(frame.begin(), frame.end(), buffer.begin() + static_cast<ptrdiff_t>(placed));
    const size_t result =
        ZSTD_decompressDCtx(context.get(), buffer.data(), decoded_size, buffer.data() + placed, frame.size());
    check_zstd(result, "in-place check decoding");
    if (result != decoded_size || !std::equal(decoded.begin(), decoded.end(), buffer.begin()))
        throw payload_error("zstd frame does not decode in place with its margin " + hex(margin));
    return margin;
}

built_payload build_kernel_payload(const elf64_file& kernel)
{
    const uint64_t elf_size = elf64_section_header_table_end(kernel);
    check_identity(kernel, elf_size);
    const std::vector<placed_segment> segments = check_segments(kernel, elf_size);
    check_entry(kernel, segments);

    uint64_t footprint_end = 0;
    uint64_t code_end = 0;
    bool executable = false;
    for (const placed_segment& s : segments) {
        footprint_end = std::max(footprint_end, s.placed_end);
        if (s.header.p_flags & segment_flag_execute) {
            code_end = std::max(code_end, s.placed_end);
            executable = true;
        }
    }
    if (!executable)
        refuse("no loadable segment", "no PT_LOAD segment is executable");
    if (footprint_end < 8)
        refuse("no loadable segment", "the placed segments span fewer than 8 bytes");

    built_payload built;
    // Inclusive, and a 64-bit field at the limit still ends inside the kernel.
    const uint64_t limit = footprint_end - 8;
    built.lists = collect_relocations(kernel, segments, limit);

    built.unpacked.assign(kernel.bytes.begin(), kernel.bytes.begin() + static_cast<ptrdiff_t>(elf_size));
    const std::vector<uint8_t> words = encode_relocation_lists(built.lists);
    built.unpacked.insert(built.unpacked.end(), words.begin(), words.end());
    if (built.unpacked.size() > u32_max)
        refuse("kernel too large", "unpacked data of " + hex(built.unpacked.size()) + " bytes exceeds 32 bits");

    built.payload = compress_payload_frame(built.unpacked);
    const uint64_t margin = inplace_decompression_margin(built.payload, built.unpacked.size());
    append_u32(built.payload, static_cast<uint32_t>(built.unpacked.size()));
    if (built.payload.size() > u32_max || margin > u32_max)
        refuse("kernel too large", "payload of " + hex(built.payload.size()) + " bytes exceeds 32 bits");

    check_kernel_mapping_area(built.unpacked.size(), footprint_end);

    built.constants = {
        .kernel_unpacked_size = static_cast<uint32_t>(built.unpacked.size()),
        .kernel_payload_length = static_cast<uint32_t>(built.payload.size()),
        .kernel_footprint_size = round_up(footprint_end, page_size, "footprint"),
        .kernel_code_span = round_up(code_end, page_size, "code span"),
        .relocation_target_limit = limit,
        .decompression_margin = static_cast<uint32_t>(margin),
        .relocation_count_32 = static_cast<uint32_t>(built.lists.add_32.size()),
        .relocation_count_inverse_32 = static_cast<uint32_t>(built.lists.inverse_32.size()),
        .relocation_count_64 = static_cast<uint32_t>(built.lists.add_64.size()),
    };
    return built;
}

std::vector<std::pair<std::string, uint64_t>> constant_entries(const kernel_payload_constants& c)
{
    return {
        {"kernel_unpacked_size", c.kernel_unpacked_size},
        {"kernel_payload_length", c.kernel_payload_length},
        {"kernel_footprint_size", c.kernel_footprint_size},
        {"kernel_code_span", c.kernel_code_span},
        {"relocation_target_limit", c.relocation_target_limit},
        {"decompression_margin", c.decompression_margin},
        {"relocation_count_32", c.relocation_count_32},
        {"relocation_count_inverse_32", c.relocation_count_inverse_32},
        {"relocation_count_64", c.relocation_count_64},
    };
}

std::string format_constants_header(const kernel_payload_constants& constants)
{
    std::string text = "/* Generated by payload-builder from the kernel ELF; do not edit. */\n"
                       "#pragma once\n\n";
    for (const auto& [name, value] : constant_entries(constants)) {
        std::string macro = name;
        std::transform(macro.begin(), macro.end(), macro.begin(), [](unsigned char c) { return std::toupper(c); });
        text += "#define " + macro + " " + hex(value) + (value > u32_max ? "ull\n" : "u\n");
    }
    return text;
}

std::string format_constants_info(const kernel_payload_constants& constants)
{
    std::string text;
    for (const auto& [name, value] : constant_entries(constants))
        text += name + "=" + hex(value) + "\n";
    return text;
}

void check_kernel_mapping_area(uint64_t unpacked_size, uint64_t footprint_size)
{
    const uint64_t room = kernel_mapping_area_end - kernel_link_base;
    const uint64_t larger = std::max(unpacked_size, footprint_size);
    if (larger > room || round_up(larger, two_mib, "reservation") > room)
        refuse("kernel too large for the kernel mapping area",
               "footprint " + hex(footprint_size) + " bytes and unpacked data " + hex(unpacked_size) +
                   " bytes need a reservation of " + hex(round_up(larger, two_mib, "reservation")) +
                   " bytes; the area holds " + hex(room) + " bytes from " + hex(kernel_link_base) + " to " +
                   hex(kernel_mapping_area_end));
}

uint32_t compute_inplace_unpack_span(uint32_t unpacked_size, uint32_t decompression_margin, uint64_t footprint_size,
                                     uint32_t payload_start_offset, uint32_t payload_length, uint32_t image_memory_span,
                                     uint32_t handoff_offset)
{
    if (payload_length < 4 || uint64_t{payload_start_offset} + payload_length > image_memory_span)
        throw payload_error("inplace_unpack_span: the payload at " + hex(payload_start_offset) + " (" +
                            hex(payload_length) + " bytes) does not lie inside the image's " + hex(image_memory_span) +
                            " bytes");
    if (handoff_offset % page_size != 0 || handoff_offset >= image_memory_span)
        throw payload_error("inplace_unpack_span: the hand-off page at " + hex(handoff_offset) +
                            " is not a page inside the image's " + hex(image_memory_span) + " bytes");
    // The decoder reads only the frame, which ends 4 bytes before the
    // payload's trailer: that end must lie the margin above the unpacked end,
    // with copy_head = output + span - image_memory_span.
    const int64_t frame_end_in_copy = int64_t{payload_start_offset} + payload_length - 4;
    const int64_t for_decoding = int64_t{unpacked_size} + decompression_margin + image_memory_span - frame_end_in_copy;
    // The kernel proper clears [output, output + footprint) before it leaves
    // the GDT, stack and page tables it was entered on: with a large zero-
    // filled part that could reach into the copy, so the copy moves up until
    // everything from the hand-off page on lies above the footprint.
    const uint64_t for_handoff = footprint_size + image_memory_span - handoff_offset;
    uint64_t needed = std::max<uint64_t>(
        {static_cast<uint64_t>(std::max<int64_t>(for_decoding, 0)), footprint_size, unpacked_size, for_handoff});
    needed = round_up(needed, page_size, "inplace_unpack_span");
    // The copy either lands on the image or clears it entirely.
    const uint64_t span =
        needed <= image_memory_span ? image_memory_span : std::max<uint64_t>(needed, 2 * uint64_t{image_memory_span});
    if (span > u32_max)
        throw payload_error("inplace_unpack_span " + hex(span) + " does not fit in 32 bits");
    return static_cast<uint32_t>(span);
}
