// The unpacker against crafted payloads: every decoding failure text, every
// ELF and relocation stop, the placement rules and the heap's edges.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "console_capture.h"
#include "lib/unpack/bump_heap.h"
#include "lib/unpack/payload_unpack.h"
#include "lib/unpack/zstd_glue.h"

namespace {

// Compresses data into one zstd frame. The content size is left out, so a decoder cannot learn the
// unpacked length from the frame header. The checksum takes the frame's last four bytes, which the
// checksum mismatch case relies on when it damages one of them.
std::vector<uint8_t> compress_frame(const std::vector<uint8_t>& data) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 27);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  // ZSTD_compressBound is the worst case for this input, so the frame has room; the vector is then
  // shrunk to the length really written.
  std::vector<uint8_t> frame(ZSTD_compressBound(data.size()));
  size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n));
  frame.resize(n);
  return frame;
}

// Payload = frame + u32 size trailer, as the image carries it.
std::vector<uint8_t> make_payload(const std::vector<uint8_t>& unpacked) {
  std::vector<uint8_t> payload = compress_frame(unpacked);
  // The trailer is copied in the host's byte order, which on x86 is little-endian.
  uint32_t size = static_cast<uint32_t>(unpacked.size());
  payload.insert(payload.end(), reinterpret_cast<uint8_t*>(&size), reinterpret_cast<uint8_t*>(&size) + 4);
  return payload;
}

// Writes through memcpy because a field's offset need not be aligned for T. There is no bounds
// check: offset + sizeof(T) must lie within the vector.
template <typename T>
void put(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}
template <typename T>
T get(const uint8_t* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

// The program header fields the tests vary, not in the order the ELF header stores them. paddr
// decides where a segment is placed; header fields without a member here stay zero.
struct segment {
  uint32_t type;
  uint64_t offset, paddr, filesz, memsz, align;
};

// A small kernel: ELF header, program headers, segment bytes (each filled
// with its own pattern), then the relocation lists in build order.
struct crafted_kernel {
  std::vector<segment> segments;
  uint64_t entry = kernel_link_base + 0x10;
  // Length of the file before the relocation lists. A segment's offset + filesz must not go past
  // it, as unpacked() writes the pattern without a check.
  uint64_t file_size = 0x4000;
  std::vector<uint32_t> list_add32, list_sub32, list_add64;  // ascending, as the build writes them

  // Builds the file as the unpacker would see it after decoding: a 64-byte ELF64 header, the
  // 56-byte program headers from 0x40 on, the segment bytes and the lists. The lists count towards
  // the unpacked size, so three empty ones make 0x4000 into 0x400c bytes.
  std::vector<uint8_t> unpacked() const {
    std::vector<uint8_t> bytes(file_size, 0);
    put<uint32_t>(bytes, 0, 0x464c457f);
    put<uint64_t>(bytes, 0x18, entry);
    put<uint64_t>(bytes, 0x20, 0x40);
    put<uint16_t>(bytes, 0x38, static_cast<uint16_t>(segments.size()));
    for (size_t i = 0; i < segments.size(); ++i) {
      size_t ph = 0x40 + i * 56;
      const segment& s = segments[i];
      put<uint32_t>(bytes, ph, s.type);
      put<uint64_t>(bytes, ph + 0x08, s.offset);
      put<uint64_t>(bytes, ph + 0x18, s.paddr);
      put<uint64_t>(bytes, ph + 0x20, s.filesz);
      put<uint64_t>(bytes, ph + 0x28, s.memsz);
      put<uint64_t>(bytes, ph + 0x30, s.align);
      // The pattern repeats every 13 bytes, which does not divide a power of two, so a copy that
      // is off by 0x800 is seen: it shifts the pattern by 7. Segment 0 holds 0x40 to 0x4c, segment
      // 1 holds 0x50 to 0x5c.
      for (uint64_t b = 0; b < s.filesz; ++b) bytes[s.offset + b] = static_cast<uint8_t>(0x40 + i * 0x10 + b % 13);
    }
    auto append = [&](uint32_t word) {
      bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(&word), reinterpret_cast<uint8_t*>(&word) + 4);
    };
    // Each zero stands in front of its list, so it marks the list's end for a reader that goes
    // backwards from the end of the file. Read that way, add32 comes first, then sub32, then
    // add64.
    append(0);
    for (uint32_t w : list_add64) append(w);
    append(0);
    for (uint32_t w : list_sub32) append(w);
    append(0);
    for (uint32_t w : list_add32) append(w);
    return bytes;
  }
};

