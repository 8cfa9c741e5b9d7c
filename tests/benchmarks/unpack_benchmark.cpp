// The image's own unpack objects (the freestanding build of zstd, the unpack
// code and the image's memcpy/memmove/memset, exactly as linked into
// bootimage) on a realistic payload, beside the distribution's libzstd
// decoding the same frame in the same process: decode alone and the whole
// unpack (decode, placement, relocation), each as its own benchmark, and
// side by side in rounds whose per-round ratios hold up better on a machine
// whose load changes. Medians of the rounds, then the speed ratios, the
// goals and the decoding path the image's zstd chose.
// Usage: unpack_benchmark PAYLOAD.bin PAYLOAD.info [benchmark flags]
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/unpack/bump_heap.h"
#include "lib/unpack/payload_unpack.h"
#include "lib/unpack/zstd_glue.h"
#include "tools/payload/payload_info.h"
#include "zstd_path.h"

namespace {

std::vector<uint8_t> payload;
std::map<std::string, uint64_t> info;
uint8_t* output = nullptr;
size_t output_size = 0;
std::vector<uint8_t> workspace;
int image_path_bmi2 = -1;

constexpr uint64_t relocated_base = kernel_link_base + 0x3e00000;

void fail_callback(const char* message) {
  std::fprintf(stderr, "unpack failed: %s\n", message);
  std::abort();
}

kernel_payload_view view() {
  return {payload.data(), static_cast<uint32_t>(payload.size()),
          static_cast<uint32_t>(info.at("kernel_unpacked_size")), info.at("relocation_target_limit")};
}

void count_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * info.at("kernel_unpacked_size"));
}

// What unpack_kernel_payload's decoding stage does: a context in a
// workspace, the first frame measured, then decoded into the buffer.
bool image_decode_once() {
  const size_t frame_bytes = zstd_glue_frame_compressed_size(payload.data(), payload.size());
  zstd_glue_context* context = zstd_glue_context_init(workspace.data(), workspace.size());
  size_t n = zstd_glue_decompress(context, output, info.at("kernel_unpacked_size"), payload.data(), frame_bytes);
  image_path_bmi2 = zstd_context_uses_bmi2(context);
  benchmark::DoNotOptimize(n);
  return !zstd_glue_is_error(n);
}

void image_unpack_once(uint64_t virt) {
  bump_heap = {};
  uint64_t entry = unpack_payload_view(view(), reinterpret_cast<uint64_t>(output), virt, fail_callback);
  benchmark::DoNotOptimize(entry);
}

// The distribution's library, reached through dlopen so its symbols never
// meet anything else in this program.
struct libzstd {
  using create_fn = void* (*)();
  using decompress_fn = size_t (*)(void*, void*, size_t, const void*, size_t);
  using is_error_fn = unsigned (*)(size_t);
  decompress_fn decompress = nullptr;
  is_error_fn is_error = nullptr;
  void* context = nullptr;

  libzstd() {
    void* library = dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library) return;
    decompress = reinterpret_cast<decompress_fn>(dlsym(library, "ZSTD_decompressDCtx"));
    is_error = reinterpret_cast<is_error_fn>(dlsym(library, "ZSTD_isError"));
    context = reinterpret_cast<create_fn>(dlsym(library, "ZSTD_createDCtx"))();
  }
  bool decode_once() const {
    size_t n = decompress(context, output, output_size, payload.data(), payload.size() - 4);
    benchmark::DoNotOptimize(n);
    return !is_error(n);
  }
};

const libzstd& distribution_library() {
  static libzstd library;
  return library;
}

void BM_image_decode(benchmark::State& state) {
  for (auto _ : state) {
    if (!image_decode_once()) {
      state.SkipWithError("the image's decoder failed");
      break;
    }
  }
  count_bytes(state);
}

void BM_image_unpack_at_link_base(benchmark::State& state) {
  for (auto _ : state) image_unpack_once(kernel_link_base);
  count_bytes(state);
}

void BM_image_unpack_relocated(benchmark::State& state) {
  for (auto _ : state) image_unpack_once(relocated_base);
  count_bytes(state);
}

void BM_libzstd_decode(benchmark::State& state) {
  const libzstd& library = distribution_library();
  if (!library.context) {
    state.SkipWithError("libzstd.so.1 not found");
    return;
  }
  for (auto _ : state) {
    if (!library.decode_once()) {
      state.SkipWithError("libzstd failed");
      break;
    }
  }
  count_bytes(state);
}

