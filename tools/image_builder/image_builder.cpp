// Fills every position-derived field of bootimage: MZ and PE/COFF headers,
// the image_boot_header, the .compat entry, the 0xff fill and the CRC
// trailer. Inputs: the linked image as a flat file, the linked ELF (for its
// symbols) and the payload facts from the payload builder.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/image_boot_header.h"
#include "image/image_info_block.h"
#include "tools/image_builder/pe_headers.h"
#include "tools/payload/elf64_file.h"
#include "tools/payload/payload_builder.h"
#include "tools/payload/payload_info.h"

namespace {

// A power of two, which the round-up in check_layout and the round-down in fill_boot_header depend
// on: both build a mask from this value minus one.
constexpr uint32_t section_alignment = 0x1000;
constexpr uint32_t file_alignment = 0x200;
constexpr uint32_t size_of_headers = 0x1000;
// Fixed at both ends: the .setup section runs from 0x1000 up to here, so it is described as 0x3000
// bytes long, and check_layout insists that the linked table starts exactly here.
constexpr uint32_t compat_section_start = 0x4000;
constexpr uint32_t setup_section_start = 0x1000;
// The first byte after the section table, 0x198 with four section headers.
constexpr uint32_t ff_fill_start = sizeof(pe_image_headers);
// One i386 entry and the end mark.
constexpr uint32_t compat_table_bytes = 9;

// Every failed check in this tool ends here; main catches the exception, prints it after the
// tool's name and exits with 1.
[[noreturn]] void refuse(const std::string& why) { throw std::runtime_error(why); }

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) refuse("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every named symbol of the linked image's symbol table.
std::map<std::string, uint64_t> read_symbols(const std::string& elf_path) {
  // A symbol that occurs more than once keeps the value read last, because the map assignment
  // overwrites. An ELF without a symbol table gives an empty map, and the first lookup in
  // positions_from then fails.
  elf64_file elf = read_elf64(elf_path);
  std::map<std::string, uint64_t> symbols;
  for (const elf64_section& section : elf.sections) {
    if (section.header.sh_type != section_type_symbol_table) continue;
    for (const elf64_symbol& symbol : elf64_symbols(elf, section.index))
      if (!symbol.name.empty()) symbols[symbol.name] = symbol.value;
  }
  return symbols;
}

// The text in "from" names the source of the table, so that the message tells whether the symbol
// table or the payload info lacks the key.
uint64_t need(const std::map<std::string, uint64_t>& table, const std::string& key, const char* from) {
  auto it = table.find(key);
  if (it == table.end()) refuse(std::string(from) + " lacks " + key);
  return it->second;
}

// Header fields are 32 bits wide while positions are kept in 64. Narrowing through here turns an
// oversized value into an error instead of a silently shortened field.
uint32_t fit_u32(uint64_t value, const char* what) {
  if (value > 0xffffffffu) refuse(std::string(what) + " does not fit 32 bits");
  return static_cast<uint32_t>(value);
}

// Bitwise CRC-32 with the reflected polynomial, started at all ones and returned without the usual
// final inversion. Because of that, running it over the data followed by the stored little-endian
// result ends at zero.
uint32_t crc32_register(const uint8_t* bytes, size_t length) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    // The subtraction gives an all-ones mask when the low bit is set and zero when it is clear, so
    // the polynomial is applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return crc;
}

// Symbol values from the linked ELF. They serve both as addresses in the image and as offsets into
// the flat file, which holds because the sections use the same number for both. positions_from
// fills the fields by position, so the order here must match its list.
struct image_positions {
  uint64_t head, setup_image_end, compat_entry_table, setup_end_marker, build_banner;
  uint64_t boot_entry_32, boot_entry_64, relocated_entry, payload_start, payload_end, image_info;
  uint64_t pe_entry_64, pe_entry_32, handover_32, handover_64;
  uint64_t data, data_file_end, image_memory_end;
};

