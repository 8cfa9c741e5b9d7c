/*
 * Checks the kernel payload builder from the outside: crafted ELF kernels go in, and the
 * relocation lists, constants, zstd frame and error texts that come out are compared with what
 * readelf, the zstd library and command, and separately linked kernels say. The accepting tests
 * mostly share one payload built from the good kernel, while the refusal tests take a wrongly
 * linked kernel, or patch or cut a fresh copy of the good kernel's bytes. The command tests run
 * the builder program and judge its exit status, its output text and the files it leaves. Many
 * patches hard-code ELF64 field offsets and the good kernel's three program headers, so a change
 * to that kernel's layout has to be matched here.
 */
#include "test_support.h"
#include "tools/payload/payload_builder.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace {

// Subtracted from a physical address (p_paddr) to get an offset in the placed image: a segment at
// 0x1400000 lands at offset 0x400000.
constexpr uint64_t link_base = 0x1000000;

// The function-local static builds the payload on the first call and hands the same object to
// later callers, so the build cost is paid once per test process. An exception from the build
// leaves the static uninitialised, and the next caller tries again.
const built_payload& good_payload()
{
    static const built_payload built = build_kernel_payload(read_elf64(crafted_kernel("good")));
    return built;
}

uint64_t round_up_page(uint64_t value)
{
    // Adding 0xfff before clearing the low 12 bits keeps exact multiples unchanged: 0x1000 stays
    // 0x1000, while 0x1001 becomes 0x2000.
    return (value + 0xfff) & ~uint64_t{0xfff};
}

// Offset from the output address of a link-time virtual address, by
// readelf's program headers.
uint64_t placed_offset(const std::vector<readelf_segment>& segments, uint64_t vaddr)
{
    // The range is half open and uses memsz rather than filesz, so an address in the zero-filled
    // tail of a segment is found too, while the address just past a segment is not. The distance
    // into the segment is taken from virtual addresses and added to the segment's physical offset.
    for (const readelf_segment& s : segments)
        if (vaddr >= s.vaddr && vaddr < s.vaddr + s.memsz)
            return s.paddr - link_base + (vaddr - s.vaddr);
    throw std::runtime_error("address outside every segment");
}

std::set<uint64_t> word_offsets(const std::vector<uint32_t>& words)
{
    // A set drops order and duplicates, so comparing these offsets proves only which fields are
    // listed. Callers that care about order or repeats have to check the word vectors themselves.
    std::set<uint64_t> offsets;
    for (uint32_t word : words)
        offsets.insert(static_cast<uint64_t>(relocation_word_offset(word)));
    return offsets;
}

uint64_t section_header_table_end(const std::vector<uint8_t>& elf)
{
    // Computes e_shoff + e_shnum * e_shentsize. The two counts are 16-bit fields read through
    // 32-bit loads: the low half at 0x3c is e_shnum, and the high half of the load at 0x38 is
    // e_shentsize, which sits at 0x3a. With e_shoff 0x5000 and 10 entries of 64 bytes the end is
    // 0x5280.
    return read_u64(elf, 0x28) + uint64_t{read_u32(elf, 0x3c) & 0xffff} * (read_u32(elf, 0x38) >> 16);
}

TEST(PayloadLists, HoldExactlyTheMarkedFieldsInAscendingOrder)
{
    const std::filesystem::path elf = crafted_kernel("good");
    const std::vector<readelf_segment> segments = readelf_load_segments(elf);
    // Marker symbols carry their list number right after the 11 characters of "expect_list", so
    // index 11 is the key: expect_list3_tail goes under '3'. A symbol named just "expect_list"
    // would make at() throw.
    std::map<char, std::set<uint64_t>> expected;
    for (const auto& [name, value] : readelf_symbols(elf))
        if (name.rfind("expect_list", 0) == 0)
            expected[name.at(11)].insert(placed_offset(segments, value));
    // Stops here if a list has no marker, because expected['1'] below would otherwise create an
    // empty set and an empty list would then match it.
    ASSERT_EQ(expected.size(), 3u) << "the crafted kernel marks fields of all three lists";

    const built_payload& built = good_payload();
    // The lists are read back from the unpacked bytes, so this checks the serialized form. The
    // comparison with built.lists at the end ties the in-memory lists to the same words.
    const walked_lists walked = walk_relocation_lists(built.unpacked);
    EXPECT_EQ(word_offsets(walked.add_32), expected['1']);
    EXPECT_EQ(word_offsets(walked.inverse_32), expected['2']);
    EXPECT_EQ(word_offsets(walked.add_64), expected['3']);
    // Sorted with no equal neighbours means strictly ascending, which the set comparison above
    // cannot show.
    for (const std::vector<uint32_t>* list : {&walked.add_32, &walked.inverse_32, &walked.add_64})
        EXPECT_TRUE(std::is_sorted(list->begin(), list->end()) &&
                    std::adjacent_find(list->begin(), list->end()) == list->end());
    EXPECT_EQ(walked.add_32, built.lists.add_32);
    EXPECT_EQ(walked.inverse_32, built.lists.inverse_32);
    EXPECT_EQ(walked.add_64, built.lists.add_64);
}

TEST(PayloadLists, FollowTheElfUpToItsSectionHeaderTable)
{
    const std::vector<uint8_t> elf = read_bytes(crafted_kernel("good"));
    const built_payload& built = good_payload();
    // The ELF is kept only up to the end of its section header table, and the relocation area
    // begins at that very offset. Bytes of the input beyond it are not part of this comparison.
    const uint64_t elf_size = section_header_table_end(elf);
    EXPECT_EQ(walk_relocation_lists(built.unpacked).area_start, elf_size);
    // Guards the comparison below, which would read past the end of the unpacked data if that were
    // shorter than the ELF.
    ASSERT_GE(built.unpacked.size(), elf_size);
    EXPECT_TRUE(std::equal(elf.begin(), elf.begin() + static_cast<ptrdiff_t>(elf_size), built.unpacked.begin()));
}

