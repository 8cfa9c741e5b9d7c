// The payload builder's promise to the unpacker: every kernel the builder
// accepts unpacks, at its link base and at a shifted virtual base, with no
// stop, no read or write outside a buffer of the size the build computes,
// every loadable segment's file bytes at its place with exactly the
// builder's relocation fields moved, and the entry at e_entry. Inputs are
// ELF files; the seeds are small kernels linked for this.
#include <algorithm>

#include "fuzz_support.h"
#include "tools/payload/payload_builder.h"
#include "unpack_bridge.h"

namespace {

constexpr uint64_t two_mib = 0x200000;
// Bigger kernels cost more than they find.
constexpr uint64_t largest_buffer = 64 << 20;

void add_at(std::vector<uint8_t>& image, int64_t offset, uint64_t delta, int width, bool subtract) {
  REQUIRE(offset >= 0 && static_cast<uint64_t>(offset) + width <= image.size());
  uint64_t v = 0;
  std::memcpy(&v, &image[static_cast<size_t>(offset)], static_cast<size_t>(width));
  v = subtract ? v - delta : v + delta;
  std::memcpy(&image[static_cast<size_t>(offset)], &v, static_cast<size_t>(width));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t shift = data[0];
  built_payload built;
  elf64_file kernel;
  try {
    kernel = parse_elf64(std::vector<uint8_t>(data + 1, data + size));
    built = build_kernel_payload(kernel);
  } catch (const elf64_error&) {
    return 0;
  } catch (const payload_error&) {
    return 0;
  }
  const kernel_payload_constants& c = built.constants;
  REQUIRE(built.payload.size() == c.kernel_payload_length);
  uint32_t trailer;
  std::memcpy(&trailer, built.payload.data() + built.payload.size() - 4, 4);
  REQUIRE(trailer == c.kernel_unpacked_size && built.unpacked.size() == c.kernel_unpacked_size);
  uint64_t buffer_bytes = std::max<uint64_t>(c.kernel_unpacked_size, c.kernel_footprint_size);
  if (buffer_bytes > largest_buffer) return 0;

  // What each placed byte must hold: the segment's file bytes, with the
  // listed fields moved by the displacement.
  std::vector<uint8_t> placed(buffer_bytes, 0);
  std::vector<std::pair<uint64_t, uint64_t>> segments;
  for (const elf64_program_header& p : kernel.program_headers) {
    if (p.p_type != segment_type_load) continue;
    uint64_t at = p.p_paddr - kernel_link_base;
    REQUIRE(at + p.p_filesz <= buffer_bytes && p.p_offset + p.p_filesz <= kernel.bytes.size());
    std::memcpy(&placed[at], kernel.bytes.data() + p.p_offset, p.p_filesz);
    segments.emplace_back(at, at + p.p_filesz);
  }

  // The most the mapping area leaves for the shift, in 2 MiB steps.
  uint64_t room = 0x40000000 - kernel_link_base;
  uint64_t steps = c.kernel_footprint_size < room ? (room - c.kernel_footprint_size) / two_mib : 0;
  for (int pass = 0; pass < 2; pass++) {
    uint64_t delta = pass == 0 || steps == 0 ? 0 : (1 + shift % steps) * two_mib;
    if (pass == 1 && delta == 0) break;
    std::vector<uint8_t> expected = placed;
    if (delta) {
      for (uint32_t w : built.lists.add_32) add_at(expected, relocation_word_offset(w), delta, 4, false);
      for (uint32_t w : built.lists.inverse_32) add_at(expected, relocation_word_offset(w), delta, 4, true);
      for (uint32_t w : built.lists.add_64) add_at(expected, relocation_word_offset(w), delta, 8, false);
    }
    exact_block output(buffer_bytes);
    unpack_outcome outcome = unpack_payload_into(built.payload, c.kernel_unpacked_size, c.relocation_target_limit,
                                                 output.data(), kernel_link_base + delta);
    if (outcome.stopped || outcome.called_back) std::fprintf(stderr, "unpacking stopped: %s\n", outcome.message.c_str());
    REQUIRE(!outcome.stopped && !outcome.called_back);
    REQUIRE(outcome.entry_offset == kernel.header.e_entry - kernel_link_base);
    for (auto [start, end] : segments)
      REQUIRE(std::memcmp(output.data() + start, expected.data() + start, end - start) == 0);
  }
  return 0;
}