image_positions positions_from(const std::map<std::string, uint64_t>& s) {
  const char* from = "the image's symbol table";
  // The braces evaluate from left to right, so the first missing symbol in this order is the one
  // reported. A field added to the struct needs its lookup at the same place.
  return {need(s, "_head", from),
          need(s, "setup_image_end", from),
          need(s, "compat_entry_table", from),
          need(s, "setup_end_marker", from),
          need(s, "build_banner", from),
          need(s, "boot_entry_32", from),
          need(s, "boot_entry_64", from),
          need(s, "relocated_entry", from),
          need(s, "kernel_payload_start", from),
          need(s, "kernel_payload_end", from),
          need(s, "image_info", from),
          need(s, "firmware_image_entry", from),
          need(s, "firmware_image_entry_32", from),
          need(s, "handover_entry_32", from),
          need(s, "handover_entry_64", from),
          need(s, "_data", from),
          need(s, "_data_file_end", from),
          need(s, "_image_memory_end", from)};
}

// The layout rules the headers below rely on; a link that breaks one is refused.
void check_layout(const image_positions& p, size_t file_length) {
  // Throws at the first broken rule, so later conditions may build on earlier ones.
  auto require = [](bool ok, const std::string& rule) {
    if (!ok) refuse("layout rule broken: " + rule);
  };
  require(p.head % section_alignment == 0, "_head is page aligned");
  // Adding 0xfff and clearing the low 12 bits rounds up: a setup image ending at 0x4e01 needs
  // _head at 0x5000, and one ending at 0x5000 keeps it there.
  require(p.head == ((p.setup_image_end + section_alignment - 1) & ~uint64_t{section_alignment - 1}),
          "_head is the setup image's end rounded up to 4 KiB");
  // The count leaves out the first 512-byte sector and is stored in one byte. The largest _head
  // that passes is 0x20000, giving 256 - 1 = 255; a _head of 0 wraps to a huge number and is
  // refused.
  require(p.head / 512 - 1 <= 0xff, "the setup image fits setup_sector_count");
  require(p.compat_entry_table == compat_section_start, "compat_entry_table at 0x4000");
  // fill_compat_entry reads and writes these nine bytes without a bounds check of its own, so it
  // relies on this rule.
  require(p.compat_entry_table + compat_table_bytes <= file_length, "the .compat table lies inside the file");
  require(p.head >= p.compat_entry_table + compat_table_bytes, "_head lies above the .compat table");
  require(p.setup_end_marker + 4 == p.setup_image_end, "setup_end_marker ends the setup image");
  require(p.boot_entry_32 == p.head, "boot_entry_32 at _head");
  require(p.boot_entry_64 == p.head + 0x200, "boot_entry_64 at _head + 0x200");
  // The boot header stores only the 32-bit handover entry; the 64-bit one is found by this fixed
  // distance.
  require(p.handover_64 == p.handover_32 + 0x200, "the 64-bit handover entry 0x200 after the 32-bit one");
  require(p.payload_start > p.boot_entry_64 && p.payload_end > p.payload_start, "payload behind the entries");
  // Unpacking in place overwrites the copy from its front while the code
  // that called it waits to be returned to.
  require(p.relocated_entry >= p.payload_end, "relocated_entry lies behind the payload");
  require(p.data % section_alignment == 0 && p.data > p.payload_end, ".data page aligned after .text");
  require(p.pe_entry_64 >= p.head && p.pe_entry_64 < p.data, "the PE entry lies inside .text");
  // Ties the ELF to the flat file: if the two come from different links, their ends normally
  // disagree.
  require(p.data_file_end == file_length, "the flat image ends with the .data file data");
  require(file_length % file_alignment == 0, "the file length is a multiple of FileAlignment");
  // Strictly greater, so .data always has a memory part beyond its file bytes.
  require(p.image_memory_end % section_alignment == 0 && p.image_memory_end > p.data_file_end,
          "the memory image ends page aligned past the file");
  // The stored offset counts from 0x200. The lower bound keeps the subtraction from wrapping, and
  // the upper one lets fill_boot_header cast to 16 bits without loss.
  require(p.build_banner >= 0x200 && p.build_banner - 0x200 <= 0xffff, "banner reachable by version_text_offset");
}