TEST(PayloadLists, EveryListedFieldIsAReadelfRelocationOfItsKind)
{
    const std::filesystem::path elf = crafted_kernel("good");
    // Keyed by the relocation's full virtual address, so each list word can be looked up after it
    // is widened to 64 bits.
    std::map<uint64_t, std::string> types;
    for (const readelf_relocation& r : readelf_relocations(elf))
        types[r.offset] = r.type;
    const built_payload& built = good_payload();
    // Pairs each list with the relocation types it may hold: absolute 32-bit fields are added to,
    // PC-relative ones are adjusted the opposite way, and 64-bit absolute fields have a list of
    // their own.
    const std::pair<const std::vector<uint32_t>*, std::set<std::string>> kinds[] = {
        {&built.lists.add_32, {"R_X86_64_32", "R_X86_64_32S"}},
        {&built.lists.inverse_32, {"R_X86_64_PC32", "R_X86_64_PLT32"}},
        {&built.lists.add_64, {"R_X86_64_64"}},
    };
    for (const auto& [list, allowed] : kinds)
        for (uint32_t word : *list) {
            // A list word is the low half of a virtual address whose upper 32 bits are all ones,
            // so 0x81200008 stands for 0xffffffff81200008.
            const uint64_t vaddr = 0xffffffff00000000 | word;
            // This has to come before types[vaddr] is used, since operator[] would insert an empty
            // type for an unknown address and hide the real reason for the failure.
            ASSERT_TRUE(types.count(vaddr)) << std::hex << vaddr << " is not a relocation readelf knows";
            EXPECT_TRUE(allowed.count(types[vaddr])) << std::hex << vaddr << " is " << types[vaddr];
        }
}

// Relocating the good kernel by delta must give, byte for byte, what
// linking it at the shifted virtual base gives.
struct shifted_link {
    // Name of the crafted kernel linked at the shifted base. It must have been linked at exactly
    // delta above the good kernel, or the byte comparison has no meaning.
    const char* kernel;
    uint64_t delta;
};

// GoogleTest finds this overload by argument lookup and prints the kernel name in test listings
// and failures instead of the struct's raw bytes. The other parameter types here have one for the
// same reason.
void PrintTo(const shifted_link& link, std::ostream* out)
{
    *out << link.kernel;
}

class PayloadRelocation : public testing::TestWithParam<shifted_link>
{
};

TEST_P(PayloadRelocation, MatchesTheKernelLinkedAtTheShiftedBase)
{
    // Three images of the same footprint are made: the good kernel moved by delta, the good kernel
    // with delta 0, and the shifted kernel with delta 0. The first must equal the third, and the
    // second serves as a control.
    const built_payload& built = good_payload();
    const std::filesystem::path shifted = crafted_kernel(GetParam().kernel);
    const uint64_t size = built.constants.kernel_footprint_size;
    const std::vector<uint8_t> relocated = place_and_relocate(built.unpacked, GetParam().delta, size);
    const std::vector<uint8_t> unrelocated = place_and_relocate(built.unpacked, 0, size);
    const std::vector<uint8_t> oracle = place_and_relocate(read_bytes(shifted), 0, size);

    // Without this control the test would also pass if the shifted kernel were identical to the
    // good one, or if no relocated field lay in the compared bytes.
    bool relocation_changed_something = false;
    for (const readelf_segment& s : readelf_load_segments(shifted)) {
        const auto begin = static_cast<ptrdiff_t>(s.paddr - link_base);
        // The end uses filesz, so only bytes that come from the file are compared. The memory
        // beyond them, up to memsz, is left out.
        const auto end = begin + static_cast<ptrdiff_t>(s.filesz);
        EXPECT_TRUE(std::equal(oracle.begin() + begin, oracle.begin() + end, relocated.begin() + begin))
            << "segment at " << std::hex << s.paddr;
        // The OR collects over all segments, because a segment without relocated fields may
        // rightly be equal in both links. One differing segment is enough.
        relocation_changed_something |=
            !std::equal(oracle.begin() + begin, oracle.begin() + end, unrelocated.begin() + begin);
    }
    EXPECT_TRUE(relocation_changed_something);
}

// The deltas are 6 MiB and 512 MiB, both multiples of 2 MiB, and each must be the distance at
// which its kernel was linked.
INSTANTIATE_TEST_SUITE_P(Deltas, PayloadRelocation,
                         testing::Values(shifted_link{"shifted_6m", 0x600000},
                                         shifted_link{"shifted_512m", 0x20000000}));

TEST(PayloadConstants, FollowFromTheProgramHeadersAndLists)
{
    const std::filesystem::path elf = crafted_kernel("good");
    const std::vector<readelf_segment> segments = readelf_load_segments(elf);
    // Both ends are maxima over p_paddr - link_base + p_memsz, so they do not rely on segment
    // order and include zero-filled memory. For example, a segment at offset 0x400000 with a
    // memory size of 0x1800 ends at 0x401800, which rounds to a footprint of 0x402000.
    uint64_t footprint_end = 0, code_end = 0;
    for (const readelf_segment& s : segments) {
        footprint_end = std::max(footprint_end, s.paddr - link_base + s.memsz);
        // Only executable segments extend the code span. Data placed after the code counts towards
        // the footprint alone, which is why the span must come out smaller than the footprint
        // below.
        if (s.executable)
            code_end = std::max(code_end, s.paddr - link_base + s.memsz);
    }
    const built_payload& built = good_payload();
    const kernel_payload_constants& c = built.constants;
    EXPECT_EQ(c.kernel_footprint_size, round_up_page(footprint_end));
    EXPECT_EQ(c.kernel_code_span, round_up_page(code_end));
    EXPECT_LT(c.kernel_code_span, c.kernel_footprint_size);
    // The limit is the last offset at which an 8-byte field still fits, taken from the exact end
    // and not from the page-rounded footprint. With an end of 0x401800 it is 0x4017f8.
    EXPECT_EQ(c.relocation_target_limit, footprint_end - 8);
    // The crafted kernel ends in a 64-bit field: it sits exactly at the limit.
    EXPECT_EQ(c.relocation_target_limit, placed_offset(segments, readelf_symbols(elf).at("expect_list3_tail")));
    EXPECT_EQ(c.kernel_unpacked_size, built.unpacked.size());
    EXPECT_EQ(c.kernel_payload_length, built.payload.size());
    EXPECT_EQ(c.relocation_count_32, built.lists.add_32.size());
    EXPECT_EQ(c.relocation_count_inverse_32, built.lists.inverse_32.size());
    EXPECT_EQ(c.relocation_count_64, built.lists.add_64.size());
    // Only a lower bound is checked: the margin depends on how the data compresses, but it must
    // not be zero.
    EXPECT_GE(c.decompression_margin, 1u);
}

