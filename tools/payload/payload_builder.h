// Turns a kernel ELF into the kernel_payload carried in bootimage and the
// build-time constants derived from it. A kernel that would make the
// unpacker read or write outside its buffer, or that needs a relocation the
// lists cannot express, is refused with a payload_error naming the rule.
#pragma once

#include "tools/payload/elf64_file.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

constexpr uint64_t kernel_link_base = 0x1000000;
constexpr uint64_t kernel_virtual_link_base = 0xffffffff81000000;
// Added to a sign-extended list word to get the field's offset from output.
constexpr int64_t relocation_bias = 0x7f000000;

class payload_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Each list holds the words of one kind of field, in ascending order.
struct relocation_lists {
    std::vector<uint32_t> add_32;
    std::vector<uint32_t> inverse_32;
    std::vector<uint32_t> add_64;
};

struct kernel_payload_constants {
    uint32_t kernel_unpacked_size;
    uint32_t kernel_payload_length;
    uint64_t kernel_footprint_size;
    uint64_t kernel_code_span;
    uint64_t relocation_target_limit;
    uint32_t decompression_margin;
    uint32_t relocation_count_32;
    uint32_t relocation_count_inverse_32;
    uint32_t relocation_count_64;
};

struct built_payload {
    std::vector<uint8_t> unpacked;
    // One zstd frame, then the u32 little-endian unpacked size.
    std::vector<uint8_t> payload;
    relocation_lists lists;
    kernel_payload_constants constants;
};

built_payload build_kernel_payload(const elf64_file& kernel);

// The unpacked data's tail: 0, 64-bit list, 0, inverse list, 0, 32-bit list.
std::vector<uint8_t> encode_relocation_lists(const relocation_lists& lists);

// Exactly one zstd frame: window 2^27, content checksum, no content size.
// Checked by decoding it back before it is returned.
std::vector<uint8_t> compress_payload_frame(std::span<const uint8_t> unpacked);

// Bytes the frame's end must lie above the end of its decoded data when it
// is decoded in place, at the end of the buffer it decodes into: computed
// from the frame's own blocks, then checked by decoding it so. Throws
// payload_error when the frame does not decode to decoded_size bytes.
uint64_t inplace_decompression_margin(std::span<const uint8_t> frame, size_t decoded_size);

// Field offset from the output address named by a list word.
constexpr int64_t relocation_word_offset(uint32_t word)
{
    return static_cast<int64_t>(static_cast<int32_t>(word)) + relocation_bias;
}

// (name, value) in output order; names are the info file's keys.
std::vector<std::pair<std::string, uint64_t>> constant_entries(const kernel_payload_constants& constants);
std::string format_constants_header(const kernel_payload_constants& constants);
std::string format_constants_info(const kernel_payload_constants& constants);

// The kernel's reservation, max(unpacked size, footprint) in whole 2 MiB
// blocks, must fit between kernel_link_base and the end of the 1 GiB kernel
// mapping area, where the boot road places its virtual base. Throws
// payload_error naming the sizes otherwise.
constexpr uint64_t kernel_mapping_area_end = 0x40000000;
void check_kernel_mapping_area(uint64_t unpacked_size, uint64_t footprint_size);

// Bytes from the aligned output address that in-place unpacking needs; the
// image builder calls it once payload_start_offset and image_memory_span are
// known. The relocated copy of the image ends this far above output.
// handoff_offset: distance from _head of the lowest page the hand-off still
// runs on (relocated_entry's page; the GDT, stack and page tables lie above
// it), which must lie at or above output + footprint_size, where the kernel
// proper clears its zero-filled data. Throws payload_error when the result
// does not fit in 32 bits.
uint32_t compute_inplace_unpack_span(uint32_t unpacked_size, uint32_t decompression_margin, uint64_t footprint_size,
                                     uint32_t payload_start_offset, uint32_t payload_length,
                                     uint32_t image_memory_span, uint32_t handoff_offset);