void fill_pe_headers(std::vector<uint8_t>& file, const image_positions& p) {
  // Zero-initialised, so every field not assigned below, such as the timestamp, the image base and
  // the data directories, is written as zero.
  pe_image_headers h{};
  h.mz.signature[0] = 'M';
  h.mz.signature[1] = 'Z';
  h.mz.mz_tag = 0x818223cd;
  h.mz.pe_offset = offsetof(pe_image_headers, coff);

  std::memcpy(h.coff.signature, "PE\0\0", 4);
  // The PE machine number for x86-64. The section count below must equal the size of the sections
  // array.
  h.coff.machine = 0x8664;
  h.coff.number_of_sections = 4;
  h.coff.number_of_symbols = 1;
  h.coff.size_of_optional_header = sizeof(pe32plus_optional_header);
  // Flags for an executable image with line numbers and debug information stripped.
  h.coff.characteristics = 0x0206;

  const uint32_t text_size = fit_u32(p.data - p.head, ".text size");
  // Runs to the end of the memory image, so it is larger than the file size of .data; the loader
  // zero-fills the rest.
  const uint32_t data_virtual = fit_u32(p.image_memory_end - p.data, ".data virtual size");
  const uint32_t data_file = fit_u32(p.data_file_end - p.data, ".data file size");
  auto& o = h.optional;
  // Marks the PE32+ form, the one with 64-bit image base and stack and heap sizes.
  o.magic = 0x20b;
  o.major_linker_version = 2;
  o.minor_linker_version = 0x14;
  o.size_of_code = text_size;
  o.size_of_initialized_data = data_virtual;
  o.address_of_entry_point = fit_u32(p.pe_entry_64, "PE entry");
  o.base_of_code = fit_u32(p.head, "_head");
  o.section_alignment = section_alignment;
  o.file_alignment = file_alignment;
  o.major_image_version = 3;
  o.size_of_image = fit_u32(p.image_memory_end, "SizeOfImage");
  o.size_of_headers = size_of_headers;
  o.subsystem = 10;  // EFI application
  o.dll_characteristics = 0x0100;
  // Must equal the length of the data_directories array, since a reader uses it to tell where the
  // optional header's directories end.
  o.number_of_rva_and_sizes = 6;

  auto section = [](pe_section_header& s, const char* name, uint32_t address, uint32_t virtual_size,
                    uint32_t raw_size, uint32_t flags) {
    // strncpy pads the rest of the eight bytes with zeros, as the format wants.
    std::strncpy(s.name, name, sizeof(s.name));
    s.virtual_address = address;
    s.virtual_size = virtual_size;
    // File offset and image address are the same number for each section, so the flat file can be
    // used as it was linked.
    s.pointer_to_raw_data = address;
    s.size_of_raw_data = raw_size;
    s.characteristics = flags;
  };
  const uint32_t head = static_cast<uint32_t>(p.head);
  // The flags say initialised data, readable and discardable; .compat gets the same ones.
  section(h.sections[0], ".setup", setup_section_start, compat_section_start - setup_section_start,
          compat_section_start - setup_section_start, 0x42000040);
  section(h.sections[1], ".compat", compat_section_start, head - compat_section_start,
          head - compat_section_start, 0x42000040);
  // Code, executable and readable. The .data section below is readable and writable but not
  // executable.
  section(h.sections[2], ".text", head, text_size, text_size, 0x60000020);
  section(h.sections[3], ".data", static_cast<uint32_t>(p.data), data_virtual, data_file, 0xc0000040);

  std::memcpy(file.data(), &h, sizeof(h));
  // Covers the gap between the section table and the boot header, which is left for
  // fill_boot_header.
  std::memset(file.data() + ff_fill_start, 0xff, image_boot_header_offset - ff_fill_start);
}

