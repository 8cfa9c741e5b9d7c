// bootimage read as a PE/COFF file and laid out in memory the way a PE
// loader does, for 32-bit firmware that will not load an x86-64 image
// itself. Plain code without firmware calls, so the host tests run it on
// the real file.
#pragma once

#include <stdint.h>

struct pe_section_view {
  uint32_t virtual_address;
  uint32_t virtual_size;
  uint32_t file_offset;
  uint32_t file_bytes;
};

constexpr unsigned pe_section_capacity = 16;

struct pe_image_facts {
  uint32_t size_of_image;
  uint32_t size_of_headers;
  unsigned section_count;
  pe_section_view sections[pe_section_capacity];
  // The i386 entry of the .compat table, relative to the image base; 0 when
  // the table names none.
  uint32_t compat_entry;
  // Boot-protocol view: where the protected-mode part starts in the file
  // and the 32-bit handover entry relative to it.
  uint32_t head_offset;
  uint32_t handover_offset;
};

// Null when the file is a PE32+ x86-64 image whose headers and sections lie
// inside the file and inside SizeOfImage, carrying a boot header ("HdrS")
// with a handover offset inside the protected-mode part; otherwise the rule
// it breaks.
const char* read_pe_image(const uint8_t* file, uint32_t file_bytes, pe_image_facts* facts);

// Copies the headers and every section to their virtual addresses in
// memory (size_of_image bytes) and zero-fills each section past its file
// data, as a PE loader does. Bytes no header or section covers are left as
// they were.
void lay_out_pe_image(const uint8_t* file, const pe_image_facts& facts, uint8_t* memory);
