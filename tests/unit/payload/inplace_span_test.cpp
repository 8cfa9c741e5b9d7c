#include "test_support.h"
#include "tools/payload/payload_builder.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <random>

namespace {

struct span_inputs {
    const char* name;
    uint32_t unpacked_size, margin;
    uint64_t footprint;
    uint32_t payload_start_offset, payload_length, image_memory_span;
    uint32_t handoff_offset; // 0: the first page behind the payload, where relocated_entry lies
};

uint32_t handoff_of(const span_inputs& in)
{
    return in.handoff_offset ? in.handoff_offset : (in.payload_start_offset + in.payload_length + 0xfff) & ~0xfffu;
}

uint64_t span_of(const span_inputs& in)
{
    return compute_inplace_unpack_span(in.unpacked_size, in.margin, in.footprint, in.payload_start_offset,
                                       in.payload_length, in.image_memory_span, handoff_of(in));
}

// Positions relative to the output address once the image is copied so
// that it ends span bytes above output.
int64_t frame_end(const span_inputs& in, uint64_t span)
{
    const int64_t copy_head = static_cast<int64_t>(span) - in.image_memory_span;
    return copy_head + in.payload_start_offset + in.payload_length - 4;
}

bool decoding_fits(const span_inputs& in, uint64_t span)
{
    return frame_end(in, span) >= int64_t{in.unpacked_size} + in.margin;
}

bool holds_the_kernel(const span_inputs& in, uint64_t span)
{
    return span >= in.footprint && span >= in.unpacked_size;
}

// What the hand-off still runs on lies above what the kernel proper clears.
bool handoff_clear_of_footprint(const span_inputs& in, uint64_t span)
{
    return static_cast<int64_t>(span) - in.image_memory_span + handoff_of(in) >= static_cast<int64_t>(in.footprint);
}

void PrintTo(const span_inputs& in, std::ostream* out)
{
    *out << in.name;
}

class InplaceUnpackSpan : public testing::TestWithParam<span_inputs>
{
};

TEST_P(InplaceUnpackSpan, SatisfiesEveryPlacementRelation)
{
    const span_inputs& in = GetParam();
    const uint64_t span = span_of(in);
    EXPECT_EQ(span % 0x1000, 0u);
    EXPECT_GE(span, in.image_memory_span) << "the copy moves the image upward or onto itself";
    EXPECT_TRUE(span == in.image_memory_span || span >= 2ull * in.image_memory_span)
        << "the copy never partly overlaps the loaded image";
    EXPECT_TRUE(decoding_fits(in, span)) << "the frame ends at least the margin above the unpacked data";
    EXPECT_TRUE(holds_the_kernel(in, span));
    EXPECT_TRUE(handoff_clear_of_footprint(in, span)) << "the kernel's zero-filled data would clear the hand-off";
    // No page more than needed, unless one of the overlap rules asks for it.
    if (span != in.image_memory_span && span != 2ull * in.image_memory_span) {
        EXPECT_FALSE(decoding_fits(in, span - 0x1000) && holds_the_kernel(in, span - 0x1000) &&
                     handoff_clear_of_footprint(in, span - 0x1000));
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, InplaceUnpackSpan,
                         testing::Values(
                             // Sizes of the reference image: decoding needs far more than twice the image.
                             span_inputs{"large_kernel", 0x36e82b8, 0x573b6, 0x2c30000, 0x2cc, 0xaf03a2, 0xb8e000, 0},
                             // The same kernel with a huge zero-filled tail: the footprint decides, and the
                             // copy's pages from the hand-off on must lie above it.
                             span_inputs{"footprint_decides", 0x36e82b8, 0x573b6, 0x6000000, 0x2cc, 0xaf03a2, 0xb8e000, 0},
                             // The same with the hand-off page at the image's very start.
                             span_inputs{"footprint_decides_handoff_at_head", 0x36e82b8, 0x573b6, 0x6000000, 0x2cc,
                                         0xaf03a2, 0xb8e000, 0x0 + 0x1000},
                             // Zero-filled data between one and two image spans: twice the image is not
                             // enough either.
                             span_inputs{"footprint_below_twice_the_image", 0x100000, 0x20000, 0x1c0000, 0x2cc, 0x80000,
                                         0x100000, 0},
                             // Needs a little more than the image: the copy must clear the image entirely.
                             span_inputs{"just_above_image", 0x100000, 0x20000, 0x100000, 0x2cc, 0x80000, 0x100000, 0},
                             // Fits in the image: the copy lands on it.
                             span_inputs{"inside_image", 0x40000, 0x20000, 0x50000, 0x2cc, 0x80000, 0x200000, 0},
                             // The frame ends exactly the margin above the unpacked data at span = image.
                             span_inputs{"exact_fit", 0x80000, 0x1000, 0x80000, 0x1000, 0x80004, 0x100000, 0},
                             // One byte short of that: a page more is not enough, it must clear the image.
                             span_inputs{"one_byte_short", 0x80000, 0x1001, 0x80000, 0x1000, 0x80004, 0x100000, 0}),
                         [](const testing::TestParamInfo<span_inputs>& info) { return std::string(info.param.name); });

TEST(InplaceUnpackSpanBounds, BoundaryCasesPickTheImageOrTwiceIt)
{
    EXPECT_EQ(compute_inplace_unpack_span(0x80000, 0x1000, 0x80000, 0x1000, 0x80004, 0x100000, 0x82000), 0x100000u);
    EXPECT_EQ(compute_inplace_unpack_span(0x80000, 0x1001, 0x80000, 0x1000, 0x80004, 0x100000, 0x82000), 0x200000u);
}

// The reference sizes keep the span decoding asks for (the frame's end the
// margin above the unpacked end, in whole pages); only a kernel whose
// zero-filled data reaches past the hand-off page gets more: exactly enough
// to put that page at output + footprint.
TEST(InplaceUnpackSpanBounds, HandoffRuleAddsSpanOnlyForLargeZeroFilledData)
{
    const uint64_t for_decoding = 0x36e82b8 + 0x573b6 + 0xb8e000 - (0x2cc + 0xaf03a2 - 4);
    EXPECT_EQ(compute_inplace_unpack_span(0x36e82b8, 0x573b6, 0x2c30000, 0x2cc, 0xaf03a2, 0xb8e000, 0xaf1000),
              (for_decoding + 0xfff) & ~uint64_t{0xfff});
    EXPECT_EQ(compute_inplace_unpack_span(0x36e82b8, 0x573b6, 0x6000000, 0x2cc, 0xaf03a2, 0xb8e000, 0xaf1000),
              0x6000000u + 0xb8e000 - 0xaf1000);
    EXPECT_EQ(compute_inplace_unpack_span(0x36e82b8, 0x573b6, 0x6000000, 0x2cc, 0xaf03a2, 0xb8e000, 0xb20000),
              0x6000000u + 0xb8e000 - 0xb20000);
}

TEST(InplaceUnpackSpanBounds, RefusesWhatDoesNotFitIn32Bits)
{
    EXPECT_THROW(compute_inplace_unpack_span(0xfff00000, 0x200000, 0x1000, 0x2cc, 0x1000, 0x100000, 0x2000),
                 payload_error);
    EXPECT_THROW(compute_inplace_unpack_span(0x1000, 0x1000, 0x100000000, 0x2cc, 0x1000, 0x100000, 0x2000),
                 payload_error);
    EXPECT_THROW(compute_inplace_unpack_span(0x100000, 0x1000, 0x1000, 0x2cc, 0x1000, 0x90000000, 0x2000),
                 payload_error);
}

TEST(InplaceUnpackSpanBounds, RefusesAPayloadOrHandoffPageOutsideTheImage)
{
    EXPECT_THROW(compute_inplace_unpack_span(0x1000, 0x1000, 0x1000, 0xff000, 0x2000, 0x100000, 0x2000), payload_error);
    EXPECT_THROW(compute_inplace_unpack_span(0x1000, 0x1000, 0x1000, 0x2cc, 3, 0x100000, 0x2000), payload_error);
    EXPECT_THROW(compute_inplace_unpack_span(0x1000, 0x1000, 0x1000, 0x2cc, 0x1000, 0x100000, 0x100000), payload_error);
    EXPECT_THROW(compute_inplace_unpack_span(0x1000, 0x1000, 0x1000, 0x2cc, 0x1000, 0x100000, 0x2010), payload_error);
}

// The real decoder, run in place the way the boot-protocol road runs it: the
// output at the start of the span, the payload inside the image copy that
// ends at the span's end. Part of the data is incompressible, so the frame
// is large and the decoder's writes come close to its reads.
TEST(InplaceUnpackSpanDecoding, AFrameDecodesInPlaceWithinTheSpan)
{
    std::mt19937 random(3);
    std::vector<uint8_t> unpacked(3u << 20);
    for (size_t i = 0; i < unpacked.size(); i++)
        unpacked[i] = static_cast<uint8_t>((i / 4096) % 3 == 0 ? random() : i % 97);
    std::vector<uint8_t> payload = compress_payload_frame(unpacked);
    const uint64_t margin = inplace_decompression_margin(payload, unpacked.size());
    const size_t frame_size = payload.size();
    for (int i = 0; i < 4; i++)
        payload.push_back(static_cast<uint8_t>(unpacked.size() >> (8 * i)));

    const uint32_t unpacked_size = static_cast<uint32_t>(unpacked.size());
    const uint32_t payload_length = static_cast<uint32_t>(payload.size());
    const uint32_t payload_start_offset = 0x2cc;
    const uint32_t image_memory_span = (payload_start_offset + payload_length + 0x3000 + 0xfff) & ~0xfffu;
    const uint32_t span =
        compute_inplace_unpack_span(unpacked_size, static_cast<uint32_t>(margin), unpacked_size, payload_start_offset,
                                    payload_length, image_memory_span,
                                    (payload_start_offset + payload_length + 0xfff) & ~0xfffu);
    // The image is small beside the unpacked data: decoding decides the span.
    ASSERT_GT(span, 2ull * image_memory_span);

    std::vector<uint8_t> buffer(span, 0xcc);
    uint8_t* const copy_head = buffer.data() + span - image_memory_span;
    uint8_t* const input = copy_head + payload_start_offset;
    std::memcpy(input, payload.data(), payload.size());
    ASSERT_GT(buffer.data() + unpacked_size, input) << "output and input overlap";
    const std::vector<uint8_t> after_payload(input + payload.size(), buffer.data() + span);

    const std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    ASSERT_EQ(ZSTD_findFrameCompressedSize(input, payload_length), frame_size);
    const size_t written = ZSTD_decompressDCtx(context.get(), buffer.data(), unpacked_size, input, frame_size);
    ASSERT_FALSE(ZSTD_isError(written)) << ZSTD_getErrorName(written);
    EXPECT_EQ(written, unpacked_size);
    EXPECT_TRUE(std::equal(unpacked.begin(), unpacked.end(), buffer.begin()));
    EXPECT_TRUE(std::equal(after_payload.begin(), after_payload.end(), input + payload.size()))
        << "decoding touched the image behind the payload";
}

// Decodes the frame with its end at frame_end, in one buffer whose start is
// the output: the layout of the boot-protocol road's unpack.
size_t decode_in_place(const std::vector<uint8_t>& frame, size_t decoded_size, size_t frame_end,
                       std::vector<uint8_t>& buffer)
{
    buffer.assign(frame_end, 0xcc);
    std::copy(frame.begin(), frame.end(), buffer.end() - static_cast<ptrdiff_t>(frame.size()));
    const std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    return ZSTD_decompressDCtx(context.get(), buffer.data(), decoded_size, buffer.data() + frame_end - frame.size(),
                               frame.size());
}

std::vector<uint8_t> random_bytes(std::mt19937& random, size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

// Text-like: words from a small vocabulary, so every block compresses well.
std::vector<uint8_t> word_bytes(std::mt19937& random, size_t count)
{
    static const char* const words[] = {"kernel ", "segment ", "page ", "table ", "zero ", "frame ", "block "};
    std::vector<uint8_t> bytes;
    while (bytes.size() < count)
        for (const char* c = words[random() % 7]; *c && bytes.size() < count; c++)
            bytes.push_back(static_cast<uint8_t>(*c));
    return bytes;
}

struct margin_case {
    const char* name;
    // Pieces in order, KiB each: 'w' words, 'r' random bytes, 's' random
    // bytes below 0x80 (they compress by about an eighth), 'z' zeros.
    std::vector<std::pair<char, size_t>> pieces;
};

std::vector<uint8_t> margin_case_data(const margin_case& c)
{
    std::mt19937 random(11);
    std::vector<uint8_t> data;
    for (const auto& [kind, kib] : c.pieces) {
        std::vector<uint8_t> piece = kind == 'w' ? word_bytes(random, kib << 10) : random_bytes(random, kib << 10);
        for (uint8_t& b : piece)
            b = kind == 's' ? b & 0x7f : kind == 'z' ? 0 : b;
        data.insert(data.end(), piece.begin(), piece.end());
    }
    return data;
}

void PrintTo(const margin_case& c, std::ostream* out)
{
    *out << c.name;
}

class InplaceDecompressionMargin : public testing::TestWithParam<margin_case>
{
};

// At the margin the frame's blocks ask for, the in-place decode gives the
// data; one byte closer, the block that set the margin would write over
// input not yet read, and the decode must not pass.
TEST_P(InplaceDecompressionMargin, DecodesAtTheMarginAndNotOneByteCloser)
{
    const std::vector<uint8_t> data = margin_case_data(GetParam());
    const std::vector<uint8_t> frame = compress_payload_frame(data);
    const uint64_t margin = inplace_decompression_margin(frame, data.size());
    const size_t library_bound = ZSTD_decompressionMargin(frame.data(), frame.size());
    ASSERT_FALSE(ZSTD_isError(library_bound));
    EXPECT_LE(margin, library_bound) << "the library's bound covers every frame";

    std::vector<uint8_t> buffer;
    const size_t at_margin = decode_in_place(frame, data.size(), data.size() + margin, buffer);
    ASSERT_FALSE(ZSTD_isError(at_margin)) << ZSTD_getErrorName(at_margin);
    EXPECT_EQ(at_margin, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));

    const size_t closer = decode_in_place(frame, data.size(), data.size() + margin - 1, buffer);
    EXPECT_FALSE(!ZSTD_isError(closer) && closer == data.size() && std::equal(data.begin(), data.end(), buffer.begin()))
        << "decoded in place one byte closer than the margin";
}

INSTANTIATE_TEST_SUITE_P(
    Frames, InplaceDecompressionMargin,
    testing::Values(
        // The last block is compressed and decides: its content stays whole
        // while its output is written below it.
        margin_case{"compressible", {{'w', 1536}}},
        // Raw blocks at the end: only the checksum's 4 bytes.
        margin_case{"incompressible_tail", {{'w', 1024}, {'r', 512}}},
        // RLE blocks at the end: each writes a whole block below its one
        // byte of content.
        margin_case{"zero_run_tail", {{'r', 512}, {'z', 1024}}},
        // A last block that compresses only a little keeps nearly all of its
        // content while its output is written.
        margin_case{"barely_compressible_tail", {{'w', 512}, {'s', 512}}},
        // Raw blocks in the middle, compressible ones after them.
        margin_case{"incompressible_middle", {{'w', 512}, {'r', 512}, {'w', 512}}},
        // Compressible data whose last, short block is random.
        margin_case{"short_random_tail", {{'w', 1024}, {'r', 3}}}),
    [](const testing::TestParamInfo<margin_case>& info) { return std::string(info.param.name); });

// The margin follows the frame's end: a few bytes behind zeros, most of a
// 128 KiB block behind data that hardly compresses.
TEST(InplaceDecompressionMarginChecks, FollowsHowTheFramesEndCompresses)
{
    const std::vector<uint8_t> zeros = margin_case_data({"zero_run_tail", {{'r', 512}, {'z', 1024}}});
    EXPECT_LT(inplace_decompression_margin(compress_payload_frame(zeros), zeros.size()), 0x40u);
    const std::vector<uint8_t> skewed = margin_case_data({"barely_compressible_tail", {{'w', 512}, {'s', 512}}});
    EXPECT_GT(inplace_decompression_margin(compress_payload_frame(skewed), skewed.size()), 0x18000u);
}

TEST(InplaceDecompressionMarginChecks, RefusesAFrameThatDecodesToAnotherSize)
{
    const std::vector<uint8_t> data = margin_case_data({"compressible", {{'w', 256}}});
    const std::vector<uint8_t> frame = compress_payload_frame(data);
    EXPECT_THROW(inplace_decompression_margin(frame, data.size() + 1), payload_error);
    EXPECT_THROW(inplace_decompression_margin(frame, data.size() - 1), payload_error);
    std::vector<uint8_t> cut(frame.begin(), frame.end() - 1);
    EXPECT_THROW(inplace_decompression_margin(cut, data.size()), payload_error);
}

#ifdef PAYLOAD_PROJECT_TEST_KERNEL
// The project's test kernel: its payload's margin is what its frame asks
// for, and it decodes in place there.
TEST(InplaceDecompressionMarginChecks, TheTestKernelsFrameDecodesInPlaceAtItsMargin)
{
    const built_payload built = build_kernel_payload(read_elf64(PAYLOAD_PROJECT_TEST_KERNEL));
    const std::vector<uint8_t> frame(built.payload.begin(), built.payload.end() - 4);
    const uint64_t margin = built.constants.decompression_margin;
    EXPECT_EQ(margin, inplace_decompression_margin(frame, built.unpacked.size()));
    std::vector<uint8_t> buffer;
    const size_t at_margin = decode_in_place(frame, built.unpacked.size(), built.unpacked.size() + margin, buffer);
    ASSERT_FALSE(ZSTD_isError(at_margin)) << ZSTD_getErrorName(at_margin);
    EXPECT_TRUE(std::equal(built.unpacked.begin(), built.unpacked.end(), buffer.begin()));
    EXPECT_TRUE(ZSTD_isError(decode_in_place(frame, built.unpacked.size(), built.unpacked.size() + margin - 1, buffer)));
}
#endif

} // namespace
