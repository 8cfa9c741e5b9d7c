// The legacy VGA memory range (0xa0000-0xbffff, with the video BIOS and
// option ROM area behind it) as a host buffer, and both CRTCs (0x3b4 monochrome, 0x3d4
// colour) on the simulated machine's I/O ports, so tests can see what a
// console writes where, and where it puts the hardware cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct simulated_crtc {
  uint8_t index = 0;
  uint8_t registers[256] = {};
  uint32_t cursor() const { return static_cast<uint32_t>(registers[14]) << 8 | registers[15]; }
};

struct simulated_text_screen {
  static constexpr uint64_t first_physical = 0xa0000;
  static constexpr uint64_t end_physical = 0xe0000;  // far enough for any byte-sized geometry
  static constexpr uint64_t text_window_bytes = 0x8000;

  std::vector<uint8_t> memory;  // first_physical .. end_physical
  std::vector<uint8_t> initial;  // the contents at the last fill
  uint64_t text_memory;  // 0xb0000 or 0xb8000
  uint32_t columns, rows;
  simulated_crtc monochrome_crtc, colour_crtc;

  // Host address of a physical address inside the range.
  uint64_t host_address(uint64_t physical);
  // Every cell of the whole range gets character and attribute.
  void fill(char character, uint8_t attribute);
  char character(uint32_t row, uint32_t column) const;
  uint8_t attribute(uint32_t row, uint32_t column) const;
  std::string row_text(uint32_t row) const;
  void write_row(uint32_t row, const std::string& text);
  void set_attribute(uint32_t row, uint32_t column, uint8_t attribute);
  // Bytes changed since the last fill outside [text_memory, text_memory + window).
  size_t bytes_changed_outside_text_window() const;
};

std::shared_ptr<simulated_text_screen> attach_simulated_text_screen(uint64_t text_memory, uint32_t columns,
                                                                    uint32_t rows);
