// Memory whose end touches an inaccessible page: reading one byte past what
// a test hands over faults instead of passing unnoticed.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>

class guarded_area {
 public:
  explicit guarded_area(size_t bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    usable_ = (bytes + page_ - 1) / page_ * page_;
    if (usable_ == 0) usable_ = page_;
    void* area = mmap(nullptr, usable_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char*>(area);
    if (mprotect(base_ + usable_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
  }
  ~guarded_area() { munmap(base_, usable_ + page_); }
  guarded_area(const guarded_area&) = delete;
  guarded_area& operator=(const guarded_area&) = delete;

  // The last bytes before the guard.
  void* end_block(size_t bytes) {
    if (bytes > usable_) throw std::length_error("guarded area too small");
    return base_ + usable_ - bytes;
  }
  // A copy of data placed so that its last byte lies just before the guard.
  template <typename T>
  T* place_at_end(const T* data, size_t count) {
    auto* start = static_cast<T*>(end_block(count * sizeof(T)));
    if (count != 0) std::memcpy(start, data, count * sizeof(T));
    return start;
  }

 private:
  size_t page_ = 0;
  size_t usable_ = 0;
  char* base_ = nullptr;
};
