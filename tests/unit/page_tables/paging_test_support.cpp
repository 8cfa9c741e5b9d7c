/*
 * Lets page-table tests run in an ordinary process by resetting the boot globals, walking finished
 * tables in software, lending page memory and recording console output. The walk reads the paging
 * depth and encryption mask from the same globals the mapping code uses, so reset_boot_state must
 * come first and the mask must still match the tables being read. The console functions append to
 * one shared transcript, which the reset empties.
 */
#include "paging_test_support.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "coco/sev_ghcb.h"
#include "coco/sev_guest_state.h"
#include "console_capture.h"
#include "decompressor/boot_idt.h"
#include "decompressor/console.h"
#include "decompressor/page_tables.h"
#include "lib/boot_data_walk.h"
#include "lib/boot_globals.h"
#include "simulated_machine.h"

void reset_boot_state(const paging_depth& depth) {
  reset_simulated_machine();
  captured_warnings().clear();
  std::memset(boot_data_limit_reported, 0, sizeof boot_data_limit_reported);
  console_transcript().clear();
  on_console_output() = nullptr;
  five_level_paging = depth.five_level;
  top_level_shift = depth.shift;
  level4_entry_count = depth.level4_entries;
  memory_encryption_mask = 0;
  guest_encryption_status = 0;
  // Bits 0-51; undoes the removal of the encryption bit by an earlier construct_boot_page_tables.
  entry_address_mask = 0x000fffffffffffffull;
  active_boot_block = nullptr;
  ident_top_table = 0;
  boot_map_params = {};
  table_page_pool = {};
  ghcb_page_pointer = nullptr;
  cc_blob_address = 0;
  early_nmi_count = 0;
  decompressor_idt = {};
}

// The leaf size decides the split: a 2 MiB entry 0x1402001e3 with address 0x140201234 gives base
// 0x140200000 plus offset 0x1234.
uint64_t translation::physical(uint64_t address) const {
  return (entry & 0x000ffffffffff000ull & ~(leaf_size - 1) & ~memory_encryption_mask) | (address & (leaf_size - 1));
}

translation translate(uint64_t top, uint64_t address) {
  auto table = [](uint64_t entry) {
    return reinterpret_cast<const uint64_t*>(entry & 0x000ffffffffff000ull & ~memory_encryption_mask);
  };
  // Beyond what the top table spans nothing is mapped: the index must not
  // wrap onto a low address's entry.
  if (address >> (five_level_paging ? 57 : 48)) return {};
  // Lets the top table be followed like any present entry; table() strips the low bits.
  uint64_t entry = top | 1;
  if (five_level_paging) {
    entry = table(entry)[(address >> 48) & 511];
    if (!(entry & 1)) return {};
  }
  int shift = 39;
  entry = table(entry)[(address >> shift) & 511];
  for (shift = 30; shift >= 12; shift -= 9) {
    if (!(entry & 1)) return {};
    entry = table(entry)[(address >> shift) & 511];
    // Leaves shift at the leaf's level, so 30, 21 or 12 yields a 1 GiB, 2 MiB or 4 KiB leaf_size.
    if (shift == 12 || (entry & 0x80)) break;
  }
  return {entry, uint64_t{1} << shift};
}

host_pages::host_pages(size_t n) : count(n) {
  bytes = static_cast<uint8_t*>(std::aligned_alloc(4096, n * 4096));
  // Zeroed entries are not present, so a fresh page serves as an empty table.
  std::memset(bytes, 0, n * 4096);
}
host_pages::~host_pages() { std::free(bytes); }
uint64_t* host_pages::page(size_t i) const { return reinterpret_cast<uint64_t*>(bytes + i * 4096); }
uint64_t host_pages::address(size_t i) const { return reinterpret_cast<uint64_t>(page(i)); }

fixed_mapping::fixed_mapping(uint64_t at, size_t n) : address(at), bytes(n) {
  void* p = mmap(reinterpret_cast<void*>(at), n, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // Comparing with the requested address catches MAP_FAILED and also kernels that treat the flag
  // as a mere hint.
  if (p != reinterpret_cast<void*>(at)) throw std::runtime_error("address range not free on this host");
}
fixed_mapping::~fixed_mapping() { munmap(reinterpret_cast<void*>(address), bytes); }

std::string& console_transcript() {
  static std::string text;
  return text;
}

std::function<void()>& on_console_output() {
  static std::function<void()> hook;
  return hook;
}

namespace {
// The hook runs before the append, so it sees the transcript without the new text.
void before_output() {
  if (on_console_output()) on_console_output()();
}
}  // namespace

extern "C" {
void console_emit_text(const char* text) {
  before_output();
  console_transcript() += text;
}
void console_emit_hex64(uint64_t value) {
  before_output();
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
  console_transcript() += digits;
}
void console_emit_decimal(uint64_t value) {
  before_output();
  console_transcript() += std::to_string(value);
}
}
