// The ACPI services: the RSDP search over a simulated first megabyte, and
// the SRAT scan from a root pointer (the block's or "acpi_rsdp=") through
// the RSDT or XSDT. Every table holds exactly the bytes its length claims,
// below 4 GiB where a 32-bit field names it; results are compared with
// reference walks written from the tables' published layouts.
#include <memory>
#include <string>

#include "console_capture.h"
#include "decompressor/acpi.h"
#include "fuzz_support.h"
#include "lib/boot_globals.h"

namespace {

// The first megabyte and what a search may read past it: an EBDA segment of
// 0xffff starts a 1 KiB area at 0xffff0, whose last candidate spans 36 bytes.
constexpr size_t bios_bytes = 0xffff0 + 0x400 + 36;
constexpr uint64_t ebda_pointer = 0x40e;
constexpr uint64_t rom_start = 0xe0000, rom_end = 0x100000;

uint8_t byte_sum(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; i++) s = static_cast<uint8_t>(s + p[i]);
  return s;
}

bool reference_valid_rsdp(const uint8_t* p) {
  return std::memcmp(p, "RSD PTR ", 8) == 0 && byte_sum(p, 20) == 0 && (p[15] <= 1 || byte_sum(p, 36) == 0);
}

uint64_t reference_search(const uint8_t* area, uint64_t start, uint64_t end) {
  for (uint64_t c = start; c < end; c += 16)
    if (reference_valid_rsdp(area + c)) return c;
  return 0;
}

// 36 candidate bytes: a signature (mostly the right one), and checksums
// made to hold or not.
void write_candidate(uint8_t* at, input_reader& in) {
  std::vector<uint8_t> bytes = in.bytes(36);
  bytes.resize(36, 0);
  uint8_t how = in.u8();
  if (how & 1) std::memcpy(bytes.data(), "RSD PTR ", 8);
  if (how & 2) bytes[8] = static_cast<uint8_t>(bytes[8] - byte_sum(bytes.data(), 20));
  if (how & 4) bytes[32] = static_cast<uint8_t>(bytes[32] - byte_sum(bytes.data(), 36));
  std::memcpy(at, bytes.data(), 36);
}

void check_bios_search(input_reader& in, boot_parameter_block& block) {
  // Zero but for what the last case wrote, which is cleared at the end.
  static uint8_t* area = static_cast<uint8_t*>(std::calloc(1, bios_bytes));
  std::vector<uint64_t> written{ebda_pointer};
  uint16_t segment = in.u8() % 2 ? static_cast<uint16_t>(0x9fc0 + in.below(0x80)) : in.u16();
  std::memcpy(area + ebda_pointer, &segment, 2);
  uint64_t ebda = uint64_t{segment} << 4;
  for (unsigned n = in.u8() % 6; n > 0; n--) {
    bool in_ebda = in.flag() && segment > 0x40;
    uint64_t at = in_ebda ? ebda + 16 * in.below(0x40) : rom_start + 16 * in.below((rom_end - rom_start) / 16);
    write_candidate(area + at, in);
    written.push_back(at);
  }
  // The EBDA segment lies in the area the candidates may have covered.
  std::memcpy(&segment, area + ebda_pointer, 2);
  ebda = uint64_t{segment} << 4;
  uint64_t expected = segment > 0x40 ? reference_search(area, ebda, ebda + 0x400) : 0;
  if (!expected) expected = reference_search(area, rom_start, rom_end);

  bios_area_base = reinterpret_cast<uint64_t>(area);
  block.acpi_root_pointer = 0;
  active_boot_block = &block;
  REQUIRE(rsdp_search() == expected);
  bios_area_base = 0;
  for (uint64_t at : written) std::memset(area + at, 0, 36);
}

// The value of the last "name=" word, as the lookups give it to a buffer of
// the given size: {full length, stored bytes}; -1 when absent.
std::pair<int, std::string> reference_value(const std::string& line, const std::string& name, size_t size) {
  std::pair<int, std::string> found{-1, ""};
  for (const std::string& w : blank_separated_words(line)) {
    if (w.size() > name.size() && w.compare(0, name.size(), name) == 0 && w[name.size()] == '=') {
      std::string v = w.substr(name.size() + 1);
      found = {static_cast<int>(v.size()), v.substr(0, size - 1)};
    }
  }
  return found;
}

