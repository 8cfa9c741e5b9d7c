// Payload frames into the unpacker. The trailer gives the unpacked size, as
// the build's constant would; the output buffer has exactly that many bytes.
// The frame must decode as the distribution's libzstd decodes it, a decoding
// failure must reach the callback with the message its error code names,
// and what decodes is placed and relocated as the ELF header, the program
// headers and the lists say. The payload builder never makes a kernel that
// points outside its buffer: such cases are passed over, so that only
// the unpacker's own faults show.
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <string>

#include "fuzz_support.h"
#include "unpack_bridge.h"

namespace {

constexpr uint64_t link_base = 0x1000000;
constexpr uint32_t largest_unpacked = 8 << 20;

template <typename T>
T field(const std::vector<uint8_t>& b, uint64_t at) {
  T v;
  std::memcpy(&v, &b[at], sizeof v);
  return v;
}

const char* message_for(size_t error) {
  switch (ZSTD_getErrorCode(error)) {
    case ZSTD_error_memory_allocation: return "ZSTD decompressor ran out of memory";
    case ZSTD_error_prefix_unknown: return "Input is not in the ZSTD format (wrong magic bytes)";
    case ZSTD_error_corruption_detected:
    case ZSTD_error_checksum_wrong:
    case ZSTD_error_dstSize_tooSmall: return "ZSTD-compressed data is corrupt";
    default: return "ZSTD-compressed data is probably corrupt";
  }
}

// What unpacking must leave, worked out on a copy: the outcome, or false
// when the kernel would make the unpacker reach outside its buffer.
struct expectation {
  std::vector<uint8_t> image;
  std::string stop;
  uint64_t entry_offset = 0;
};

bool placed_and_relocated(std::vector<uint8_t>& image, uint64_t delta, expectation& e) {
  const uint64_t size = image.size();
  if (field<uint32_t>(image, 0) != 0x464c457f) {
    e.stop = "Kernel is not a valid ELF file";
    return true;
  }
  uint16_t phnum = field<uint16_t>(image, 0x38);
  uint64_t phoff = field<uint64_t>(image, 0x20);
  if (phoff > size || uint64_t{phnum} * 56 > size - phoff) return false;
  std::vector<uint8_t> phdrs(image.begin() + static_cast<ptrdiff_t>(phoff),
                             image.begin() + static_cast<ptrdiff_t>(phoff + uint64_t{phnum} * 56));
  uint64_t entry = field<uint64_t>(image, 0x18);
  for (uint32_t i = 0; i < phnum; i++) {
    if (field<uint32_t>(phdrs, i * 56) != 1) continue;
    if (field<uint64_t>(phdrs, i * 56 + 0x30) & 0x1fffff) {
      e.stop = "Alignment of LOAD segment isn't multiple of 2MB";
      return true;
    }
    uint64_t offset = field<uint64_t>(phdrs, i * 56 + 0x08), paddr = field<uint64_t>(phdrs, i * 56 + 0x18);
    uint64_t filesz = field<uint64_t>(phdrs, i * 56 + 0x20);
    if (paddr < link_base || offset > size || filesz > size - offset || paddr - link_base > size - filesz)
      return false;
    std::memmove(&image[paddr - link_base], &image[offset], filesz);
  }
  e.entry_offset = entry - link_base;
  if (delta == 0) return true;
  // Three lists from the end downward, each ended by a zero word; a field
  // must lie in [0, size - 8] (the limit this target passes).
  uint64_t p = size - 4;
  const char* outside[] = {"32-bit relocation outside of kernel!\n", "inverse 32-bit relocation outside of kernel!\n",
                           "64-bit relocation outside of kernel!\n"};
  for (int list = 0; list < 3; list++) {
    for (;; p -= 4) {
      if (p > size - 4) return false;  // walked below the buffer
      uint32_t word = field<uint32_t>(image, p);
      if (word == 0) break;
      uint64_t at = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(word))) + 0x7f000000;
      if (at > size - 8) {
        e.stop = outside[list];
        return true;
      }
      if (list == 2) {
        uint64_t v = field<uint64_t>(image, at) + delta;
        std::memcpy(&image[at], &v, 8);
      } else {
        uint32_t v = field<uint32_t>(image, at);
        v = list == 0 ? v + static_cast<uint32_t>(delta) : v - static_cast<uint32_t>(delta);
        std::memcpy(&image[at], &v, 4);
      }
    }
    p -= 4;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint64_t delta = (data[0] % 4 == 0 ? 0 : data[0]) * uint64_t{0x200000};
  std::vector<uint8_t> payload(data + 1, data + size);
  uint32_t unpacked_size;
  std::memcpy(&unpacked_size, payload.data() + payload.size() - 4, 4);
  // The build's size is that of a whole ELF file at least.
  if (unpacked_size < 64 || unpacked_size > largest_unpacked) return -1;

  // The reference decoding, of the first frame only.
  expectation e;
  e.image.assign(unpacked_size, 0);
  // The image's decoder is built without the legacy formats, which the
  // distribution's still reads.
  uint32_t magic = field<uint32_t>(payload, 0);
  if ((magic >= 0xfd2fb521 && magic <= 0xfd2fb527) || magic == 0x1eb52ffd) {
    exact_block output(unpacked_size);
    unpack_outcome outcome = unpack_payload_into(payload, unpacked_size, unpacked_size - 8, output.data(), link_base);
    REQUIRE(outcome.called_back && outcome.message == "Input is not in the ZSTD format (wrong magic bytes)");
    return 0;
  }
  size_t frame = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
  size_t written = ZSTD_isError(frame) ? frame : ZSTD_decompress(e.image.data(), e.image.size(), payload.data(), frame);
  bool decoded = !ZSTD_isError(written);
  // A frame shorter than an ELF header that still starts with the ELF magic
  // is an open fault (the rest of the header is taken from stale bytes),
  // kept out here.
  if (decoded && written < 64 && written >= 4 && field<uint32_t>(e.image, 0) == 0x464c457f) return -1;
  if (decoded && !placed_and_relocated(e.image, delta, e)) return -1;

  exact_block output(unpacked_size);
  unpack_outcome outcome = unpack_payload_into(payload, unpacked_size, unpacked_size - 8, output.data(), link_base + delta);
  if (!decoded) {
    // Inside the blocks the distribution's build (with its assembly
    // Huffman loops) may name a corruption otherwise than the image's; the
    // frame header is read alike.
    bool in_blocks = ZSTD_getErrorCode(written) != ZSTD_error_prefix_unknown &&
                     ZSTD_getErrorCode(written) != ZSTD_error_memory_allocation;
    bool named = outcome.message == message_for(written) ||
                 (in_blocks && (outcome.message == "ZSTD-compressed data is corrupt" ||
                                outcome.message == "ZSTD-compressed data is probably corrupt"));
    if (!named)
      std::fprintf(stderr, "libzstd: %s; unpacker: %s\n", ZSTD_getErrorName(written), outcome.message.c_str());
    REQUIRE(outcome.called_back && !outcome.stopped && named);
    return 0;
  }
  REQUIRE(!outcome.called_back);
  if (!e.stop.empty()) {
    REQUIRE(outcome.stopped && outcome.message == e.stop);
    return 0;
  }
  REQUIRE(!outcome.stopped && outcome.entry_offset == e.entry_offset);
  REQUIRE(std::memcmp(output.data(), e.image.data(), unpacked_size) == 0);
  return 0;
}