TEST(PayloadFrame, HasTheImageFrameParametersAndSizeTrailer)
{
    const built_payload& built = good_payload();
    const std::vector<uint8_t>& p = built.payload;
    // Ensures that the slices and the trailer read below stay inside the vector: six leading bytes
    // and four trailing ones.
    ASSERT_GT(p.size(), 10u);
    // The first four bytes are the zstd magic number. Then 0x04 sets the checksum flag and nothing
    // else, and 0x88 encodes the window: its upper five bits are 17, giving 2^(10+17) = 2^27
    // bytes. The parsed header below must agree with these values.
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 6),
              (std::vector<uint8_t>{0x28, 0xb5, 0x2f, 0xfd, 0x04, 0x88}));
    // The last four bytes of the payload hold the unpacked size and lie outside the zstd frame.
    // The frame itself declares no content size, so this trailer is where a reader of the payload
    // finds it.
    EXPECT_EQ(read_u32(p, p.size() - 4), built.unpacked.size());
    // The call returns the length of the first frame. Equality with size - 4 rules out both a
    // second frame and stray bytes before the trailer.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(p.data(), p.size()), p.size() - 4) << "exactly one frame before the trailer";
    ZSTD_frameHeader header;
    // Zero means the header was parsed completely. Any other value is an error code or the number
    // of bytes still wanted, and the struct could not be used.
    ASSERT_EQ(ZSTD_getFrameHeader(&header, p.data(), p.size()), 0u);
    EXPECT_EQ(header.windowSize, 1ull << 27);
    EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_EQ(header.checksumFlag, 1u);
}

TEST(PayloadFrame, DecodesWithTheZstdCommandLineToTheUnpackedData)
{
    const built_payload& built = good_payload();
    const std::filesystem::path frame = output_path("cli_roundtrip.zst");
    const std::filesystem::path decoded = output_path("cli_roundtrip.raw");
    // The size trailer is cut off because the command expects only zstd frames and would take the
    // four extra bytes for the start of another one.
    write_bytes(frame, std::vector<uint8_t>(built.payload.begin(), built.payload.end() - 4));
    const command_result result =
        run_command(std::string(PAYLOAD_TEST_ZSTD) + " -d -q -f " + frame.string() + " -o " + decoded.string());
    ASSERT_EQ(result.exit_status, 0) << result.output;
    EXPECT_TRUE(read_bytes(decoded) == built.unpacked);
}

// The window stays 2^27 whatever the input's size (a one-shot compression
// would shrink it to the input).
TEST(PayloadFrame, KeepsItsParametersForAnyInputSize)
{
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    // One byte, one page and 3 MiB are all far below the 128 MiB window, so a window fitted to the
    // input would show up as a different byte 5.
    for (size_t size : {size_t{1}, size_t{4096}, size_t{3} << 20}) {
        std::vector<uint8_t> data(size);
        // Each block of 1000 bytes is half random and half a counting pattern, so the larger
        // inputs contain both data that hardly compresses and data that compresses well.
        for (size_t i = 0; i < size; i++)
            data[i] = static_cast<uint8_t>(i % 1000 < 500 ? random() : i);
        const std::vector<uint8_t> frame = compress_payload_frame(data);
        ASSERT_GE(frame.size(), 6u);
        EXPECT_EQ(frame[4], 0x04) << size;
        EXPECT_EQ(frame[5], 0x88) << size;
        std::vector<uint8_t> decoded(size);
        // The whole vector is passed, so it must be frames and nothing else:
        // compress_payload_frame leaves out the size trailer. On failure the call returns an error
        // code, which cannot equal these small sizes.
        EXPECT_EQ(ZSTD_decompress(decoded.data(), decoded.size(), frame.data(), frame.size()), size);
        EXPECT_TRUE(decoded == data) << size;
    }
}