std::string hex(uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
  return text;
}

struct srat_world {
  uint64_t rsdp = 0;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  int expected = 0;
};

void check_srat(input_reader& in, boot_parameter_block& block) {
  low_arena& low = low_arena::get();
  // The SRAT: its header, then subtables made of the input's bytes repeated
  // up to the length it claims.
  uint32_t srat_length = static_cast<uint32_t>(in.below(in.u8() % 4 == 0 ? 0x18000 : 0x400));
  if (srat_length < 8) srat_length = 8;
  std::vector<uint8_t> pattern = in.bytes(in.below(512) + 1);
  uint8_t* srat = low.take(srat_length);
  for (size_t i = 48; i < srat_length && !pattern.empty(); i++) srat[i] = pattern[(i - 48) % pattern.size()];
  std::memcpy(srat, in.u8() % 8 ? "SRAT" : "SRAX", 4);
  std::memcpy(srat + 4, &srat_length, 4);

  // Other tables the root may name (some also signed "SRAT"), each as long
  // as it says, and the root tables themselves.
  std::vector<uint64_t> tables{low.address(srat), 0};
  for (unsigned n = in.u8() % 3; n > 0; n--) {
    uint32_t length = static_cast<uint32_t>(8 + in.below(64));
    uint8_t* other = low.take(length);
    copy_bytes(other, in.bytes(length));
    if (in.flag()) std::memcpy(other, "SRAT", 4);
    std::memcpy(other + 4, &length, 4);
    tables.push_back(low.address(other));
  }
  auto root_table = [&](uint32_t entry_size, const char* signature) {
    unsigned entries = in.u8() % 6;
    uint32_t length = 36 + entries * entry_size + static_cast<uint32_t>(in.below(entry_size));
    if (in.u8() % 8 == 0) length = static_cast<uint32_t>(in.below(36 + entry_size));
    uint8_t* t = low.take(std::max<uint32_t>(length, 8));
    std::memcpy(t, signature, std::min<uint32_t>(4, length));
    std::memcpy(t + 4, &length, 4);
    std::vector<uint64_t> named;
    for (uint32_t at = 36; at + entry_size <= length; at += entry_size) {
      uint64_t table = tables[in.below(tables.size())];
      named.push_back(table);
      std::memcpy(t + at, &table, entry_size);
    }
    return std::make_pair(low.address(t), named);
  };
  auto [rsdt, rsdt_named] = root_table(4, "RSDT");
  auto [xsdt, xsdt_named] = root_table(8, "XSDT");
  uint32_t rsdt_length, xsdt_length;
  std::memcpy(&rsdt_length, reinterpret_cast<uint8_t*>(rsdt) + 4, 4);
  std::memcpy(&xsdt_length, reinterpret_cast<uint8_t*>(xsdt) + 4, 4);

  // A revision-0 or -1 RSDP is 20 bytes, but the scan still reads its
  // XsdtAddress field at 24, an open fault: 36 bytes keep that read inside.
  uint8_t* rsdp = low.take(36);
  std::memcpy(rsdp, "RSD PTR ", 8);
  uint8_t revision = in.u8() % 4;
  rsdp[15] = revision;
  uint32_t rsdt_field = in.u8() % 8 ? static_cast<uint32_t>(rsdt) : 0;
  uint64_t xsdt_field = in.u8() % 8 ? xsdt : 0;
  std::memcpy(rsdp + 16, &rsdt_field, 4);
  if (revision > 1 || in.flag()) std::memcpy(rsdp + 24, &xsdt_field, 8);
  uint64_t xsdt_read;
  std::memcpy(&xsdt_read, rsdp + 24, 8);

  // The command line: free words, then maybe "acpi=" and "acpi_rsdp=".
  std::vector<uint8_t> free_words = in.bytes(in.below(48));
  std::string line(free_words.begin(), free_words.end());
  line = line.substr(0, line.find('\0'));
  if (line.find("acpi_rsdp") != std::string::npos) return;  // it would name an address outside the tables
  const char* acpi_values[] = {"off", "rsdt", "of", "offx", "rsdtx", ""};
  if (in.flag()) line += std::string(" acpi=") + acpi_values[in.below(std::size(acpi_values))];
  uint8_t rsdp_choice = in.u8() % 8;
  uint64_t rsdp_address = low.address(rsdp);
  if (rsdp_choice == 1) line += " acpi_rsdp=" + hex(rsdp_address);
  if (rsdp_choice == 2) line += " acpi_rsdp=0x" + hex(rsdp_address);
  if (rsdp_choice == 3) line += " acpi_rsdp=0x000000000" + hex(rsdp_address);  // too long
  if (rsdp_choice == 4) line += " acpi_rsdp=0x" + hex(rsdp_address) + "g";      // malformed
  if (rsdp_choice == 5) line += " acpi_rsdp=0";
  exact_block command_line(line.size() + 1, line.data(), line.size());
  block.header_copy.command_line_low = static_cast<uint32_t>(command_line.address());
  block.command_line_high = static_cast<uint32_t>(command_line.address() >> 32);
  block.acpi_root_pointer = in.u8() % 4 == 0 ? 0 : rsdp_address;

  // What the scan must find.
  int expected = 0;
  std::vector<immovable_range> ranges;
  bool expect_long_warning = false;
  auto [acpi_length, acpi_value] = reference_value(line, "acpi", 10);
  auto [rsdp_length, rsdp_value] = reference_value(line, "acpi_rsdp", 19);
  bool off = acpi_length == 3 && acpi_value.compare(0, 3, "off") == 0;
  if (!off) {
    uint64_t root_pointer = 0;
    if (rsdp_length > 18) {
      expect_long_warning = true;
    } else if (rsdp_length >= 0) {
      root_pointer = rsdp_choice == 1 || rsdp_choice == 2 ? rsdp_address : 0;
    }
    if (!root_pointer) root_pointer = block.acpi_root_pointer;
    bool use_rsdt = (acpi_length == 4 && acpi_value.compare(0, 4, "rsdt") == 0) || !xsdt_read || revision <= 1;
    uint64_t root = root_pointer == 0 ? 0 : use_rsdt ? rsdt_field : xsdt_read;
    uint32_t root_length = use_rsdt ? rsdt_length : xsdt_length;
    const std::vector<uint64_t>& named = use_rsdt ? rsdt_named : xsdt_named;
    uint64_t found = 0;
    if (root && root_length >= 36 + (use_rsdt ? 4u : 8u))
      for (uint64_t t : named)
        if (t && std::memcmp(reinterpret_cast<const void*>(t), "SRAT", 4) == 0) {
          found = t;
          break;
        }
    if (found) {
      const uint8_t* table = reinterpret_cast<const uint8_t*>(found);
      uint32_t table_length;
      std::memcpy(&table_length, table + 4, 4);
      for (uint64_t sub = 48; sub + 2 < table_length;) {
        uint8_t type = table[sub], length = table[sub + 1];
        if (length == 0) {
          ranges.clear();
          break;
        }
        if (type == 1 && length >= 32 && sub + length <= table_length) {
          uint64_t base, size;
          uint32_t flags;
          std::memcpy(&base, table + sub + 8, 8);
          std::memcpy(&size, table + sub + 16, 8);
          std::memcpy(&flags, table + sub + 28, 4);
          if (!(flags & 2) && size) ranges.push_back({base, size});
        }
        if (type == 1 && ranges.size() == immovable_range_capacity) {
          ranges.clear();
          break;
        }
        sub += length;
      }
      expected = static_cast<int>(ranges.size());
    }
  }

  active_boot_block = &block;
  captured_warnings().clear();
  int n = srat_immovable_ranges();
  REQUIRE(n == expected);
  for (int i = 0; i < n; i++)
    REQUIRE(immovable_ranges[i].base == ranges[i].base && immovable_ranges[i].size == ranges[i].size);
  REQUIRE(captured_warnings().size() == (expect_long_warning ? 1u : 0u));
  if (expect_long_warning) REQUIRE(captured_warnings()[0] == "acpi_rsdp= value too long; ignoring");
  // A loader's pointer is passed on unchecked.
  if (block.acpi_root_pointer) REQUIRE(rsdp_search() == block.acpi_root_pointer);
  active_boot_block = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_reader in(data, size);
  low_arena::get().reset();
  exact_block block_bytes(sizeof(boot_parameter_block));
  auto& block = *reinterpret_cast<boot_parameter_block*>(block_bytes.data());
  if (in.flag())
    check_bios_search(in, block);
  else
    check_srat(in, block);
  return 0;
}
