// unpack_kernel_payload's work (decode, place, relocate) on a realistic
// payload, beside the distribution's libzstd decoding the same frame.
// Usage: unpack_benchmark PAYLOAD.bin PAYLOAD.info [benchmark flags]
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lib/unpack/bump_heap.h"
#include "lib/unpack/payload_unpack.h"
#include "tools/payload/payload_info.h"

namespace {

std::vector<uint8_t> payload;
std::map<std::string, uint64_t> info;
uint8_t* output = nullptr;
size_t output_size = 0;

void fail_callback(const char* message) {
  std::fprintf(stderr, "unpack failed: %s\n", message);
  std::abort();
}

kernel_payload_view view() {
  return {payload.data(), static_cast<uint32_t>(payload.size()),
          static_cast<uint32_t>(info.at("kernel_unpacked_size")), info.at("relocation_target_limit")};
}

void run_unpack(benchmark::State& state, uint64_t virt) {
  for (auto _ : state) {
    bump_heap = {};
    uint64_t entry = unpack_payload_view(view(), reinterpret_cast<uint64_t>(output), virt, fail_callback);
    benchmark::DoNotOptimize(entry);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * info.at("kernel_unpacked_size"));
}

void BM_unpack_at_link_base(benchmark::State& state) { run_unpack(state, kernel_link_base); }
void BM_unpack_relocated(benchmark::State& state) { run_unpack(state, kernel_link_base + 0x3e00000); }

// The distribution's library, reached through dlopen so its symbols never
// meet the image's own build of the decoder linked into this program.
using create_fn = void* (*)();
using decompress_fn = size_t (*)(void*, void*, size_t, const void*, size_t);
using is_error_fn = unsigned (*)(size_t);

void BM_distribution_libzstd_decode(benchmark::State& state) {
  void* library = dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    state.SkipWithError("libzstd.so.1 not found");
    return;
  }
  auto create = reinterpret_cast<create_fn>(dlsym(library, "ZSTD_createDCtx"));
  auto decompress = reinterpret_cast<decompress_fn>(dlsym(library, "ZSTD_decompressDCtx"));
  auto is_error = reinterpret_cast<is_error_fn>(dlsym(library, "ZSTD_isError"));
  void* context = create();
  const size_t frame_bytes = payload.size() - 4;
  for (auto _ : state) {
    size_t n = decompress(context, output, output_size, payload.data(), frame_bytes);
    if (is_error(n)) {
      state.SkipWithError("libzstd failed");
      break;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * info.at("kernel_unpacked_size"));
}

BENCHMARK(BM_unpack_at_link_base)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unpack_relocated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_distribution_libzstd_decode)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PAYLOAD.bin PAYLOAD.info [benchmark flags]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  payload.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  info = read_payload_info(argv[2]);
  uint64_t needed = std::max(info.at("kernel_unpacked_size"), info.at("kernel_footprint_size"));
  output_size = (needed + 0x3fffff) & ~uint64_t{0x1fffff};
  void* raw = mmap(nullptr, output_size + 0x200000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  output = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + 0x1fffff) & ~uintptr_t{0x1fffff});
  std::printf("payload %zu bytes, unpacked %llu bytes\n", payload.size(),
              static_cast<unsigned long long>(info.at("kernel_unpacked_size")));
  int bench_argc = argc - 2;
  argv[2] = argv[0];
  benchmark::Initialize(&bench_argc, argv + 2);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
