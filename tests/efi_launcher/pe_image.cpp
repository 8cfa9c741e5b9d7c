/*
 * Validates a PE32+ x86-64 file held in memory and copies it to where its sections ask to be.
 * read_pe_image checks headers, sections, the .compat table and then the boot header, and returns
 * the text of the first rule broken; each check proves the bounds that later reads rely on.
 * lay_out_pe_image checks nothing itself, so it needs the same file and the facts of a read that
 * returned null.
 */
#include "pe_image.h"

#include "image/image_boot_header.h"
#include "tools/image_builder/pe_headers.h"

namespace {

constexpr uint16_t machine_x86_64 = 0x8664;
constexpr uint16_t machine_i386 = 0x014c;
constexpr uint16_t magic_pe32_plus = 0x20b;
constexpr uint8_t compat_entry_i386 = 1;

struct __attribute__((packed)) compat_entry_record {
  uint8_t entry_type;  // 0 ends the table
  uint8_t entry_length;
  uint16_t machine;
  uint32_t entry;
};

// [offset, offset + length) inside [0, limit), without overflow.
bool inside(uint32_t offset, uint32_t length, uint32_t limit) {
  // The first comparison keeps the subtraction from wrapping. Offset 0xfffff000 with length 0x2000
  // would add up to 0x1000 and look valid; here it already fails as an offset.
  return offset <= limit && length <= limit - offset;
}

// A name that fills the whole field has no terminator, hence the bound on the loop. The zero is
// compared too, so ".compat" does not match ".compat2".
bool named(const pe_section_header& header, const char* name) {
  for (unsigned i = 0; i < sizeof header.name; ++i) {
    if (header.name[i] != name[i]) return false;
    if (name[i] == 0) return true;
  }
  return true;
}

// Null means no refusal, not that an entry was found: without an i386 record *entry keeps the
// caller's value. The section must already be known to lie inside the file, or end could wrap.
const char* find_compat_entry(const uint8_t* file, const pe_section_view& section, uint32_t* entry) {
  uint32_t end = section.file_offset + section.file_bytes;
  for (uint32_t at = section.file_offset; at < end;) {
    if (file[at] == 0) return nullptr;
    // A zero length would leave the loop at the same record forever.
    if (end - at < 2 || file[at + 1] == 0) return ".compat table entry without a length";
    if (file[at + 1] > end - at) return ".compat table entry runs past its section";
    const auto* record = reinterpret_cast<const compat_entry_record*>(file + at);
    // The length is tested before machine and entry are read, so a 4-byte record is skipped
    // without reading beyond it.
    if (record->entry_type == compat_entry_i386 && record->entry_length >= sizeof *record &&
        record->machine == machine_i386) {
      *entry = record->entry;
      return nullptr;
    }
    at += record->entry_length;
  }
  return nullptr;
}

}  // namespace

// On a refusal the facts may be partly filled, so use them only after null.
const char* read_pe_image(const uint8_t* file, uint32_t file_bytes, pe_image_facts* facts) {
  *facts = pe_image_facts{};
  if (file_bytes < image_boot_header_offset + sizeof(image_boot_header) || file[0] != 'M' || file[1] != 'Z')
    return "not an MZ file";
  uint32_t pe = reinterpret_cast<const mz_header*>(file)->pe_offset;
  if (!inside(pe, sizeof(coff_header), file_bytes)) return "no PE signature";
  const auto* coff = reinterpret_cast<const coff_header*>(file + pe);
  if (coff->signature[0] != 'P' || coff->signature[1] != 'E' || coff->signature[2] != 0 || coff->signature[3] != 0)
    return "no PE signature";
  if (coff->machine != machine_x86_64) return "not an x86-64 image";
  uint32_t optional_at = pe + sizeof(coff_header);
  uint32_t optional_bytes = coff->size_of_optional_header;
  // The optional header may be shorter than the struct, but must reach check_sum, which lies just
  // after the two size fields read below.
  if (optional_bytes < offsetof(pe32plus_optional_header, check_sum) || !inside(optional_at, optional_bytes, file_bytes))
    return "optional header outside the file";
  const auto* optional = reinterpret_cast<const pe32plus_optional_header*>(file + optional_at);
  if (optional->magic != magic_pe32_plus) return "not a PE32+ image";
  facts->size_of_image = optional->size_of_image;
  facts->size_of_headers = optional->size_of_headers;
  if (!inside(0, facts->size_of_headers, file_bytes) || facts->size_of_headers > facts->size_of_image)
    return "headers outside the file or the image";

  facts->section_count = coff->number_of_sections;
  // This bounds both the writes to facts->sections and the table size computed next.
  if (facts->section_count > pe_section_capacity) return "more sections than the launcher takes";
  uint32_t table = optional_at + optional_bytes;
  if (!inside(table, facts->section_count * sizeof(pe_section_header), file_bytes))
    return "section table outside the file";
  const auto* headers = reinterpret_cast<const pe_section_header*>(file + table);
  const pe_section_view* compat = nullptr;
  for (unsigned i = 0; i < facts->section_count; ++i) {
    pe_section_view& s = facts->sections[i];
    s.virtual_size = headers[i].virtual_size;
    s.virtual_address = headers[i].virtual_address;
    s.file_offset = headers[i].pointer_to_raw_data;
    // A loader copies at most the virtual size of file data.
    s.file_bytes = headers[i].size_of_raw_data < s.virtual_size ? headers[i].size_of_raw_data : s.virtual_size;
    if (!inside(s.file_offset, s.file_bytes, file_bytes)) return "section data outside the file";
    if (!inside(s.virtual_address, s.virtual_size, facts->size_of_image)) return "section outside SizeOfImage";
    if (named(headers[i], ".compat")) compat = &s;
  }
  if (compat != nullptr) {
    if (const char* refusal = find_compat_entry(file, *compat, &facts->compat_entry)) return refusal;
    if (facts->compat_entry >= facts->size_of_image) return ".compat entry outside the image";
  }

  const auto* boot = reinterpret_cast<const image_boot_header*>(file + image_boot_header_offset);
  if (boot->header_magic != header_magic_hdrs) return "no boot header";
  // The boot sector comes before the counted setup sectors: a count of 4 gives 5 * 512 = 2560.
  facts->head_offset = (static_cast<uint32_t>(boot->setup_sector_count) + 1) * 512;
  facts->handover_offset = boot->efi_handover_entry_offset;
  // The first test keeps the subtraction from wrapping.
  if (facts->head_offset >= file_bytes || facts->handover_offset >= file_bytes - facts->head_offset)
    return "handover entry outside the protected-mode part";
  return nullptr;
}

// Sections are written after the headers and in table order, so where ranges overlap the later one
// wins.
void lay_out_pe_image(const uint8_t* file, const pe_image_facts& facts, uint8_t* memory) {
  for (uint32_t i = 0; i < facts.size_of_headers; ++i) memory[i] = file[i];
  for (unsigned n = 0; n < facts.section_count; ++n) {
    const pe_section_view& s = facts.sections[n];
    uint8_t* target = memory + s.virtual_address;
    for (uint32_t i = 0; i < s.file_bytes; ++i) target[i] = file[s.file_offset + i];
    for (uint32_t i = s.file_bytes; i < s.virtual_size; ++i) target[i] = 0;
  }
}
