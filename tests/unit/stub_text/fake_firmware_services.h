// Link-time stand-ins for the firmware services of the stub's text side:
// the console keeps every OutputString piece, pool blocks end at a guard
// page (a write past one faults) and can be made to fail, measurements and
// load-option reads are recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "efistub/firmware_services.h"

class guarded_area;

// What loaded_image_load_options reads in these tests.
struct fake_loaded_image {
  const uint16_t* options;
  uint32_t option_bytes;
};

struct fake_pool_block {
  uint32_t memory_type;
  uint64_t size;
  void* address;
  bool freed;
};

struct fake_measurement {
  uint64_t address;
  std::vector<uint8_t> bytes;
  uint32_t event;
};

struct fake_firmware {
  std::vector<std::u16string> console_pieces;
  // Allocations that still succeed; negative: no limit.
  int allocations_before_failure = -1;
  efi_status allocation_failure = EFI_OUT_OF_RESOURCES;
  std::vector<fake_pool_block> pool;
  std::vector<fake_measurement> measurements;
  std::vector<std::unique_ptr<guarded_area>> areas;

  // Every piece joined.
  std::u16string console_text() const;
  // The console text with every unit below 0x100 as one byte, others as
  // "<U+xxxx>": easy to compare with 8-bit expectations.
  std::string console_latin1() const;
  size_t live_pool_blocks() const;
};

fake_firmware& firmware();
void reset_fake_firmware();