std::map<std::string, std::string> read_info(const std::filesystem::path& path)
{
    // Splits each line at its first '=', so a value may itself contain one. Lines without '=' are
    // skipped, and a key given twice keeps its last value.
    std::map<std::string, std::string> info;
    const std::vector<uint8_t> bytes = read_bytes(path);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            info[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return info;
}

TEST(PayloadBuilderCommand, WritesPayloadConstantsInfoAndUnpackedData)
{
    // Runs the real program with all four outputs and compares its files with the payload built in
    // this process, so the two builds of the same kernel must agree byte for byte.
    const std::filesystem::path payload = output_path("cli.bin"), header = output_path("cli.h"),
                                info = output_path("cli.info"), unpacked = output_path("cli.raw");
    const command_result result =
        run_command(std::string(PAYLOAD_BUILDER_PATH) + " --kernel " + crafted_kernel("good").string() + " --payload " +
                    payload.string() + " --constants " + header.string() + " --info " + info.string() + " --unpacked " +
                    unpacked.string());
    ASSERT_EQ(result.exit_status, 0) << result.output;
    const built_payload& built = good_payload();
    EXPECT_TRUE(read_bytes(payload) == built.payload);
    EXPECT_TRUE(read_bytes(unpacked) == built.unpacked);

    const std::map<std::string, std::string> keys = read_info(info);
    const std::vector<uint8_t> header_bytes = read_bytes(header);
    const std::string header_text(header_bytes.begin(), header_bytes.end());
    const auto entries = constant_entries(built.constants);
    // Equal counts here, together with the lookup of every name in the loop, show that the info
    // file holds exactly the expected keys and no extra one.
    EXPECT_EQ(keys.size(), entries.size());
    for (const auto& [name, value] : entries) {
        // The assertion names a missing key and ends the test before keys.at would throw.
        ASSERT_TRUE(keys.count(name)) << name;
        EXPECT_EQ(std::stoull(keys.at(name), nullptr, 16), value) << name;
        std::string macro = name;
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, and plain char may be signed.
        for (char& ch : macro)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // Builds the exact line the header must contain. For kernel_unpacked_size with the value
        // 0x1234 it is "#define KERNEL_UNPACKED_SIZE 0x1234u". The newline is part of the search,
        // so trailing text on the line would not match.
        std::ostringstream line;
        line << "#define " << macro << " 0x" << std::hex << value << "u\n";
        EXPECT_NE(header_text.find(line.str()), std::string::npos) << line.str();
    }
    EXPECT_EQ(std::stoull(keys.at("kernel_unpacked_size"), nullptr, 16),
              read_u32(built.payload, built.payload.size() - 4));
}

TEST(PayloadBuilderCommand, RefusalFailsAndLeavesNoOutput)
{
    const std::filesystem::path payload = output_path("refused.bin"), header = output_path("refused.h"),
                                info = output_path("refused.info");
    const command_result result =
        run_command(std::string(PAYLOAD_BUILDER_PATH) + " --kernel " + crafted_kernel("below_base").string() +
                    " --payload " + payload.string() + " --constants " + header.string() + " --info " + info.string());
    // Status 1 stands for a refused kernel or output, while a wrong command line gives 2. Scripts
    // can tell the two apart.
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.output.find("segment lies below kernel_link_base"), std::string::npos) << result.output;
    for (const auto& path : {payload, header, info})
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

// Outputs: an existing node that is not a regular file is never replaced,
// two outputs may not name one file, and a failed run leaves neither outputs
// nor temporary files behind. Each case runs in a folder of its own.
struct output_case {
    // Becomes both the folder name and the GoogleTest parameter name, so it must be unique and
    // consist of letters, digits and underscores.
    const char* name;
    // Runs after the folder has been emptied and before the builder starts. It may be nullptr when
    // the case needs nothing in place.
    void (*prepare)(const std::filesystem::path& dir);
    const char* payload;   // paths inside the folder
    const char* constants;
    const char* info;
    const char* message;   // nullptr: success
    // Paths relative to the folder, including subfolders. They must be written in sorted order,
    // because they are compared with the sorted result of folder_entries.
    std::vector<std::string> left; // what the folder holds afterwards
};

void PrintTo(const output_case& c, std::ostream* out)
{
    *out << c.name;
}

class PayloadBuilderOutputs : public testing::TestWithParam<output_case>
{
};

std::vector<std::string> folder_entries(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    // The walk is recursive, so a temporary file left in a subfolder is seen as well. Sorting
    // afterwards is needed because directory iteration has no defined order.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        names.push_back(std::filesystem::relative(entry.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_P(PayloadBuilderOutputs, ReplaceOnlyRegularFilesAndLeaveNothingOnFailure)
{
    const output_case& c = GetParam();
    const std::filesystem::path dir = std::filesystem::path(PAYLOAD_TEST_OUTPUT_DIR) / (std::string("outputs_") + c.name);
    // Files left by an earlier run would break the exact comparison of the folder's contents
    // below.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (c.prepare)
        c.prepare(dir);
    // The child process inherits this mask. Fixing it at 022 makes the expected mode 0644 (0666
    // with the write bits for group and others removed) hold whatever mask the tests were started
    // with. It is put back straight after the command, before any assertion can end the test.
    const mode_t mask = umask(022);
    const command_result result =
        run_command(std::string(PAYLOAD_BUILDER_PATH) + " --kernel " + crafted_kernel("good").string() +
                    " --payload " + (dir / c.payload).string() + " --constants " + (dir / c.constants).string() +
                    " --info " + (dir / c.info).string());
    umask(mask);
    if (c.message) {
        EXPECT_EQ(result.exit_status, 1) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    } else {
        EXPECT_EQ(result.exit_status, 0) << result.output;
        EXPECT_TRUE(read_bytes(dir / c.payload) == good_payload().payload);
        EXPECT_EQ(std::filesystem::status(dir / c.info).permissions(), std::filesystem::perms(0644));
    }
    // Runs for success and failure alike. On success it shows that no temporary file remains, and
    // on failure that no output was left, not even one whose own path was fine.
    EXPECT_EQ(folder_entries(dir), c.left);
    struct stat st;
    // Only the FIFO case creates this node. In the others stat fails and the check is skipped.
    if (stat((dir / "fifo").c_str(), &st) == 0)
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
}

void make_fifo(const std::filesystem::path& dir)
{
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
}

void make_folder(const std::filesystem::path& dir)
{
    // Used in two ways: as an output path that is itself a folder, and as a detour in
    // folder/../p.bin.
    std::filesystem::create_directories(dir / "folder");
}

void make_old_outputs(const std::filesystem::path& dir)
{
    // The old content differs from what the builder writes, so a file that was not replaced fails
    // the comparison with the good payload.
    for (const char* name : {"p.bin", "c.h", "i.info"})
        write_bytes(dir / name, {'o', 'l', 'd'});
}

// In the refused cases at least one other output could have been written, which is what makes the
// expected folder contents meaningful. The paths "./p.bin" and "folder/../p.bin" differ from
// "p.bin" as text but name the same file, so comparing strings would not catch them.
INSTANTIATE_TEST_SUITE_P(
    Cases, PayloadBuilderOutputs,
    testing::Values(
        output_case{"regular_files_replaced", make_old_outputs, "p.bin", "c.h", "i.info", nullptr,
                    {"c.h", "i.info", "p.bin"}},
        output_case{"fifo_refused", make_fifo, "p.bin", "c.h", "fifo", "fifo exists and is not a regular file",
                    {"fifo"}},
        output_case{"folder_refused", make_folder, "folder", "c.h", "i.info",
                    "folder exists and is not a regular file", {"folder"}},
        output_case{"same_file_twice", nullptr, "p.bin", "c.h", "./p.bin", "two outputs name the same file", {}},
        output_case{"same_file_through_a_folder", make_folder, "folder/../p.bin", "c.h", "p.bin",
                    "two outputs name the same file", {"folder"}},
        output_case{"missing_folder_for_one_output", nullptr, "p.bin", "missing/c.h", "i.info",
                    "cannot create a file beside", {}}),
    [](const testing::TestParamInfo<output_case>& info) { return std::string(info.param.name); });

TEST(PayloadBuilderCommand, MissingOptionIsAUsageError)
{
    const command_result result =
        run_command(std::string(PAYLOAD_BUILDER_PATH) + " --kernel " + crafted_kernel("good").string());
    // Only the kernel is given, so the command must stop at its options and print the usage text.
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_NE(result.output.find("usage:"), std::string::npos);
}

// Kernels linked wrongly, each refused by the rule it breaks.
struct linked_refusal {
    const char* kernel;
    // Must be the beginning of the message, while detail may stand anywhere in it.
    const char* rule;
    const char* detail;
};

void PrintTo(const linked_refusal& refusal, std::ostream* out)
{
    *out << refusal.kernel;
}

class PayloadLinkedRefusal : public testing::TestWithParam<linked_refusal>
{
};

TEST_P(PayloadLinkedRefusal, NamesTheRuleAndTheSegment)
{
    const elf64_file kernel = read_elf64(crafted_kernel(GetParam().kernel));
    // Only payload_error is caught, so an exception of an unrelated type escapes and fails the
    // test. The kernel is read before the try block, because these files must parse properly and
    // be refused only when the payload is built.
    try {
        build_kernel_payload(kernel);
        FAIL() << GetParam().kernel << " was accepted";
    } catch (const payload_error& e) {
        const std::string message = e.what();
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(message.rfind(GetParam().rule, 0), 0u) << message;
        EXPECT_NE(message.find(GetParam().detail), std::string::npos) << message;
    }
}

// Details that end in "0x" stop before the digits on purpose, so that they do not depend on the
// exact offset. Where the offset is written out, as in 0x400000, the linked layout has to keep it.
INSTANTIATE_TEST_SUITE_P(
    Kernels, PayloadLinkedRefusal,
    testing::Values(linked_refusal{"align_4k", "segment alignment is not a multiple of 2 MiB",
                                   "segment 0 (file offset 0x"},
                    linked_refusal{"below_base", "segment lies below kernel_link_base", "segment 0 (file offset 0x"},
                    linked_refusal{"upward", "segment would move upward", "segment 1 (file offset 0x400000)"},
                    linked_refusal{"reloc16", "needs a relocation the lists cannot express", "R_X86_64_16 at .data+0x"},
                    linked_refusal{"tail_field_32", "relocation field beyond relocation_target_limit",
                                   "at .tail+0x0 in segment 2"}),
    [](const testing::TestParamInfo<linked_refusal>& info) { return std::string(info.param.kernel); });

TEST(PayloadLinkedRefusal, InexpressibleRelocationNamesItsSegment)
{
    try {
        build_kernel_payload(read_elf64(crafted_kernel("reloc16")));
        FAIL();
    } catch (const payload_error& e) {
        // Completes the reloc16 case of the table, which checks the relocation type and section
        // but not the segment in the same message.
        EXPECT_NE(std::string(e.what()).find("in segment 1 (file offset 0x400000)"), std::string::npos) << e.what();
    }
}

// Byte patches of the good kernel, each breaking one rule.

uint64_t phdr(const std::vector<uint8_t>& elf, int index, uint64_t field)
{
    // Returns the file offset of a field in a program header: e_phoff from 0x20, plus 56 bytes per
    // entry, plus the field's offset. With e_phoff 0x40, phdr(e, 1, 0x18) is 64 + 56 + 24 = 144.
    // The field offsets used are 0x00 p_type, 0x04 p_flags, 0x08 p_offset, 0x10 p_vaddr, 0x18
    // p_paddr, 0x20 p_filesz, 0x28 p_memsz and 0x30 p_align.
    return read_u64(elf, 0x20) + 56ull * index + field;
}

// File offset of the RELA entry whose field is at the named symbol.
uint64_t rela_entry_at(const std::vector<uint8_t>& elf, const std::string& symbol)
{
    const elf64_file file = parse_elf64(elf);
    // The address comes from the good kernel's file and not from the bytes passed in, so the
    // lookup works only while the patch has not yet changed that entry's r_offset.
    const uint64_t vaddr = readelf_symbols(crafted_kernel("good")).at(symbol);
    // An entry is 24 bytes: r_offset at 0, r_info at 8 and the addend at 16. Callers add 8 to
    // reach the type in the low half of r_info, and a 4-byte write there leaves the symbol index
    // in the high half alone.
    for (const elf64_rela_section& rela : elf64_rela_sections(file))
        for (size_t i = 0; i < rela.relocations.size(); i++)
            if (rela.relocations[i].offset == vaddr)
                return file.sections[rela.section_index].header.sh_offset + 24 * i;
    throw std::runtime_error("no relocation at " + symbol);
}

uint64_t symbol_entry(const std::vector<uint8_t>& elf, const std::string& name)
{
    const elf64_file file = parse_elf64(elf);
    const elf64_section& symtab = section_named(file, ".symtab");
    // A symbol table entry is also 24 bytes. Callers add 6 to reach st_shndx, the 16-bit section
    // index that tells undefined and reserved symbols from defined ones.
    for (const elf64_symbol& s : elf64_symbols(file, symtab.index))
        if (s.name == name)
            return symtab.header.sh_offset + 24ull * s.index;
    throw std::runtime_error("no symbol " + name);
}

using elf_bytes = std::vector<uint8_t>;

struct patched_case {
    const char* name;
    // Edits the bytes in place and may change their length. A plain function pointer is enough
    // because the lambdas below capture nothing.
    void (*apply)(elf_bytes&);
    const char* rule;
};

void expect_refused(const std::vector<uint8_t>& bytes, const std::string& rule, const std::string& name)
{
    // Parsing is inside the try block because some patches are refused by the parser and others by
    // the builder. Any std::exception is accepted, so it is the rule text alone that shows the
    // right check fired.
    try {
        build_kernel_payload(parse_elf64(bytes));
        ADD_FAILURE() << name << " was accepted";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(rule), std::string::npos) << name << ": " << e.what();
    }
}

void move_program_headers_past_the_section_headers(std::vector<uint8_t>& e)
{
    const uint64_t end = section_header_table_end(e);
    const auto table = e.begin() + static_cast<ptrdiff_t>(read_u64(e, 0x20));
    // Copied out first, since the resize and insert below may reallocate and make the iterator
    // into e invalid.
    const std::vector<uint8_t> program_headers(table, table + 3 * 56);
    e.resize(end);
    e.insert(e.end(), program_headers.begin(), program_headers.end());
    // e_phoff now points at the copy just past the section header table. The headers are still
    // inside the file, so they can be read, but they lie beyond the part of the ELF that goes into
    // the payload.
    put_value(e, 0x20, end, 8);
}

void swap_program_headers(std::vector<uint8_t>& e, int a, int b)
{
    // Swaps the 56 bytes from entry a up to entry a + 1 with entry b. The two must be different
    // entries, as swapped ranges may not overlap.
    std::swap_ranges(e.begin() + static_cast<ptrdiff_t>(phdr(e, a, 0)),
                     e.begin() + static_cast<ptrdiff_t>(phdr(e, a + 1, 0)),
                     e.begin() + static_cast<ptrdiff_t>(phdr(e, b, 0)));
}

// Each patch starts from the good kernel and breaks it in one way, so the rule text shows which
// check caught it. Where a change would also trip another rule, the patch adjusts a second field
// to keep that rule satisfied.
const patched_case patched_cases[] = {
    {"class_32", [](elf_bytes& e) { e[4] = 1; }, "not an ELF64 file"},
    {"big_endian", [](elf_bytes& e) { e[5] = 2; }, "not a little-endian ELF file"},
    {"machine", [](elf_bytes& e) { put_value(e, 0x12, 3, 2); }, "not an ELF64 little-endian x86-64 executable"},
    {"shared_object", [](elf_bytes& e) { put_value(e, 0x10, 3, 2); }, "not an ELF64 little-endian x86-64 executable"},
    {"phentsize_64", [](elf_bytes& e) { put_value(e, 0x36, 64, 2); }, "program header entry size is not 56"},
    {"phentsize_32", [](elf_bytes& e) { put_value(e, 0x36, 32, 2); }, "program header entry size 32 is below 56"},
    {"phdrs_beyond_file", [](elf_bytes& e) { put_value(e, 0x20, e.size() - 100, 8); }, "program header table"},
    {"phdrs_beyond_elf", move_program_headers_past_the_section_headers, "program headers outside the ELF"},
    {"entry_virtual", [](elf_bytes& e) { put_value(e, 0x18, 0xffffffff81000000, 8); },
     "entry point outside the placed segments"},
    {"entry_below_base", [](elf_bytes& e) { put_value(e, 0x18, 0xfff000, 8); },
     "entry point outside the placed segments"},
    {"entry_past_file_data",
     [](elf_bytes& e) { put_value(e, 0x18, read_u64(e, phdr(e, 1, 0x18)) + read_u64(e, phdr(e, 1, 0x20)), 8); },
     "entry point outside the placed segments"},
    {"p_align_4k", [](elf_bytes& e) { put_value(e, phdr(e, 0, 0x30), 0x1000, 8); },
     "segment alignment is not a multiple of 2 MiB"},
    {"p_align_bit_20", [](elf_bytes& e) { put_value(e, phdr(e, 1, 0x30), 0x300000, 8); },
     "segment alignment is not a multiple of 2 MiB"},
    {"paddr_unaligned", [](elf_bytes& e) { put_value(e, phdr(e, 1, 0x18), read_u64(e, phdr(e, 1, 0x18)) + 0x1000, 8); },
     "segment address is not 2 MiB aligned"},
    {"vaddr_unaligned",
     [](elf_bytes& e) { put_value(e, phdr(e, 2, 0x10), read_u64(e, phdr(e, 2, 0x10)) + 0x100000, 8); },
     "segment address is not 2 MiB aligned"},
    {"overlapping", [](elf_bytes& e) { put_value(e, phdr(e, 0, 0x28), 0x200001, 8); },
     "segments not ascending or overlapping"},
    {"descending", [](elf_bytes& e) { swap_program_headers(e, 1, 2); }, "segments not ascending or overlapping"},
    {"filesz_above_memsz", [](elf_bytes& e) { put_value(e, phdr(e, 2, 0x20), read_u64(e, phdr(e, 2, 0x28)) + 1, 8); },
     "segment file size exceeds its memory size"},
    {"data_beyond_file",
     [](elf_bytes& e) {
         // File size and memory size are raised together to 256 MiB. Raising p_filesz alone would
         // break the rule that it may not exceed p_memsz.
         put_value(e, phdr(e, 2, 0x20), 0x10000000, 8);
         put_value(e, phdr(e, 2, 0x28), 0x10000000, 8);
     },
     "segment data outside the ELF"},
    {"data_past_section_headers",
     [](elf_bytes& e) {
         // The 64 added bytes put the segment's new offset inside the file yet past the section
         // header table, where the ELF kept in the payload ends.
         e.resize(section_header_table_end(e) + 64);
         put_value(e, phdr(e, 2, 0x08), section_header_table_end(e), 8);
     },
     "segment data outside the ELF"},
    {"no_load_segment",
     [](elf_bytes& e) {
         // Type 4 is PT_NOTE, so none of the three headers counts as loadable any more.
         for (int i = 0; i < 3; i++)
             put_value(e, phdr(e, i, 0), 4, 4);
     },
     "no loadable segment"},
    {"no_executable_segment", [](elf_bytes& e) { put_value(e, phdr(e, 0, 0x04), 4, 4); },
     "no PT_LOAD segment is executable"},
    {"gotpcrel", [](elf_bytes& e) { put_value(e, rela_entry_at(e, "expect_list3_quad") + 8, 9, 4); },
     "needs a relocation the lists cannot express: R_X86_64_GOTPCREL at .data+0x8 in segment 1"},
    {"tpoff64", [](elf_bytes& e) { put_value(e, rela_entry_at(e, "expect_list3_quad") + 8, 18, 4); },
     "needs a relocation the lists cannot express: R_X86_64_TPOFF64"},
    {"unknown_type", [](elf_bytes& e) { put_value(e, rela_entry_at(e, "expect_list3_quad") + 8, 200, 4); },
     "needs a relocation the lists cannot express: relocation type 200"},
    {"r8_moving", [](elf_bytes& e) { put_value(e, rela_entry_at(e, "expect_list3_quad") + 8, 14, 4); },
     "needs a relocation the lists cannot express: R_X86_64_8"},
    {"pc64_absolute", [](elf_bytes& e) { put_value(e, rela_entry_at(e, "none_abs64") + 8, 24, 4); },
     "needs a relocation the lists cannot express: R_X86_64_PC64"},
    {"pc16_absolute", [](elf_bytes& e) { put_value(e, rela_entry_at(e, "none_abs64") + 8, 13, 4); },
     "needs a relocation the lists cannot express: R_X86_64_PC16"},
    {"rel_section", [](elf_bytes& e) { put_value(e, section_header_field(e, ".rela.data", 0x04), 9, 4); },
     "needs a relocation the lists cannot express"},
    {"undefined_symbol", [](elf_bytes& e) { put_value(e, symbol_entry(e, "data_word") + 6, 0, 2); },
     "relocation against an undefined symbol"},
    {"common_symbol", [](elf_bytes& e) { put_value(e, symbol_entry(e, "data_word") + 6, 0xfff2, 2); },
     "relocation against a symbol in a reserved section index"},
    {"field_outside_section",
     [](elf_bytes& e) {
         // Only r_offset changes: the entry stays in .rela.data but now points at a field that
         // belongs to another section.
         put_value(e, rela_entry_at(e, "expect_list3_quad"),
                   readelf_symbols(crafted_kernel("good")).at("expect_list3_tail"), 8);
     },
     "relocation field outside its section"},
    {"field_in_bss",
     [](elf_bytes& e) {
         // Parsed before the first patch, so the lookups below use the original headers.
         const elf64_file file = parse_elf64(e);
         // Changes sh_info, which names the section that the relocations apply to, so that the
         // field moved below lies inside its section. What remains wrong is that .bss has no data
         // in the file.
         put_value(e, section_header_field(e, ".rela.data", 0x2c), section_named(file, ".bss").index, 4);
         // Overwrites r_offset of the first entry, which is the first eight bytes of the section.
         put_value(e, section_named(file, ".rela.data").header.sh_offset, section_named(file, ".bss").header.sh_addr,
                   8);
     },
     "relocation field outside the file data of a loadable segment"},
    {"overlapping_fields",
     [](elf_bytes& e) {
         // The quad field covers eight bytes, so a field placed 4 bytes into it shares the second
         // half.
         put_value(e, rela_entry_at(e, "expect_list1_physical"),
                   readelf_symbols(crafted_kernel("good")).at("expect_list3_quad") + 4, 8);
     },
     "relocation fields overlap"},
    // Segment 2 starts at 4 MiB above kernel_link_base: a memory size that
    // ends one byte past 1 GiB - 16 MiB leaves no room for the kernel mapping.
    {"footprint_past_mapping_area", [](elf_bytes& e) { put_value(e, phdr(e, 2, 0x28), 0x3ec00001, 8); },
     "kernel too large for the kernel mapping area: footprint 0x3f000001 bytes"},
    {"virtual_physical_mismatch",
     [](elf_bytes& e) {
         // Moving both segments up by 2 MiB keeps them aligned and in order. Their virtual
         // addresses stay, so a word made from the virtual address now points 0x200000 below the
         // place where the field really lands.
         for (int i : {1, 2})
             put_value(e, phdr(e, i, 0x18), read_u64(e, phdr(e, i, 0x18)) + 0x200000, 8);
     },
     "relocation word does not name its field"},
};

void PrintTo(const patched_case& patched, std::ostream* out)
{
    *out << patched.name;
}

class PayloadPatchedRefusal : public testing::TestWithParam<patched_case>
{
};

TEST_P(PayloadPatchedRefusal, IsRefusedByItsRule)
{
    // Each case reads its own copy, so a patch cannot affect another case.
    std::vector<uint8_t> bytes = read_bytes(crafted_kernel("good"));
    GetParam().apply(bytes);
    expect_refused(bytes, GetParam().rule, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Patches, PayloadPatchedRefusal, testing::ValuesIn(patched_cases),
                         [](const testing::TestParamInfo<patched_case>& info) { return std::string(info.param.name); });

// Bounds that are not over-strict: an alignment of 0 passes, as in the unpacker.
TEST(PayloadPatchedAcceptance, ZeroAlignmentIsAccepted)
{
    std::vector<uint8_t> bytes = read_bytes(crafted_kernel("good"));
    for (int i = 0; i < 3; i++)
        put_value(bytes, phdr(bytes, i, 0x30), 0, 8);
    EXPECT_NO_THROW(build_kernel_payload(parse_elf64(bytes)));
}

// The reservation may reach the end of the kernel mapping area exactly.
TEST(PayloadPatchedAcceptance, FootprintUpToTheMappingAreaEndIsAccepted)
{
    std::vector<uint8_t> bytes = read_bytes(crafted_kernel("good"));
    // The size below is worked out from this start address. If the crafted kernel's layout
    // changes, the test stops here instead of failing with a puzzling footprint.
    ASSERT_EQ(read_u64(bytes, phdr(bytes, 2, 0x18)), kernel_link_base + 0x400000);
    // 0x400000 + 0x3ec00000 = 0x3f000000, which is exactly 1 GiB - 16 MiB. One byte more is the
    // refused footprint_past_mapping_area case.
    put_value(bytes, phdr(bytes, 2, 0x28), 0x3ec00000, 8);
    EXPECT_EQ(build_kernel_payload(parse_elf64(bytes)).constants.kernel_footprint_size, 0x3f000000u);
}

TEST(PayloadMappingArea, RefusalNamesTheSizes)
{
    // The first argument is the unpacked size and the second the footprint. Each is tried at the
    // full 0x3f000000 bytes with the other one small, because the larger of the two decides the
    // reservation.
    EXPECT_NO_THROW(check_kernel_mapping_area(0x3f000000, 0x1000));
    EXPECT_NO_THROW(check_kernel_mapping_area(0x1000, 0x3f000000));
    try {
        // One byte over the area, rounded up to 2 MiB, gives the 0x3f200000 named in the message.
        // The unpacked size causes the refusal here, as the footprint alone would fit.
        check_kernel_mapping_area(0x3f000001, 0x2c30000);
        FAIL() << "accepted";
    } catch (const payload_error& e) {
        EXPECT_STREQ(e.what(), "kernel too large for the kernel mapping area: footprint 0x2c30000 bytes and unpacked "
                               "data 0x3f000001 bytes need a reservation of 0x3f200000 bytes; the area holds "
                               "0x3f000000 bytes from 0x1000000 to 0x40000000");
    }
    // Rounding this size up would wrap around 64 bits to 0 and look like a tiny reservation, so it
    // has to be refused explicitly.
    EXPECT_THROW(check_kernel_mapping_area(0x1000, ~uint64_t{0}), payload_error);
}

struct truncation {
    const char* name;
    // Receives the complete bytes and returns how many to keep, so a cut can be placed relative to
    // offsets read from the headers.
    uint64_t (*length)(const elf_bytes&);
    const char* message;
};

// The cuts move through the file: no bytes, part of the ELF header, 8 bytes into the second
// program header, 8 bytes into the first segment's data, just before the section header table, and
// one byte short of its end. The explicit return type on the first two is needed because a lambda
// returning a plain int does not convert to the pointer type.
const truncation truncations[] = {
    {"empty", [](const elf_bytes&) -> uint64_t { return 0; }, "too short for an ELF64 header"},
    {"inside_header", [](const elf_bytes&) -> uint64_t { return 40; }, "too short for an ELF64 header"},
    {"inside_program_headers", [](const elf_bytes& e) { return read_u64(e, 0x20) + 56 + 8; }, "program header table"},
    {"inside_text", [](const elf_bytes& e) { return read_u64(e, phdr(e, 0, 0x08)) + 8; },
     "extends past the end of the file"},
    {"before_section_headers", [](const elf_bytes& e) { return read_u64(e, 0x28); }, "section header table"},
    {"inside_last_section_header", [](const elf_bytes& e) { return section_header_table_end(e) - 1; },
     "section header table"},
};

void PrintTo(const truncation& cut, std::ostream* out)
{
    *out << cut.name;
}

class PayloadTruncatedKernel : public testing::TestWithParam<truncation>
{
};

TEST_P(PayloadTruncatedKernel, IsRefused)
{
    std::vector<uint8_t> bytes = read_bytes(crafted_kernel("good"));
    // The length is computed from the full file before resize shortens it.
    bytes.resize(GetParam().length(bytes));
    expect_refused(bytes, GetParam().message, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Lengths, PayloadTruncatedKernel, testing::ValuesIn(truncations),
                         [](const testing::TestParamInfo<truncation>& info) { return std::string(info.param.name); });

#ifdef PAYLOAD_PROJECT_TEST_KERNEL
// Compiled only when the build defines a kernel path. Nothing is known here about that kernel's
// contents, so the test asks that each list has entries, that the 64-bit list reads back unchanged
// and that the trailer gives the unpacked size.
TEST(PayloadProjectTestKernel, BuildsAPayloadWithAllThreeLists)
{
    const built_payload built = build_kernel_payload(read_elf64(PAYLOAD_PROJECT_TEST_KERNEL));
    EXPECT_FALSE(built.lists.add_32.empty());
    EXPECT_FALSE(built.lists.inverse_32.empty());
    EXPECT_FALSE(built.lists.add_64.empty());
    const walked_lists walked = walk_relocation_lists(built.unpacked);
    EXPECT_EQ(walked.add_64, built.lists.add_64);
    EXPECT_EQ(read_u32(built.payload, built.payload.size() - 4), built.unpacked.size());
}
#endif

} // namespace
