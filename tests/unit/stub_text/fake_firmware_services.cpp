/*
 * Backs the firmware calls of the code under test with one shared record. The stubs and the tests
 * both reach it through firmware(), so a test can arrange a failure there, run the code, then read
 * back console pieces, pool blocks and measurements. The record outlives a test, so fixtures reset
 * it first. A reset also unmaps the pool memory, which leaves pointers handed out before it
 * dangling.
 */
#include "fake_firmware_services.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "guarded_area.h"

fake_firmware& firmware() {
  static fake_firmware state;
  return state;
}

void reset_fake_firmware() { firmware() = fake_firmware{}; }

std::u16string fake_firmware::console_text() const {
  std::u16string text;
  for (const std::u16string& piece : console_pieces) text += piece;
  return text;
}

std::string fake_firmware::console_latin1() const {
  std::string text;
  for (char16_t unit : console_text()) {
    if (unit < 0x100) {
      text += static_cast<char>(unit);
    } else {
      char name[16];
      std::snprintf(name, sizeof name, "<U+%04X>", static_cast<unsigned>(unit));
      text += name;
    }
  }
  return text;
}

size_t fake_firmware::live_pool_blocks() const {
  size_t live = 0;
  for (const fake_pool_block& block : pool) live += block.freed ? 0 : 1;
  return live;
}

extern "C" {

// A counter of 2 lets two calls succeed and then stays at 0, so later calls keep failing until it
// is changed; a negative counter is not decremented.
efi_status stub_allocate_pool(uint32_t memory_type, uint64_t size, void** buffer) {
  fake_firmware& f = firmware();
  if (f.allocations_before_failure == 0) return f.allocation_failure;
  if (f.allocations_before_failure > 0) --f.allocations_before_failure;
  f.areas.push_back(std::make_unique<guarded_area>(size));
  void* address = f.areas.back()->end_block(size);
  f.pool.push_back({memory_type, size, address, false});
  *buffer = address;
  return EFI_SUCCESS;
}

void stub_free_pool(void* buffer) {
  for (fake_pool_block& block : firmware().pool) {
    if (block.address == buffer && !block.freed) {
      // The entry and its mapping stay in place, so a second free of the same address finds no
      // live match and fails the test.
      block.freed = true;
      return;
    }
  }
  ADD_FAILURE() << "FreePool of " << buffer << ", which is no live pool block";
}

void console_write_wide(const uint16_t* text) {
  std::u16string piece;
  for (const uint16_t* p = text; *p != 0; ++p) piece += static_cast<char16_t>(*p);
  firmware().console_pieces.push_back(piece);
}

void loaded_image_load_options(const void* loaded_image, const uint16_t** options, uint32_t* option_bytes) {
  const auto* image = static_cast<const fake_loaded_image*>(loaded_image);
  *options = image->options;
  *option_bytes = image->option_bytes;
}

efi_status measure_boot_event(uint64_t data, uint64_t bytes, uint32_t event) {
  const auto* start = reinterpret_cast<const uint8_t*>(data);
  firmware().measurements.push_back({data, std::vector<uint8_t>(start, start + bytes), event});
  return EFI_UNSUPPORTED;
}

}  // extern "C"
