// What the fuzz targets share at run time: the low arena, the port-I/O
// hooks that only the boot-protocol road installs, and the paging depth the
// page-table code (which no target links) keeps.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include "fuzz_support.h"
#include "lib/diagnostics.h"

extern "C" {
port_io_hook_table port_io_hooks;
uint32_t five_level_paging;
}

namespace {
constexpr size_t low_arena_bytes = 16 << 20;
constexpr size_t low_arena_gap = 64;
}  // namespace

uint8_t* world_area() {
  static uint8_t* area = [] {
    void* want = reinterpret_cast<void*>(world_area_address);
    void* p = mmap(want, world_area_bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    REQUIRE(p == want);
    ASAN_POISON_MEMORY_REGION(p, world_area_bytes);
    return static_cast<uint8_t*>(p);
  }();
  return area;
}

low_arena& low_arena::get() {
  static low_arena arena;
  return arena;
}

low_arena::low_arena() {
  void* p = mmap(nullptr, low_arena_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  REQUIRE(p != MAP_FAILED);
  base_ = static_cast<uint8_t*>(p);
  ASAN_POISON_MEMORY_REGION(base_, low_arena_bytes);
}

void low_arena::reset() {
  ASAN_POISON_MEMORY_REGION(base_, used_);
  used_ = 0;
}

uint8_t* low_arena::take(size_t n, const void* from, size_t from_bytes) {
  size_t start = (used_ + low_arena_gap + 15) & ~size_t{15};
  REQUIRE(start + n <= low_arena_bytes);
  used_ = start + n;
  uint8_t* p = base_ + start;
  ASAN_UNPOISON_MEMORY_REGION(p, n);
  std::memset(p, 0, n);
  if (from && from_bytes && n) std::memcpy(p, from, from_bytes < n ? from_bytes : n);
  return p;
}
