#include "pci_report.h"

#include "machine_access.h"
#include "report.h"

namespace {

constexpr uint16_t config_address_port = 0xcf8;
constexpr uint16_t config_data_port = 0xcfc;
constexpr uint32_t config_enable = 0x80000000;
constexpr uint8_t multi_function_bit = 0x80;

uint32_t config_read32(unsigned bus, unsigned device, unsigned function, unsigned offset) {
  port_out32(config_address_port, config_enable | bus << 16 | device << 11 | function << 8 | (offset & 0xfc));
  return port_in32(config_data_port);
}

void report_function(unsigned bus, unsigned device, unsigned function, uint32_t ids) {
  emit_text("info pci_");
  emit_hex_digits(bus, 2);
  emit_char('_');
  emit_hex_digits(device, 2);
  emit_char('_');
  emit_hex_digits(function, 1);
  emit_text(": ");
  emit_hex_digits(ids & 0xffff, 4);
  emit_char(':');
  emit_hex_digits(ids >> 16, 4);
  emit_text(" class ");
  emit_hex(config_read32(bus, device, function, 0x08) >> 16);
  emit_text(" command ");
  emit_hex(config_read32(bus, device, function, 0x04) & 0xffff);
  end_line();
}

}  // namespace

// Every bus is scanned, not only those the bridges name: a bus left out by
// a wrong bridge setup would otherwise go unseen.
void report_pci_functions() {
  uint64_t found = 0;
  for (unsigned bus = 0; bus < 256; bus++)
    for (unsigned device = 0; device < 32; device++)
      for (unsigned function = 0; function < 8; function++) {
        const uint32_t ids = config_read32(bus, device, function, 0x00);
        if ((ids & 0xffff) == 0xffff) {
          if (function == 0) break;
          continue;
        }
        report_function(bus, device, function, ids);
        found++;
        if (function == 0 && !(config_read32(bus, device, 0, 0x0c) >> 16 & multi_function_bit)) break;
      }
  info_decimal("pci_functions", found);
}