// The word that names the field at this offset from the output.
uint32_t word_for(uint64_t offset) { return static_cast<uint32_t>(0x81000000u + offset); }

// Kept at file level because the callback is a plain function that gets nothing but the message.
// Clear it before an unpack, or an old text could satisfy a check.
std::string last_callback_message;
void record_callback(const char* message) { last_callback_message = message; }

// Failures arrive in two ways. A decoding failure goes to record_callback, which returns, and
// unpack then gives ~0. A bad ELF file or relocation is a fatal stop, which the tests catch as a
// thrown fatal_stop.
class UnpackTest : public ::testing::Test {
 protected:
  static constexpr size_t buffer_size = 4 << 20;
  uint8_t* buffer = nullptr;

  void SetUp() override {
    // 2 MiB aligned, as both callers guarantee.
    void* raw = mmap(nullptr, buffer_size * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(raw, MAP_FAILED);
    mapping = raw;
    // Rounding up skips less than 2 MiB, so the 8 MiB mapping still holds the whole 4 MiB buffer
    // behind the aligned address.
    buffer = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + 0x1fffff) & ~uintptr_t{0x1fffff});
    // A heap with a start address counts as set up and is kept, so it is zeroed to make the next
    // unpack begin with a fresh one.
    bump_heap = {};
    last_callback_message.clear();
    captured_warnings().clear();
  }
  void TearDown() override { munmap(mapping, buffer_size * 2); }

  uint64_t output() const { return reinterpret_cast<uint64_t>(buffer); }

  // The unpacked size is passed apart from the payload so that a test can give a wrong one. The
  // default limit of 0x3000 equals the memsz of one_segment_kernel(), whose segment starts at the
  // output.
  uint64_t unpack(const std::vector<uint8_t>& payload, uint64_t unpacked_size, uint64_t virt,
                  uint64_t limit = 0x3000) {
    kernel_payload_view view{payload.data(), static_cast<uint32_t>(payload.size()),
                             static_cast<uint32_t>(unpacked_size), limit};
    return unpack_payload_view(view, output(), virt, record_callback);
  }

  // The fatal text of an unpack, or "" when it completed.
  std::string fatal_text_of(const crafted_kernel& kernel, uint64_t virt, uint64_t limit = 0x3000) {
    auto bytes = kernel.unpacked();
    try {
      unpack(make_payload(bytes), bytes.size(), virt, limit);
    } catch (const fatal_stop& stop) {
      return stop.message;
    }
    return "";
  }

  // The address mmap returned, kept because munmap needs it and not the rounded one in buffer.
  void* mapping = nullptr;
};

crafted_kernel one_segment_kernel() {
  crafted_kernel k;
  // A LOAD segment whose bytes lie at 0x1000 to 0x2fff of the file and belong at offset 0 of the
  // output, so placing it always means a move. Its memsz is 0x1000 more than its filesz.
  k.segments.push_back({1, 0x1000, kernel_link_base, 0x2000, 0x3000, 0x200000});
  return k;
}

TEST_F(UnpackTest, PlacesSegmentsAndReturnsEntryOffset) {
  crafted_kernel k = one_segment_kernel();
  k.segments.push_back({4, 0x3000, kernel_link_base + 0x100, 0x10, 0x10, 0x4});  // a note: skipped
  auto bytes = k.unpacked();
  std::vector<uint8_t> segment_bytes(bytes.begin() + 0x1000, bytes.begin() + 0x3000);
  std::memset(buffer + 0x3000, 0xcc, 16);  // past filesz: must be left as decoded
  EXPECT_EQ(unpack(make_payload(bytes), bytes.size(), kernel_link_base), 0x10u);
  EXPECT_EQ(std::memcmp(buffer, segment_bytes.data(), segment_bytes.size()), 0);
  // The file is decoded into the output buffer itself, so the 0xcc bytes are overwritten, and
  // offset 0x3000 then holds the note's first byte, 0x50. Placing the segment must leave that byte
  // alone.
  EXPECT_EQ(buffer[0x3000], bytes[0x3000]) << "bytes between filesz and memsz are not cleared";
  EXPECT_EQ(bump_heap.heap_live_blocks, 0u);
  EXPECT_TRUE(captured_warnings().empty());
}

