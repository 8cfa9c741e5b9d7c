// Bytes that end right where an unreadable page begins: reading one byte
// past what a record declares faults, so a test shows that nothing beyond
// it is touched.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>

class guarded_bytes {
 public:
  // below_4gib: for records that 32-bit fields name.
  explicit guarded_bytes(size_t size, bool below_4gib = false) : size_(size) {
    mapped_ = (size + 2 * page - 1) / page * page;
    void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | (below_4gib ? MAP_32BIT : 0), -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<uint8_t*>(p);
    if (mprotect(base_ + mapped_ - page, page, PROT_NONE) != 0) throw std::bad_alloc();
  }
  ~guarded_bytes() { munmap(base_, mapped_); }
  guarded_bytes(const guarded_bytes&) = delete;
  guarded_bytes& operator=(const guarded_bytes&) = delete;

  uint8_t* data() const { return base_ + mapped_ - page - size_; }
  uint64_t address() const { return reinterpret_cast<uint64_t>(data()); }
  template <typename T>
  T* as() const {
    return reinterpret_cast<T*>(data());
  }

 private:
  static constexpr size_t page = 4096;
  uint8_t* base_;
  size_t size_, mapped_;
};
