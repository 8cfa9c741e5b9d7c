// A kernel's real payload unpacked for several virtual bases must equal,
// segment for segment, the same kernel linked at that base. The unpacker is
// the image's own objects (freestanding zstd with its run-time BMI2
// selection, the image's memcpy/memmove/memset); each unpack must also have
// taken the decoding path expected: BMI2 or plain, as named by
// --expect-path, or else as this processor's CPUID reports BMI1 and BMI2
// (CTest runs it on the host and, under QEMU's user-mode emulator, on CPU
// models with and without BMI2).
// Arguments come from CMake: [--expect-path=bmi2|plain] PAYLOAD INFO then
// SHIFT=ELF pairs (shift 0 is the kernel the payload was made from).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lib/unpack/bump_heap.h"
#include "lib/unpack/payload_unpack.h"
#include "tools/payload/elf64_file.h"
#include "tools/payload/payload_info.h"
#include "zstd_path.h"

namespace {

std::vector<uint8_t> payload;
std::map<std::string, uint64_t> info;
std::vector<std::pair<uint64_t, std::string>> variants;
int expected_bmi2_path = -1;

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct aligned_buffer {
  explicit aligned_buffer(size_t size, size_t extra_offset) : length(size + 0x400000) {
    raw = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto base = (reinterpret_cast<uintptr_t>(raw) + 0x1fffff) & ~uintptr_t{0x1fffff};
    address = reinterpret_cast<uint8_t*>(base + extra_offset);
  }
  ~aligned_buffer() { munmap(raw, length); }
  void* raw;
  size_t length;
  uint8_t* address;
};

void failing_callback(const char* message) { ADD_FAILURE() << "unpack failed: " << message; }

std::vector<std::string> messages;
void recording_callback(const char* message) { messages.emplace_back(message); }

kernel_payload_view view_of(const uint8_t* bytes) {
  return {bytes, static_cast<uint32_t>(payload.size()), static_cast<uint32_t>(info.at("kernel_unpacked_size")),
          info.at("relocation_target_limit")};
}

// Every loadable segment at output equals the oracle kernel's file data.
void expect_segments_equal(const uint8_t* output, uint64_t entry, const std::string& elf_path) {
  elf64_file oracle = read_elf64(elf_path);
  EXPECT_EQ(entry, oracle.header.e_entry - kernel_link_base);
  int loads = 0;
  for (size_t i = 0; i < oracle.program_headers.size(); ++i) {
    const elf64_program_header& ph = oracle.program_headers[i];
    if (ph.p_type != segment_type_load) continue;
    ++loads;
    const uint8_t* expected = oracle.bytes.data() + ph.p_offset;
    const uint8_t* placed = output + (ph.p_paddr - kernel_link_base);
    size_t first_difference = ph.p_filesz;
    for (size_t b = 0; b < ph.p_filesz; ++b) {
      if (placed[b] != expected[b]) {
        first_difference = b;
        break;
      }
    }
    EXPECT_EQ(first_difference, ph.p_filesz) << "segment " << i << " differs at byte 0x" << std::hex
                                             << first_difference;
  }
  EXPECT_GE(loads, 3) << "the test kernel has several loadable segments";
}

TEST(KernelOracle, UnpackedSegmentsEqualTheKernelLinkedAtThatBase) {
  ASSERT_FALSE(payload.empty());
  ASSERT_GE(variants.size(), 2u);
  const uint64_t needed = std::max(info.at("kernel_unpacked_size"), info.at("kernel_footprint_size"));
  // Two outputs, one of them 2 MiB further on, to show nothing depends on where.
  for (size_t placement : {size_t{0}, size_t{0x200000}}) {
    for (const auto& [shift, elf_path] : variants) {
      SCOPED_TRACE("shift 0x" + std::to_string(shift) + " placement " + std::to_string(placement));
      aligned_buffer buffer(needed + 0x200000, placement);
      bump_heap = {};
      uint64_t output = reinterpret_cast<uint64_t>(buffer.address);
      uint64_t entry = unpack_payload_view(view_of(payload.data()), output, kernel_link_base + shift, failing_callback);
      // The decoding context still lies where the heap starts.
      EXPECT_EQ(zstd_context_uses_bmi2(heap_area), expected_bmi2_path);
      expect_segments_equal(buffer.address, entry, elf_path);
    }
  }
}

// The boot-protocol road's unpack: the payload inside the buffer it decodes
// into, its frame ending decompression_margin above the unpacked data. One
// byte closer, the decoder must refuse rather than write over its input.
TEST(KernelOracle, UnpacksInPlaceAtTheMarginAndRefusesOneByteCloser) {
  ASSERT_FALSE(payload.empty());
  const uint64_t unpacked = info.at("kernel_unpacked_size");
  const uint64_t margin = info.at("decompression_margin");
  const auto& [shift, elf_path] = variants.back();
  for (uint64_t closer : {uint64_t{0}, uint64_t{1}}) {
    SCOPED_TRACE("frame end at unpacked size + margin - " + std::to_string(closer));
    aligned_buffer buffer(std::max(unpacked, info.at("kernel_footprint_size")) + margin + 8, 0);
    uint8_t* frame_end = buffer.address + unpacked + margin - closer;
    uint8_t* placed_payload = frame_end - (payload.size() - 4);
    std::memcpy(placed_payload, payload.data(), payload.size());
    bump_heap = {};
    messages.clear();
    uint64_t entry = unpack_payload_view(view_of(placed_payload), reinterpret_cast<uint64_t>(buffer.address),
                                         kernel_link_base + shift, recording_callback);
    if (closer == 0) {
      EXPECT_TRUE(messages.empty()) << messages.front();
      expect_segments_equal(buffer.address, entry, elf_path);
    } else {
      EXPECT_EQ(entry, ~uint64_t{0});
      EXPECT_EQ(messages, std::vector<std::string>{"ZSTD-compressed data is corrupt"});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int first = 1;
  std::string path_option = "--expect-path=";
  if (argc > 1 && std::string(argv[1]).rfind(path_option, 0) == 0) {
    std::string path = argv[first++] + path_option.size();
    expected_bmi2_path = path == "bmi2" ? 1 : path == "plain" ? 0 : -2;
  } else {
    __builtin_cpu_init();
    expected_bmi2_path = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  }
  if (argc - first < 2 || expected_bmi2_path < 0) {
    std::fprintf(stderr, "usage: %s [--expect-path=bmi2|plain] PAYLOAD INFO SHIFT=ELF...\n", argv[0]);
    return 2;
  }
  std::printf("expecting zstd's %s path\n", expected_bmi2_path ? "BMI2" : "plain");
  payload = read_file(argv[first]);
  info = read_payload_info(argv[first + 1]);
  for (int i = first + 2; i < argc; ++i) {
    std::string pair = argv[i];
    auto eq = pair.find('=');
    variants.emplace_back(std::stoull(pair.substr(0, eq), nullptr, 0), pair.substr(eq + 1));
  }
  return RUN_ALL_TESTS();
}