// A frame that decodes to fewer bytes than an ELF header (a skippable frame
// gives none, with success) stops as a bad ELF file, whatever stale bytes
// the buffer holds: here the header of a valid kernel. 64 bytes suffice.
TEST_F(UnpackTest, FrameShorterThanAnElfHeaderIsNotAnElfFile) {
  std::vector<uint8_t> header = one_segment_kernel().unpacked();
  header.resize(64);
  put<uint16_t>(header, 0x38, 0);  // no program headers
  std::vector<uint8_t> skippable = {0x50, 0x2a, 0x4d, 0x18, 4, 0, 0, 0, 1, 2, 3, 4};
  struct short_case {
    const char* name;
    std::vector<uint8_t> frame;
    bool accepted;
  };
  std::vector<uint8_t> short_header(header.begin(), header.begin() + 63);
  const short_case cases[] = {
      {"skippable_frame", skippable, false},
      {"empty_frame", compress_frame({}), false},
      {"63_bytes", compress_frame(short_header), false},
      {"64_bytes", compress_frame(header), true},
  };
  for (const short_case& c : cases) {
    SCOPED_TRACE(c.name);
    bump_heap = {};
    std::memcpy(buffer, one_segment_kernel().unpacked().data(), 0x4000);
    std::vector<uint8_t> payload = c.frame;
    // Four bytes take the trailer's place. Their value does not matter here, because the unpacked
    // size is passed to unpack() separately.
    for (int i = 0; i < 4; i++) payload.push_back(0);
    try {
      uint64_t offset = unpack(payload, 0x4000, kernel_link_base);
      EXPECT_TRUE(c.accepted) << "unpacked with entry offset " << offset;
      // With no program headers nothing is placed, yet the entry offset is still worked out from
      // the decoded header.
      EXPECT_EQ(offset, 0x10u);
    } catch (const fatal_stop& stop) {
      EXPECT_FALSE(c.accepted);
      EXPECT_EQ(stop.message, "Kernel is not a valid ELF file");
    }
  }
}

TEST_F(UnpackTest, OverlappingSegmentMovesLikeMemmove) {
  crafted_kernel k;
  // The source is 0x1000 to 0x2fff and the target 0x800 to 0x27ff, so 0x1000 to 0x27ff belongs to
  // both. A copy that ran from the end would overwrite source bytes it had yet to read.
  k.segments.push_back({1, 0x1000, kernel_link_base + 0x800, 0x2000, 0x2000, 0});  // moves down by 0x800
  auto bytes = k.unpacked();
  std::vector<uint8_t> expected(bytes.begin() + 0x1000, bytes.begin() + 0x3000);
  unpack(make_payload(bytes), bytes.size(), kernel_link_base);
  EXPECT_EQ(std::memcmp(buffer + 0x800, expected.data(), expected.size()), 0);
}

TEST_F(UnpackTest, DecodingFailuresReachTheCallback) {
  auto bytes = one_segment_kernel().unpacked();
  struct failure_case {
    const char* name;
    std::vector<uint8_t> payload;
    uint64_t unpacked_size;
    const char* message;
  };
  std::vector<uint8_t> not_zstd = make_payload(bytes);
  not_zstd[0] ^= 0xff;
  std::vector<uint8_t> bad_checksum = make_payload(bytes);
  bad_checksum[bad_checksum.size() - 5] ^= 0x01;  // last checksum byte, before the trailer
  std::vector<uint8_t> truncated = make_payload(bytes);
  truncated.resize(truncated.size() / 2);
  // The image's decoder reads no legacy format (magic 0xfd2fb527 is v0.7).
  std::vector<uint8_t> legacy = make_payload(bytes);
  // The current magic is 0xfd2fb528 with its low byte first, so changing this one byte gives the
  // v0.7 magic.
  legacy[0] = 0x27;
  std::vector<failure_case> cases = {
      {"wrong magic", not_zstd, bytes.size(), "Input is not in the ZSTD format (wrong magic bytes)"},
      {"legacy format", legacy, bytes.size(), "Input is not in the ZSTD format (wrong magic bytes)"},
      {"checksum mismatch", bad_checksum, bytes.size(), "ZSTD-compressed data is corrupt"},
      {"decodes past the unpacked size", make_payload(bytes), bytes.size() - 1, "ZSTD-compressed data is corrupt"},
      {"truncated frame", truncated, bytes.size(), "ZSTD-compressed data is probably corrupt"},
  };
  std::vector<uint8_t> placed_segment(bytes.begin() + 0x1000, bytes.begin() + 0x3000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bump_heap = {};
    last_callback_message.clear();
    // Wipes what the previous case decoded, so that the comparison below cannot meet an older
    // case's bytes.
    std::memset(buffer, 0xcc, bytes.size());
    EXPECT_EQ(unpack(c.payload, c.unpacked_size, 0x1200000), ~uint64_t{0});
    EXPECT_EQ(last_callback_message, c.message);
    EXPECT_EQ(bump_heap.heap_live_blocks, 0u) << "the workspace is freed";
    // The callback returned: nothing is placed from what was decoded.
    EXPECT_NE(std::memcmp(buffer, placed_segment.data(), placed_segment.size()), 0);
  }
}

