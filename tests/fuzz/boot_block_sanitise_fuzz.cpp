// Sanitising a copied-sector block: whatever the block holds, the ranges a
// loader's copy must keep survive byte for byte and every other byte of the
// 4 KiB is zero; sanitising again changes nothing.
#include "decompressor/boot_block_sanitise.h"
#include "fuzz_support.h"

namespace {

// The kept ranges {offset, length}, written out here rather than taken from
// the table under test.
constexpr uint32_t kept_ranges[][2] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x8},  {0x060, 0x10},  {0x080, 0x10}, {0x090, 0x10}, {0x0a0, 0x10},
    {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 0x4},  {0x1e4, 0x4},   {0x1e8, 0x1},  {0x1e9, 0x1},  {0x1ea, 0x1},
    {0x290, 0x40}, {0x1ec, 0x1},  {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x4},
};
static_assert(std::size(kept_ranges) == preserved_boot_field_count);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t block_bytes = sizeof(boot_parameter_block);
  static_assert(block_bytes == 4096);
  // The input, repeated to fill the block, so short inputs reach every range.
  std::vector<uint8_t> original(block_bytes, 0);
  for (size_t i = 0; size > 0 && i < block_bytes; i++) original[i] = data[i % size];
  std::vector<uint8_t> expected(block_bytes, 0);
  for (const auto& r : kept_ranges) std::memcpy(&expected[r[0]], &original[r[0]], r[1]);

  exact_block block(block_bytes, original.data(), block_bytes);
  // Stale bytes in the scratch must not leak into the block.
  std::memset(boot_block_scratch, 0xa5, sizeof boot_block_scratch);
  sanitise_boot_block(reinterpret_cast<boot_parameter_block*>(block.data()));
  REQUIRE(std::memcmp(block.data(), expected.data(), block_bytes) == 0);

  std::vector<uint8_t> once(block.data(), block.data() + block_bytes);
  sanitise_boot_block(reinterpret_cast<boot_parameter_block*>(block.data()));
  REQUIRE(std::memcmp(block.data(), once.data(), block_bytes) == 0);
  return 0;
}
