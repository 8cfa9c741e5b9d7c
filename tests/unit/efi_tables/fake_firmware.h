// EFI firmware memory for host tests: a system table of either width and its
// configuration-table array, placed below 4 GiB so 32-bit fields can name
// it (or above, for 64-bit firmware), and the block fields that point at it.
#pragma once

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "decompressor/efi_tables.h"

// Zeroed memory mapped for a test: below 2 GiB for tables that other tables
// name by 32-bit addresses, or above 4 GiB where only a whole 64-bit address
// reaches it.
enum class memory_placement { below_2gib, above_4gib };

class mapped_memory {
 public:
  explicit mapped_memory(size_t size, memory_placement where = memory_placement::below_2gib) : size_(size) {
    bool low = where == memory_placement::below_2gib;
    void* hint = low ? nullptr : reinterpret_cast<void*>(0x7e0000000000);
    void* p = mmap(hint, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | (low ? MAP_32BIT : 0), -1, 0);
    if (p == MAP_FAILED || (!low && reinterpret_cast<uint64_t>(p) >> 32 == 0)) throw std::bad_alloc();
    base_ = static_cast<uint8_t*>(p);
  }
  ~mapped_memory() { munmap(base_, size_); }
  mapped_memory(const mapped_memory&) = delete;
  mapped_memory& operator=(const mapped_memory&) = delete;

  uint8_t* at(size_t offset) { return base_ + offset; }
  uint64_t address(size_t offset) const { return reinterpret_cast<uint64_t>(base_) + offset; }
  uint32_t address32(size_t offset) const { return static_cast<uint32_t>(address(offset)); }

  template <typename T>
  void put(size_t offset, T value) {
    std::memcpy(base_ + offset, &value, sizeof value);
  }

 private:
  uint8_t* base_;
  size_t size_;
};

using guid_bytes = std::array<uint8_t, 16>;

// 8868e871-e4f1-11d3-bc22-0080c73c8881 and eb9d2d30-2d88-11d3-9a16-0090273fc14d
// as the UEFI specification stores them.
constexpr guid_bytes acpi_20_guid_bytes = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                           0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
constexpr guid_bytes acpi_10_guid_bytes = {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                                           0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};

struct fake_config_entry {
  guid_bytes guid;
  uint64_t table;  // cut to 32 bits on 32-bit firmware
};

inline efi_guid to_efi_guid(const guid_bytes& bytes) {
  efi_guid g;
  std::memcpy(g.bytes, bytes.data(), sizeof g.bytes);
  return g;
}

class fake_firmware {
 public:
  static constexpr size_t array_offset = 0x100;

  // kind: efi_loader_64 or efi_loader_32. count_high lands in the upper half
  // of the 64-bit NumberOfTableEntries, which readers must ignore.
  fake_firmware(int kind, const std::vector<fake_config_entry>& entries, uint32_t count_high = 0,
                memory_placement where = memory_placement::below_2gib)
      : kind_(kind), memory_(array_offset + 24 * (entries.size() + 1), where) {
    size_t stride = kind == efi_loader_64 ? 24 : 20;
    for (size_t i = 0; i < entries.size(); i++) {
      size_t at = array_offset + i * stride;
      std::memcpy(memory_.at(at), entries[i].guid.data(), 16);
      if (kind == efi_loader_64)
        memory_.put<uint64_t>(at + 16, entries[i].table);
      else
        memory_.put<uint32_t>(at + 16, static_cast<uint32_t>(entries[i].table));
    }
    uint32_t count = static_cast<uint32_t>(entries.size());
    if (kind == efi_loader_64) {
      memory_.put<uint64_t>(0x68, (static_cast<uint64_t>(count_high) << 32) | count);
      memory_.put<uint64_t>(0x70, tables());
    } else {
      memory_.put<uint32_t>(0x40, count);
      memory_.put<uint32_t>(0x44, memory_.address32(array_offset));
    }
  }

  uint64_t system_table() const { return memory_.address(0); }
  uint64_t tables() const { return memory_.address(array_offset); }
  mapped_memory& memory() { return memory_; }

  // Tags the block with this firmware's width and names its system table.
  void describe_in(boot_parameter_block& block) const {
    block.efi_loader.loader_tag = kind_ == efi_loader_64 ? efi_loader_tag_64 : efi_loader_tag_32;
    block.efi_loader.system_table_low = static_cast<uint32_t>(system_table());
    block.efi_loader.system_table_high = static_cast<uint32_t>(system_table() >> 32);
  }

 private:
  int kind_;
  mapped_memory memory_;
};