TEST_F(UnpackTest, WorkspaceThatDoesNotFitReachesTheCallback) {
  // The heap must be set up before the large request. The unpack then finds a start address, keeps
  // this heap with its block still taken, and has too little left for the context.
  bump_heap_setup_if_unset();
  void* taken = bump_heap_alloc(0x30000 - 0x100);  // leaves far less than a context needs
  ASSERT_NE(taken, nullptr);
  auto bytes = one_segment_kernel().unpacked();
  EXPECT_EQ(unpack(make_payload(bytes), bytes.size(), kernel_link_base), ~uint64_t{0});
  EXPECT_EQ(last_callback_message, "Out of memory while allocating zstd_dctx");
}

TEST(ZstdFailureText, MapsLibraryErrorNumbers) {
  struct mapping {
    uint32_t error_number;
    const char* message;
  } table[] = {
      {64, "ZSTD decompressor ran out of memory"},
      {10, "Input is not in the ZSTD format (wrong magic bytes)"},
      {20, "ZSTD-compressed data is corrupt"},
      {22, "ZSTD-compressed data is corrupt"},
      {70, "ZSTD-compressed data is corrupt"},
      {72, "ZSTD-compressed data is probably corrupt"},
      {1, "ZSTD-compressed data is probably corrupt"},
  };
  for (const auto& m : table) {
    last_callback_message.clear();
    // zstd returns an error as the negated error number in a size_t, so number 20 arrives as
    // SIZE_MAX - 19.
    size_t result = static_cast<size_t>(0) - m.error_number;
    EXPECT_EQ(zstd_failure_to_callback(result, record_callback), ~uint64_t{0});
    EXPECT_EQ(last_callback_message, m.message) << m.error_number;
  }
}

TEST_F(UnpackTest, ElfStopsCarryTheirTexts) {
  crafted_kernel not_elf = one_segment_kernel();
  crafted_kernel small_alignment = one_segment_kernel();
  // 0x1000 is not a multiple of 2 MiB and stops the unpacker. An alignment of 0 leaves no
  // remainder and is accepted.
  small_alignment.segments[0].align = 0x1000;
  crafted_kernel zero_alignment = one_segment_kernel();
  zero_alignment.segments[0].align = 0;
  crafted_kernel high_alignment_bits = one_segment_kernel();
  high_alignment_bits.segments[0].align = 0x100000000ull | 0x200000;  // only the low 32 bits count

  auto not_elf_bytes = not_elf.unpacked();
  // Damaged before compression, so the frame and its checksum are valid and the stop comes from
  // the ELF check, not from the decoder.
  not_elf_bytes[1] = 'X';
  try {
    unpack(make_payload(not_elf_bytes), not_elf_bytes.size(), kernel_link_base);
    ADD_FAILURE() << "a non-ELF payload was placed";
  } catch (const fatal_stop& stop) {
    EXPECT_EQ(stop.message, "Kernel is not a valid ELF file");
  }
  EXPECT_EQ(fatal_text_of(small_alignment, kernel_link_base), "Alignment of LOAD segment isn't multiple of 2MB");
  EXPECT_EQ(fatal_text_of(zero_alignment, kernel_link_base), "");
  EXPECT_EQ(fatal_text_of(high_alignment_bits, kernel_link_base), "");
}

TEST_F(UnpackTest, ProgramHeadersThatDoNotFitTheHeapStop) {
  crafted_kernel k = one_segment_kernel();
  auto bytes = k.unpacked();
  // That is 3,669,960 bytes. Only the count is changed; the file still has a single real header.
  put<uint16_t>(bytes, 0x38, 0xffff);  // 0xffff * 56 bytes: more than the heap holds
  try {
    unpack(make_payload(bytes), bytes.size(), kernel_link_base);
    ADD_FAILURE() << "no stop";
  } catch (const fatal_stop& stop) {
    EXPECT_EQ(stop.message, "Failed to allocate space for phdrs");
  }
}