void fill_boot_header(std::vector<uint8_t>& file, const image_positions& p,
                      const std::map<std::string, uint64_t>& info) {
  image_boot_header h;
  // Starts from the header as linked and changes only the position-derived fields, so the values
  // set at link time survive the write back.
  std::memcpy(&h, file.data() + image_boot_header_offset, sizeof(h));
  if (h.header_magic != header_magic_hdrs || h.protocol_version != boot_protocol_version ||
      h.boot_sector_signature != boot_sector_signature_value)
    refuse("the linked image_boot_header does not carry the image's fixed values");

  const uint64_t image_memory_span = p.image_memory_end - p.head;
  const uint32_t payload_length = fit_u32(p.payload_end - p.payload_start, "payload length");
  // Catches a stale build: the length measured between the payload symbols has to agree with what
  // the payload builder recorded.
  if (payload_length != need(info, "kernel_payload_length", "payload info"))
    refuse("the linked payload is not the one the payload info describes");
  check_kernel_mapping_area(need(info, "kernel_unpacked_size", "payload info"),
                            need(info, "kernel_footprint_size", "payload info"));

  // With _head at 0x5000 this is 40 - 1 = 39. check_layout has already made sure that the cast
  // loses nothing.
  h.setup_sector_count = static_cast<uint8_t>(p.head / 512 - 1);
  // Counted in units of 16 bytes. The division is exact, because the file length is a multiple of
  // 0x200 and _head a multiple of 0x1000.
  h.protected_part_paragraphs = fit_u32((file.size() - p.head) / 16, "protected part");
  h.version_text_offset = static_cast<uint16_t>(p.build_banner - 0x200);
  h.payload_start_offset = fit_u32(p.payload_start - p.head, "payload offset");
  h.payload_byte_length = payload_length;
  // The last argument is the offset of relocated_entry rounded down to its page, so 0x812345 is
  // passed as 0x812000.
  h.inplace_unpack_span = compute_inplace_unpack_span(
      fit_u32(need(info, "kernel_unpacked_size", "payload info"), "unpacked size"),
      fit_u32(need(info, "decompression_margin", "payload info"), "decompression margin"),
      need(info, "kernel_footprint_size", "payload info"), h.payload_start_offset, payload_length,
      fit_u32(image_memory_span, "image memory span"),
      fit_u32((p.relocated_entry - p.head) & ~uint64_t{section_alignment - 1}, "relocated_entry offset"));
  h.efi_handover_entry_offset = fit_u32(p.handover_32 - p.head, "handover entry");
  h.image_info_offset = fit_u32(p.image_info - p.head, "image info");
  std::memcpy(file.data() + image_boot_header_offset, &h, sizeof(h));
}

void fill_compat_entry(std::vector<uint8_t>& file, const image_positions& p) {
  uint8_t* entry = file.data() + p.compat_entry_table;
  // The entry reads type 1, length 8, machine 0x014c in little-endian order, then four bytes for
  // the entry point, then a zero type as end mark. Only bytes 4 to 7 are rewritten.
  if (entry[0] != 1 || entry[1] != 8 || entry[2] != 0x4c || entry[3] != 0x01 || entry[8] != 0)
    refuse("compat_entry_table is not one i386 entry followed by the end mark");
  uint32_t target = fit_u32(p.pe_entry_32, "32-bit PE entry");
  std::memcpy(entry + 4, &target, 4);
}

void append_crc(std::vector<uint8_t>& file) {
  uint8_t* trailer = file.data() + file.size() - 4;
  // The linker script or source has to reserve these bytes as zero; anything else there would be
  // data that the CRC overwrites.
  for (int i = 0; i < 4; ++i)
    if (trailer[i] != 0) refuse("the last four bytes of .data are not free for the CRC");
  uint32_t crc = crc32_register(file.data(), file.size() - 4);
  std::memcpy(trailer, &crc, 4);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  // Options are taken in pairs and a repeated one keeps its last value. An option at the very end
  // without a value is not stored, so a required one then leads to the usage text.
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* required : {"--raw", "--elf", "--payload-info", "--out"}) {
    if (!args.count(required)) {
      std::fprintf(stderr, "usage: image-builder --raw FILE --elf FILE --payload-info FILE --out FILE\n");
      return 2;
    }
  }
  try {
    std::vector<uint8_t> file = read_file(args["--raw"]);
    image_positions positions = positions_from(read_symbols(args["--elf"]));
    auto info = read_payload_info(args["--payload-info"]);
    // Has to run before the fill steps, which index into the file and narrow values on the
    // strength of these rules.
    check_layout(positions, file.size());
    fill_pe_headers(file, positions);
    fill_boot_header(file, positions, info);
    fill_compat_entry(file, positions);
    append_crc(file);  // last: it covers every byte filled above
    std::ofstream out(args["--out"], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!out) refuse("cannot write " + args["--out"]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "image-builder: %s\n", e.what());
    return 1;
  }
  return 0;
}