double seconds_for(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Rounds of the three side by side, in a new order each round, so that a
// machine whose load changes slows both sides of each ratio alike: the
// medians of the per-round speed ratios (libzstd's time over the image's).
void BM_paired_rounds(benchmark::State& state) {
  const libzstd& library = distribution_library();
  if (!library.context) {
    state.SkipWithError("libzstd.so.1 not found");
    return;
  }
  std::vector<double> decode_speed, unpack_speed;
  unsigned order = 0;
  for (auto _ : state) {
    double times[3];
    const std::function<void()> work[3] = {[&] { library.decode_once(); }, [&] { image_decode_once(); },
                                           [&] { image_unpack_once(relocated_base); }};
    for (int i = 0; i < 3; ++i) {
      int which = (i + order) % 3;
      times[which] = seconds_for(work[which]);
    }
    order = (order + 1) % 3;
    decode_speed.push_back(times[0] / times[1]);
    unpack_speed.push_back(times[0] / times[2]);
  }
  state.counters["decode_speed"] = median_of(decode_speed);
  state.counters["unpack_speed"] = median_of(unpack_speed);
}

BENCHMARK(BM_image_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_image_unpack_at_link_base)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_image_unpack_relocated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libzstd_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_paired_rounds)->Unit(benchmark::kMillisecond)->Iterations(5);

// The console report (aggregates only when there are rounds), the medians (or, without repetitions, the single
// runs) kept for the ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1) shown.push_back(run);
    ConsoleReporter::ReportRuns(shown);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      if (run.run_type == Run::RT_Iteration && run.repetitions > 1) {
        spreads[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
        continue;
      }
      medians[run.run_name.function_name] = run.GetAdjustedRealTime();
      for (const auto& [name, counter] : run.counters) paired[name] = counter.value;
    }
  }
  std::map<std::string, double> medians;
  std::map<std::string, double> paired;
  std::map<std::string, std::vector<double>> spreads;
};

void print_ratios(const ratio_reporter& reporter) {
  auto median = [&](const char* name) {
    auto found = reporter.medians.find(name);
    return found == reporter.medians.end() ? 0.0 : found->second;
  };
  double reference = median("BM_libzstd_decode");
  std::printf("\nspeed relative to the distribution's libzstd decode (higher is faster):\n");
  std::printf("  from the median times of the separate benchmarks:\n");
  for (const char* name : {"BM_image_decode", "BM_image_unpack_at_link_base", "BM_image_unpack_relocated"}) {
    double own = median(name);
    if (own > 0 && reference > 0) std::printf("    %-30s %.3fx\n", name, reference / own);
  }
  // Goals on the BMI2 path: the decode at 0.95x libzstd's speed or better,
  // the whole unpack (relocation included) at 0.9x.
  struct {
    const char* counter;
    const char* text;
    double goal;
  } rows[] = {{"decode_speed", "image decode", 0.95}, {"unpack_speed", "image unpack, relocated", 0.9}};
  std::printf("  from the rounds side by side (median of the rounds' ratios):\n");
  for (const auto& row : rows) {
    auto found = reporter.paired.find(row.counter);
    if (found == reporter.paired.end()) continue;
    std::printf("    %-30s %.3fx", row.text, found->second);
    if (image_path_bmi2 == 1)
      std::printf("  (goal %.2fx on the BMI2 path: %s)", row.goal, found->second >= row.goal ? "met" : "missed");
    std::printf("\n");
  }
  std::printf("spread of the rounds (slowest / fastest):\n");
  for (const auto& [name, times] : reporter.spreads) {
    auto [low, high] = std::minmax_element(times.begin(), times.end());
    std::printf("  %-30s %.3f over %zu rounds\n", name.c_str(), *high / *low, times.size());
  }
  std::printf("image decoder path: %s (zstd's run-time selection from CPUID; Huffman assembly %s)\n",
              image_path_bmi2 < 0 ? "not run" : image_path_bmi2 ? "BMI2" : "without BMI2",
              zstd_huffman_assembly_built_in() ? "built in" : "not built in");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PAYLOAD.bin PAYLOAD.info [benchmark flags]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  payload.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  info = read_payload_info(argv[2]);
  workspace.resize(zstd_glue_context_workspace_size());
  uint64_t needed = std::max(info.at("kernel_unpacked_size"), info.at("kernel_footprint_size"));
  output_size = (needed + 0x3fffff) & ~uint64_t{0x1fffff};
  void* raw = mmap(nullptr, output_size + 0x200000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  output = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + 0x1fffff) & ~uintptr_t{0x1fffff});
  std::printf("payload %zu bytes, unpacked %llu bytes\n", payload.size(),
              static_cast<unsigned long long>(info.at("kernel_unpacked_size")));
  int bench_argc = argc - 2;
  argv[2] = argv[0];
  benchmark::Initialize(&bench_argc, argv + 2);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  return 0;
}