TEST_F(UnpackTest, RelocationsAddSubtractAndWiden) {
  crafted_kernel k = one_segment_kernel();
  k.list_add32 = {word_for(0x100), word_for(0x104)};
  k.list_sub32 = {word_for(0x200)};
  // The field at 0x1ff8 is the last 8 bytes of the segment's 0x2000 file bytes.
  k.list_add64 = {word_for(0x300), word_for(0x1ff8)};
  auto bytes = k.unpacked();
  // The distance from the link base, 31 times 2 MiB. It is added to or taken from each listed
  // field.
  const uint64_t delta = 0x3e00000;
  unpack(make_payload(bytes), bytes.size(), kernel_link_base + delta);
  const uint8_t* placed = bytes.data() + 0x1000;  // segment 0's file bytes, moved to offset 0
  // The pattern at 0x100 reads as 0x4c4b4a49, and adding 0x3e00000 gives 0x502b4a49. The field at
  // 0x200 goes the other way, from 0x48474645 to 0x44674645.
  EXPECT_EQ(get<uint32_t>(buffer, 0x100), get<uint32_t>(placed, 0x100) + uint32_t(delta));
  EXPECT_EQ(get<uint32_t>(buffer, 0x104), get<uint32_t>(placed, 0x104) + uint32_t(delta));
  EXPECT_EQ(get<uint32_t>(buffer, 0x200), get<uint32_t>(placed, 0x200) - uint32_t(delta));
  EXPECT_EQ(get<uint64_t>(buffer, 0x300), get<uint64_t>(placed, 0x300) + delta);
  EXPECT_EQ(get<uint64_t>(buffer, 0x1ff8), get<uint64_t>(placed, 0x1ff8) + delta);
  EXPECT_EQ(get<uint32_t>(buffer, 0x108), get<uint32_t>(placed, 0x108)) << "unlisted bytes stay";
}

