/*
 * Backs the VGA range with a byte vector and puts two CRTCs on the simulated ports. The console
 * under test writes through host_address(), while tests read and write cells by row and column
 * through cell_offset(). The port handlers share ownership of the screen, so it outlives the
 * caller's pointer while the devices stay attached. fill() also takes the snapshot that
 * bytes_changed_outside_text_window() compares with.
 */
#include "simulated_text_screen.h"

#include <stdexcept>

#include "simulated_machine.h"

namespace {
// The member pointer picks which of the screen's two CRTCs this port pair drives, so one function
// serves both.
void attach_crtc(const std::shared_ptr<simulated_text_screen>& screen, uint16_t index_port,
                 simulated_crtc simulated_text_screen::*crtc) {
  port_device device;
  device.first_port = index_port;
  device.port_count = 2;
  device.read = [screen, index_port, crtc](uint16_t port) -> uint8_t {
    simulated_crtc& c = (*screen).*crtc;
    // The index is a byte and there are 256 registers, so no index value runs past the array.
    return port == index_port ? c.index : c.registers[c.index];
  };
  device.write = [screen, index_port, crtc](uint16_t port, uint8_t value) {
    simulated_crtc& c = (*screen).*crtc;
    if (port == index_port)
      c.index = value;
    else
      c.registers[c.index] = value;
  };
  attach_port_device(std::move(device));
}

size_t cell_offset(const simulated_text_screen& s, uint32_t row, uint32_t column) {
  // A cell is two bytes, character then attribute. With text memory 0xb8000 and 80 columns, row 1,
  // column 2 lies at 0x18000 + 82 * 2 = 0x180a4. Columns are not checked against the width; the
  // callers' at() throws only past the end of the whole buffer.
  return s.text_memory - simulated_text_screen::first_physical + (size_t{row} * s.columns + column) * 2;
}
}  // namespace

uint64_t simulated_text_screen::host_address(uint64_t physical) {
  if (physical < first_physical || physical >= end_physical) throw std::out_of_range("not in the VGA range");
  return reinterpret_cast<uint64_t>(memory.data() + (physical - first_physical));
}

void simulated_text_screen::fill(char character, uint8_t attribute) {
  for (size_t i = 0; i < memory.size(); i += 2) {
    memory[i] = static_cast<uint8_t>(character);
    memory[i + 1] = attribute;
  }
  initial = memory;
}

char simulated_text_screen::character(uint32_t row, uint32_t column) const {
  return static_cast<char>(memory.at(cell_offset(*this, row, column)));
}

uint8_t simulated_text_screen::attribute(uint32_t row, uint32_t column) const {
  return memory.at(cell_offset(*this, row, column) + 1);
}

std::string simulated_text_screen::row_text(uint32_t row) const {
  std::string text;
  for (uint32_t column = 0; column < columns; ++column) text.push_back(character(row, column));
  return text;
}

void simulated_text_screen::write_row(uint32_t row, const std::string& text) {
  for (uint32_t column = 0; column < columns && column < text.size(); ++column)
    memory.at(cell_offset(*this, row, column)) = static_cast<uint8_t>(text[column]);
}

void simulated_text_screen::set_attribute(uint32_t row, uint32_t column, uint8_t attribute) {
  memory.at(cell_offset(*this, row, column) + 1) = attribute;
}

// Compares contents, not writes: a byte rewritten with its old value is not counted. For text
// memory 0xb8000 the offsets 0x18000 to 0x1ffff are left out.
size_t simulated_text_screen::bytes_changed_outside_text_window() const {
  size_t window_start = text_memory - first_physical;
  size_t changed = 0;
  for (size_t i = 0; i < memory.size(); ++i)
    if ((i < window_start || i >= window_start + text_window_bytes) && memory[i] != initial[i]) ++changed;
  return changed;
}

std::shared_ptr<simulated_text_screen> attach_simulated_text_screen(uint64_t text_memory, uint32_t columns,
                                                                    uint32_t rows) {
  auto screen = std::make_shared<simulated_text_screen>();
  screen->memory.resize(simulated_text_screen::end_physical - simulated_text_screen::first_physical);
  screen->text_memory = text_memory;
  screen->columns = columns;
  screen->rows = rows;
  // Must follow the resize, since fill() covers only the bytes memory already has and copies them
  // as the baseline.
  screen->fill(' ', 0x07);
  attach_crtc(screen, 0x3b4, &simulated_text_screen::monochrome_crtc);
  attach_crtc(screen, 0x3d4, &simulated_text_screen::colour_crtc);
  return screen;
}
