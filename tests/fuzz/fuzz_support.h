// What the fuzz targets share: reading a structured case from the input
// bytes, a failed requirement as a crash libFuzzer keeps, and heap copies
// of exactly their size, so that ASan sees every byte read past an end.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define REQUIRE(condition)                                                                    \
  do {                                                                                        \
    if (!(condition)) fuzz_requirement_failed(#condition, __FILE__, __LINE__);                \
  } while (0)

[[noreturn]] inline void fuzz_requirement_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: requirement failed: %s\n", file, line, condition);
  std::abort();
}

// Takes fields from the front of the input; once it is used up every field
// reads as zero, so that short inputs still make whole cases.
class input_reader {
 public:
  input_reader(const uint8_t* data, size_t size) : data_(data), left_(size) {}

  size_t left() const { return left_; }
  uint8_t u8() { return static_cast<uint8_t>(take(1)); }
  uint16_t u16() { return static_cast<uint16_t>(take(2)); }
  uint32_t u32() { return static_cast<uint32_t>(take(4)); }
  uint64_t u64() { return take(8); }
  bool flag() { return (u8() & 1) != 0; }
  // A value below bound (bound > 0).
  uint64_t below(uint64_t bound) { return u64() % bound; }
  std::vector<uint8_t> bytes(size_t n) {
    n = n < left_ ? n : left_;
    std::vector<uint8_t> out(data_, data_ + n);
    data_ += n;
    left_ -= n;
    return out;
  }
  std::vector<uint8_t> rest() { return bytes(left_); }

 private:
  uint64_t take(size_t n) {
    uint64_t value = 0;
    for (size_t i = 0; i < n && left_ > 0; i++, left_--) value |= uint64_t{*data_++} << (8 * i);
    return value;
  }
  const uint8_t* data_;
  size_t left_;
};

// Copies what there is of bytes to dst (nothing for an empty vector).
inline void copy_bytes(void* dst, const std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
}

// A heap block of exactly n bytes holding a copy of the given ones (zero
// when there are fewer), so that reading at its end is a heap overflow.
class exact_block {
 public:
  explicit exact_block(size_t n, const void* from = nullptr, size_t from_bytes = 0)
      : bytes_(static_cast<uint8_t*>(std::malloc(n ? n : 1))), size_(n) {
    std::memset(bytes_, 0, n);
    if (from && from_bytes && n) std::memcpy(bytes_, from, from_bytes < n ? from_bytes : n);
  }
  ~exact_block() { std::free(bytes_); }
  exact_block(const exact_block&) = delete;
  exact_block& operator=(const exact_block&) = delete;
  uint8_t* data() const { return bytes_; }
  size_t size() const { return size_; }
  uint64_t address() const { return reinterpret_cast<uint64_t>(bytes_); }

 private:
  uint8_t* bytes_;
  size_t size_;
};

// Memory below 4 GiB for records that firmware or loaders name with 32-bit
// addresses. Every piece handed out is unpoisoned to exactly its size and
// the rest of the area stays poisoned, so ASan sees reads past each one.
class low_arena {
 public:
  static low_arena& get();
  // Forgets every piece and poisons the whole area again.
  void reset();
  uint8_t* take(size_t n, const void* from = nullptr, size_t from_bytes = 0);
  uint64_t address(const void* p) const { return reinterpret_cast<uint64_t>(p); }

 private:
  low_arena();
  uint8_t* base_;
  size_t used_ = 0;
};

// 64 MiB at a fixed address below the 4-level ceiling of 2^46 and clear of
// ASan's own ranges, for what the load-address choice must find in its
// memory maps: the block, the command line and the boot data nodes. All of
// it is poisoned but for what a target makes readable.
constexpr uint64_t world_area_address = 0x110000000000;
constexpr size_t world_area_bytes = 64 << 20;
uint8_t* world_area();

// Makes [p, p + n) readable until the destructor poisons it again.
class readable_piece {
 public:
  readable_piece(void* p, size_t n) : p_(p), n_(n) {
    ASAN_UNPOISON_MEMORY_REGION(p_, n_);
    std::memset(p_, 0, n_);
  }
  ~readable_piece() { ASAN_POISON_MEMORY_REGION(p_, n_); }
  readable_piece(const readable_piece&) = delete;
  readable_piece& operator=(const readable_piece&) = delete;

 private:
  void* p_;
  size_t n_;
};

// The words of a command line as the reference models read it: runs of
// bytes above 0x20, every byte at or below it a separator.
inline std::vector<std::string> blank_separated_words(const std::string& line) {
  std::vector<std::string> words;
  for (size_t i = 0; i < line.size();) {
    if (static_cast<uint8_t>(line[i]) <= 0x20) {
      i++;
      continue;
    }
    size_t start = i;
    while (i < line.size() && static_cast<uint8_t>(line[i]) > 0x20) i++;
    words.push_back(line.substr(start, i - start));
  }
  return words;
}
