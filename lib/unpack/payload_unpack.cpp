#include "lib/unpack/payload_unpack.h"

#include "lib/diagnostics.h"
#include "lib/string_routines.h"
#include "lib/unpack/bump_heap.h"
#include "lib/unpack/zstd_glue.h"

namespace {

constexpr uint64_t unpack_failed = ~uint64_t{0};
constexpr uint32_t elf_magic = 0x464c457f;
constexpr uint32_t program_header_size = 56;
constexpr uint32_t segment_type_load = 1;
constexpr uint64_t two_mib_low_bits = 0x1fffff;

// Fixed-size copies are expanded inline; a call per field would cost more
// than the field's work.
template <typename T>
T read_field(const uint8_t* base, size_t offset) {
  T value;
  __builtin_memcpy(&value, base + offset, sizeof(T));
  return value;
}

template <typename T>
void write_field(uint64_t address, T value) {
  __builtin_memcpy(reinterpret_cast<void*>(address), &value, sizeof(T));
}

uint32_t word_at(uint64_t address) { return read_field<uint32_t>(reinterpret_cast<const uint8_t*>(address), 0); }

uint64_t field_address(uint64_t output, uint32_t word) {
  return output + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(word))) +
         relocation_bias;
}

enum class relocation_kind { add_32, subtract_32, add_64 };

// A switch, not a table: a table of text pointers would need run-time
// relocation.
const char* outside_text(relocation_kind kind) {
  switch (kind) {
    case relocation_kind::add_32:
      return "32-bit relocation outside of kernel!\n";
    case relocation_kind::subtract_32:
      return "inverse 32-bit relocation outside of kernel!\n";
    case relocation_kind::add_64:
      break;
  }
  return "64-bit relocation outside of kernel!\n";
}

// Walks one relocation list downward from p; returns the position after its
// terminating zero word.
uint64_t walk_relocation_list(uint64_t p, uint64_t output, uint64_t limit, uint64_t delta,
                              relocation_kind kind) {
  for (uint32_t word = word_at(p); word != 0; p -= 4, word = word_at(p)) {
    uint64_t field = field_address(output, word);
    if (field < output || field > output + limit) fatal_halt(outside_text(kind));
    switch (kind) {
      case relocation_kind::add_32:
        write_field<uint32_t>(field, word_at(field) + static_cast<uint32_t>(delta));
        break;
      case relocation_kind::subtract_32:
        write_field<uint32_t>(field, word_at(field) - static_cast<uint32_t>(delta));
        break;
      case relocation_kind::add_64:
        write_field<uint64_t>(field, read_field<uint64_t>(reinterpret_cast<const uint8_t*>(field), 0) + delta);
        break;
    }
  }
  return p - 4;
}

// The stages stay out of line so that a boot's instruction count can be
// split by them (tests/boot/boot_cost.py finds their calls).
#define UNPACK_STAGE __attribute__((noinline))

// Moves every loadable segment to its place; returns the ELF entry address.
// decoded: the bytes the frame gave; fewer than a header leave stale
// buffer bytes where the header would be.
UNPACK_STAGE uint64_t place_segments(uint64_t output, size_t decoded) {
  uint8_t elf_header[64];
  if (decoded < sizeof(elf_header)) fatal_halt("Kernel is not a valid ELF file");
  __builtin_memcpy(elf_header, reinterpret_cast<const void*>(output), sizeof(elf_header));
  // The first segment lands on the headers, so they are read from copies.
  if (read_field<uint32_t>(elf_header, 0) != elf_magic) fatal_halt("Kernel is not a valid ELF file");

  uint16_t phnum = read_field<uint16_t>(elf_header, 0x38);
  uint64_t phoff = read_field<uint64_t>(elf_header, 0x20);
  int32_t table_bytes = static_cast<int32_t>(phnum * program_header_size);
  auto* phdrs = static_cast<uint8_t*>(bump_heap_alloc(table_bytes));
  if (phdrs == nullptr) fatal_halt("Failed to allocate space for phdrs");
  BOOTLIB_NAME(memcpy)(phdrs, reinterpret_cast<const void*>(output + phoff), static_cast<size_t>(table_bytes));

  for (uint32_t i = 0; i < phnum; ++i) {
    const uint8_t* ph = phdrs + i * program_header_size;
    if (read_field<uint32_t>(ph, 0) != segment_type_load) continue;
    if (read_field<uint64_t>(ph, 0x30) & two_mib_low_bits & 0xffffffffu)
      fatal_halt("Alignment of LOAD segment isn't multiple of 2MB");
    uint64_t offset = read_field<uint64_t>(ph, 0x08);
    uint64_t paddr = read_field<uint64_t>(ph, 0x18);
    uint64_t filesz = read_field<uint64_t>(ph, 0x20);
    BOOTLIB_NAME(memmove)(reinterpret_cast<void*>(output + paddr - kernel_link_base),
            reinterpret_cast<const void*>(output + offset), filesz);
  }
  bump_heap_free(phdrs);
  return read_field<uint64_t>(elf_header, 0x18);
}

