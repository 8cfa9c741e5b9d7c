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
    const size_t margin = ZSTD_decompressionMargin(payload.data(), payload.size());
    ASSERT_FALSE(ZSTD_isError(margin));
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

} // namespace