TEST_F(UnpackTest, RelocationLimitIsInclusive) {
  // The limit is compared with the offset at which a field starts, and a field starting exactly
  // there is still accepted. An offset of -8 names a place 8 bytes in front of the output and must
  // stop as well.
  const uint64_t limit = 0x1ff0;
  struct limit_case {
    const char* name;
    int list;  // 0 add32, 1 sub32, 2 add64
    uint64_t field;
    const char* expected;
  } cases[] = {
      {"32-bit at the limit", 0, limit, ""},
      {"32-bit one past", 0, limit + 1, "32-bit relocation outside of kernel!\n"},
      {"inverse at the limit", 1, limit, ""},
      {"inverse one past", 1, limit + 1, "inverse 32-bit relocation outside of kernel!\n"},
      {"64-bit at the limit", 2, limit, ""},
      {"64-bit one past", 2, limit + 1, "64-bit relocation outside of kernel!\n"},
      {"32-bit below the output", 0, uint64_t(-8), "32-bit relocation outside of kernel!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    crafted_kernel k = one_segment_kernel();
    std::vector<uint32_t>* lists[] = {&k.list_add32, &k.list_sub32, &k.list_add64};
    lists[c.list]->push_back(word_for(c.field));
    // A stop leaves the unpack by an exception, which skips any frees still to come, so the next
    // case needs a fresh heap.
    bump_heap = {};
    // The base is moved by 2 MiB because at the link base the lists are not read and no limit
    // would be checked.
    EXPECT_EQ(fatal_text_of(k, kernel_link_base + 0x200000, limit), c.expected);
  }
}

TEST_F(UnpackTest, LinkBaseReadsNoRelocationWord) {
  crafted_kernel k = one_segment_kernel();
  // Words that would stop the unpacker at once if any were read.
  k.list_add32 = {0x7fffffff, 0x80000000};
  k.list_sub32 = {0x01};
  k.list_add64 = {0xfffffff0};
  EXPECT_EQ(fatal_text_of(k, kernel_link_base), "");
  EXPECT_NE(fatal_text_of(k, kernel_link_base + 0x200000), "") << "the same lists do stop a moved kernel";
}

TEST(BumpHeap, EdgesOfTheArea) {
  static uint8_t area[0x100];
  // The end address is exclusive. The two zeros are the next free address, not yet set, and the
  // count of live blocks.
  bump_heap = {reinterpret_cast<uint64_t>(area), reinterpret_cast<uint64_t>(area) + sizeof(area), 0, 0};
  EXPECT_EQ(bump_heap_alloc(-1), nullptr);
  void* first = bump_heap_alloc(3);
  ASSERT_EQ(first, area);
  void* second = bump_heap_alloc(8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % 8, 0u);
  // The first block ends at 3 and the next one is rounded up to 8, so 16 bytes are used after
  // this.
  EXPECT_EQ(second, area + 8);
  // Would end exactly at the end: refused.
  EXPECT_EQ(bump_heap_alloc(0x100 - 16), nullptr);
  // Once past the end every request fails until everything is freed.
  EXPECT_EQ(bump_heap_alloc(1), nullptr);
  // Freeing does not give back a single block's space, it only lowers the count of live blocks.
  // When the count reaches zero, the next address goes back to the start.
  bump_heap_free(first);
  EXPECT_EQ(bump_heap_alloc(1), nullptr) << "one block still live";
  bump_heap_free(second);
  EXPECT_EQ(bump_heap.heap_next, bump_heap.heap_start);
  // 0xff bytes end one short of the area's end, the largest request that fits, given that a block
  // may not end exactly there.
  EXPECT_EQ(bump_heap_alloc(0x100 - 1), area) << "the whole area is reused";
}

TEST(BumpHeap, SetsItselfUpOnFirstUnpack) {
  bump_heap = {};
  bump_heap_setup_if_unset();
  EXPECT_EQ(bump_heap.heap_start, reinterpret_cast<uint64_t>(heap_area));
  EXPECT_EQ(bump_heap.heap_end, bump_heap.heap_start + heap_area_size);
  uint64_t preset = 0x1234000;
  // A non-zero start with all other fields zero is enough for the set-up to leave the heap as it
  // is.
  bump_heap = {preset, 0, 0, 0};
  bump_heap_setup_if_unset();
  EXPECT_EQ(bump_heap.heap_start, preset) << "an area someone set up is kept";
}

// The sizes are the library's, and pinned to the version the build takes
// (the distribution's zstd 1.5.4 source) with the image's configuration (its
// run-time BMI2 selection keeps a flag in the context, 8 bytes more): a
// different version or configuration changes the workspace and must be
// noticed here first.
TEST(ZstdGlue, SizesComeFromTheLibrary) {
  EXPECT_EQ(ZSTD_VERSION_NUMBER, 10504) << ZSTD_VERSION_STRING;
  EXPECT_EQ(zstd_glue_context_workspace_size(), 0x176e0u);
  // Window, an input and an output block of up to 128 KiB, and the context
  // with the buffers' slack.
  for (size_t window : {size_t{1}, size_t{0x400}, size_t{0x1ffff}, size_t{0x20000}, size_t{0x20001}, size_t{1} << 20,
                        size_t{1} << 27}) {
    SCOPED_TRACE(window);
    // The constant 0x37720 is the context's 0x176e0 plus 128 KiB and 64 bytes. For a window of 1
    // the sum is 1 + 2 + 0x37720. The sizes around 0x20000 test where the block size stops growing
    // with the window.
    EXPECT_EQ(zstd_glue_stream_workspace_size(window), window + 2 * std::min<size_t>(window, 0x20000) + 0x37720);
  }
  // Compares with the library's own estimates, so a wrapper that merely returned the pinned
  // numbers for other inputs would still have to agree with zstd.
  EXPECT_EQ(zstd_glue_context_workspace_size(), ZSTD_estimateDCtxSize());
  EXPECT_EQ(zstd_glue_stream_workspace_size(1u << 20), ZSTD_estimateDStreamSize(1u << 20));
  EXPECT_EQ(zstd_glue_context_init(nullptr, 0), nullptr);
  // Without allocation functions no context is made.
  EXPECT_EQ(zstd_glue_context_create({nullptr, nullptr, nullptr}), nullptr);
  EXPECT_EQ(zstd_glue_is_error(size_t(0) - 20), 1);
  EXPECT_EQ(zstd_glue_error_code(size_t(0) - 20), 20u);
  // An ordinary result such as a byte count has error number 0.
  EXPECT_EQ(zstd_glue_error_code(5), 0u);
  EXPECT_EQ(zstd_glue_dictionary_release(nullptr), 0u);
}

}  // namespace