UNPACK_STAGE void apply_relocations(const kernel_payload_view& payload, uint64_t output, uint64_t delta) {
  uint64_t p = output + payload.unpacked_size - 4;
  p = walk_relocation_list(p, output, payload.target_limit, delta, relocation_kind::add_32);
  p = walk_relocation_list(p, output, payload.target_limit, delta, relocation_kind::subtract_32);
  walk_relocation_list(p, output, payload.target_limit, delta, relocation_kind::add_64);
}

}  // namespace

uint64_t zstd_failure_to_callback(size_t result, error_callback callback) {
  uint32_t error_number = 0u - static_cast<uint32_t>(result);
  const char* message;
  switch (error_number) {
    case 64:
      message = "ZSTD decompressor ran out of memory";
      break;
    case 10:
      message = "Input is not in the ZSTD format (wrong magic bytes)";
      break;
    case 20:
    case 22:
    case 70:
      message = "ZSTD-compressed data is corrupt";
      break;
    default:
      message = "ZSTD-compressed data is probably corrupt";
      break;
  }
  callback(message);
  return unpack_failed;
}

uint64_t unpack_payload_view(const kernel_payload_view& payload, uint64_t output, uint64_t virt,
                             error_callback callback) {
  bump_heap_setup_if_unset();
  // Without a stored size the decoder may use everything up to the top of
  // the address space; the build never stores 0.
  uint64_t capacity = payload.unpacked_size != 0 ? payload.unpacked_size : ~output;

  const int32_t workspace_size = static_cast<int32_t>(zstd_glue_context_workspace_size());
  void* workspace = bump_heap_alloc(workspace_size);
  if (workspace == nullptr) {
    callback("Out of memory while allocating zstd_dctx");
    return unpack_failed;
  }
  zstd_glue_context* context = zstd_glue_context_init(workspace, static_cast<size_t>(workspace_size));
  if (context == nullptr) {
    callback("Out of memory while allocating zstd_dctx");
    bump_heap_free(workspace);
    return unpack_failed;
  }
  // Measuring the first frame keeps the size trailer away from the decoder.
  size_t frame_bytes = zstd_glue_frame_compressed_size(payload.payload, payload.payload_length);
  if (zstd_glue_is_error(frame_bytes)) {
    zstd_failure_to_callback(frame_bytes, callback);
    bump_heap_free(workspace);
    return unpack_failed;
  }
  size_t written = zstd_glue_decompress(context, reinterpret_cast<void*>(output), capacity,
                                        payload.payload, frame_bytes);
  if (zstd_glue_is_error(written)) {
    zstd_failure_to_callback(written, callback);
    bump_heap_free(workspace);
    return unpack_failed;
  }
  bump_heap_free(workspace);

  uint64_t offset = place_segments(output, written) - kernel_link_base;
  uint64_t delta = virt - kernel_link_base;
  if (delta != 0) apply_relocations(payload, output, delta);
  return offset;
}
