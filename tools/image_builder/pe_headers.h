// The MZ and PE/COFF records at the front of bootimage.
#pragma once

#include "image/record_layout.h"

// Packed, like the other records here, because fill_pe_headers copies the whole structure into the
// file byte for byte.
struct __attribute__((packed)) mz_header {
  uint8_t signature[2];  // "MZ"
  // Covers offsets 0x02 to 0x37, the old DOS header fields, which the image builder leaves zero.
  uint8_t unused_02[0x36];
  uint32_t mz_tag;       // fixed value at 0x38
  uint32_t pe_offset;    // 0x40
};

// Includes the four signature bytes, which is why it measures 0x18 rather than the 20 bytes of the
// plain COFF header.
struct __attribute__((packed)) coff_header {
  uint8_t signature[4];  // "PE\0\0"
  uint16_t machine;
  uint16_t number_of_sections;
  uint32_t time_date_stamp;
  uint32_t pointer_to_symbol_table;
  uint32_t number_of_symbols;
  // Tells a reader where the section table begins: 0x58 + 0xa0 = 0xf8 from the start of the file.
  uint16_t size_of_optional_header;
  uint16_t characteristics;
};

// The fixed part takes 0x70 bytes and the six directories 0x30, together 0xa0. A change in the
// number of directories moves the section table.
struct __attribute__((packed)) pe32plus_optional_header {
  uint16_t magic;
  uint8_t major_linker_version;
  uint8_t minor_linker_version;
  uint32_t size_of_code;
  uint32_t size_of_initialized_data;
  // Stays zero in the image builder, which counts the zero-filled memory as part of .data.
  uint32_t size_of_uninitialized_data;
  uint32_t address_of_entry_point;
  uint32_t base_of_code;
  uint64_t image_base;
  uint32_t section_alignment;
  uint32_t file_alignment;
  uint16_t major_operating_system_version;
  uint16_t minor_operating_system_version;
  uint16_t major_image_version;
  uint16_t minor_image_version;
  uint16_t major_subsystem_version;
  uint16_t minor_subsystem_version;
  uint32_t win32_version_value;
  uint32_t size_of_image;
  uint32_t size_of_headers;
  uint32_t check_sum;
  uint16_t subsystem;
  uint16_t dll_characteristics;
  uint64_t size_of_stack_reserve;
  uint64_t size_of_stack_commit;
  uint64_t size_of_heap_reserve;
  uint64_t size_of_heap_commit;
  uint32_t loader_flags;
  uint32_t number_of_rva_and_sizes;
  // Each element stands for one directory, a 32-bit address and a 32-bit size, kept together since
  // they are written only as zero.
  uint64_t data_directories[6];
};

struct __attribute__((packed)) pe_section_header {
  // Padded with zeros; a name of exactly eight characters has no terminator.
  char name[8];
  uint32_t virtual_size;
  uint32_t virtual_address;
  uint32_t size_of_raw_data;
  uint32_t pointer_to_raw_data;
  uint32_t pointer_to_relocations;
  uint32_t pointer_to_linenumbers;
  uint16_t number_of_relocations;
  uint16_t number_of_linenumbers;
  uint32_t characteristics;
};

// The whole run from the MZ header to the end of the section table.
struct __attribute__((packed)) pe_image_headers {
  // The parts follow without gaps: 0x40 + 0x18 + 0xa0 + 4 * 40 = 0x198 bytes, and the builder's
  // 0xff fill starts there.
  mz_header mz;
  coff_header coff;
  pe32plus_optional_header optional;
  pe_section_header sections[4];
};

RECORD_FIELD_AT(mz_header, mz_tag, 0x38);
RECORD_FIELD_AT(mz_header, pe_offset, 0x3c);
RECORD_SIZE_IS(mz_header, 0x40);
RECORD_FIELD_AT(coff_header, machine, 0x04);
RECORD_FIELD_AT(coff_header, number_of_symbols, 0x10);
RECORD_FIELD_AT(coff_header, characteristics, 0x16);
RECORD_SIZE_IS(coff_header, 0x18);
RECORD_FIELD_AT(pe32plus_optional_header, address_of_entry_point, 0x10);
RECORD_FIELD_AT(pe32plus_optional_header, image_base, 0x18);
RECORD_FIELD_AT(pe32plus_optional_header, size_of_image, 0x38);
RECORD_FIELD_AT(pe32plus_optional_header, dll_characteristics, 0x46);
RECORD_FIELD_AT(pe32plus_optional_header, number_of_rva_and_sizes, 0x6c);
RECORD_SIZE_IS(pe32plus_optional_header, 0xa0);
RECORD_SIZE_IS(pe_section_header, 40);
RECORD_FIELD_AT(pe_image_headers, coff, 0x40);
RECORD_FIELD_AT(pe_image_headers, optional, 0x58);
RECORD_FIELD_AT(pe_image_headers, sections, 0xf8);
RECORD_SIZE_IS(pe_image_headers, 0x198);
