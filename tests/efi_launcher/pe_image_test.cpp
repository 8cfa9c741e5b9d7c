// The launcher's PE reader on the real bootimage, checked against the
// entry symbols of the image's ELF link, and against copies broken in one
// way each.
#include "pe_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image/image_boot_header.h"
#include "tools/image_builder/pe_headers.h"

namespace {

// A file that cannot be opened gives an empty vector, which the reader refuses as too short.
std::vector<uint8_t> image_file() {
  std::ifstream in(BOOTIMAGE_FILE, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Maps each symbol to its address, taken from nm's portable format: name, type, hexadecimal value.
// Lines with fewer than three fields are skipped. If the pipe cannot be opened the map is empty,
// so callers must check that a name is present before using operator[], which would add it as 0.
std::map<std::string, uint64_t> image_symbols() {
  std::map<std::string, uint64_t> symbols;
  FILE* pipe = popen("nm -P " BOOTIMAGE_ELF, "r");
  if (pipe == nullptr) return symbols;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string name, type, value;
    if (fields >> name >> type >> value) symbols[name] = std::stoull(value, nullptr, 16);
  }
  pclose(pipe);
  return symbols;
}

const char* read(const std::vector<uint8_t>& file, pe_image_facts* facts) {
  return read_pe_image(file.data(), static_cast<uint32_t>(file.size()), facts);
}

// A view into the vector, not a copy: writes change the file under test, and resizing the vector
// would leave the reference dangling. It assumes the fixed header layout of the real image and
// does not follow pe_offset.
pe_image_headers& headers_of(std::vector<uint8_t>& file) {
  return *reinterpret_cast<pe_image_headers*>(file.data());
}

TEST(LauncherPeImage, FindsTheEntriesOfTheRealImage) {
  std::vector<uint8_t> file = image_file();
  ASSERT_GT(file.size(), 0x5000u);
  std::map<std::string, uint64_t> symbols = image_symbols();
  ASSERT_TRUE(symbols.count("firmware_image_entry_32") && symbols.count("handover_entry_32") &&
              symbols.count("_head"));
  pe_image_facts facts;
  ASSERT_EQ(read(file, &facts), nullptr);
  // Symbol values are compared with image and file offsets without subtracting a base, so this
  // relies on the ELF being linked with the image start at address 0.
  EXPECT_EQ(facts.compat_entry, symbols["firmware_image_entry_32"]);
  EXPECT_EQ(facts.head_offset, symbols["_head"]);
  // The handover offset counts from the protected-mode part, so head_offset is added to get an
  // address comparable with the symbol.
  EXPECT_EQ(facts.head_offset + facts.handover_offset, symbols["handover_entry_32"]);
  EXPECT_EQ(facts.section_count, 4u);
}

TEST(LauncherPeImage, LaysOutSectionsWithZeroedTailsAndLeavesTheRestAlone) {
  std::vector<uint8_t> file = image_file();
  pe_image_facts facts;
  ASSERT_EQ(read(file, &facts), nullptr);
  // The filler is neither zero nor likely to be mistaken for a cleared byte, so untouched memory
  // can be told from a zeroed tail. The extra 0x1000 bytes catch writes past the image.
  std::vector<uint8_t> memory(facts.size_of_image + 0x1000, 0xa5);
  lay_out_pe_image(file.data(), facts, memory.data());
  // This holds only while no section is placed over the headers.
  EXPECT_EQ(0, memcmp(memory.data(), file.data(), facts.size_of_headers));
  uint32_t covered_end = 0;
  for (unsigned i = 0; i < facts.section_count; ++i) {
    const pe_section_view& s = facts.sections[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(0, memcmp(memory.data() + s.virtual_address, file.data() + s.file_offset, s.file_bytes));
    for (uint32_t at = s.file_bytes; at < s.virtual_size; ++at) ASSERT_EQ(memory[s.virtual_address + at], 0) << at;
    covered_end = std::max(covered_end, s.virtual_address + s.virtual_size);
  }
  // .data's virtual size runs past the file: the zero-filled data the PE
  // entries rely on.
  EXPECT_GT(covered_end - facts.sections[facts.section_count - 1].file_bytes,
            file.size() - facts.sections[facts.section_count - 1].file_offset);
  for (size_t at = facts.size_of_image; at < memory.size(); ++at) ASSERT_EQ(memory[at], 0xa5) << at;
}

TEST(LauncherPeImage, CopiesNoMoreThanTheVirtualSize) {
  std::vector<uint8_t> file = image_file();
  // The last section is used so that no later one writes to the bytes just after its shortened
  // range.
  pe_section_header& data = headers_of(file).sections[3];
  // With the virtual size below the raw size, the reader cuts file_bytes to 0x100. Offset 0xff is
  // then the last byte copied, and 0x100 must still hold the filler because there is no tail to
  // zero either.
  data.virtual_size = 0x100;  // file data 0x400 and more
  pe_image_facts facts;
  ASSERT_EQ(read(file, &facts), nullptr);
  std::vector<uint8_t> memory(facts.size_of_image, 0xa5);
  lay_out_pe_image(file.data(), facts, memory.data());
  EXPECT_EQ(memory[data.virtual_address + 0xff], file[data.pointer_to_raw_data + 0xff]);
  EXPECT_EQ(memory[data.virtual_address + 0x100], 0xa5);
}

struct broken_copy {
  const char* name;
  void (*breaks)(std::vector<uint8_t>& file);
  const char* refusal;
};

// One table record at a byte offset into .compat.
void set_compat_entry(std::vector<uint8_t>& file, unsigned offset, uint8_t type, uint8_t length, uint16_t machine,
                      uint32_t entry) {
  // Section 1 is taken to be .compat. Eight bytes are written whatever length the record claims,
  // so a record placed less than 8 bytes later overwrites the end of this one.
  uint32_t at = headers_of(file).sections[1].pointer_to_raw_data + offset;
  file[at] = type;
  file[at + 1] = length;
  memcpy(&file[at + 2], &machine, 2);
  memcpy(&file[at + 4], &entry, 4);
}

image_boot_header& boot_header(std::vector<uint8_t>& file) {
  return *reinterpret_cast<image_boot_header*>(&file[image_boot_header_offset]);
}

// The reader stops at its first broken rule, so each change must leave all earlier checks passing
// for the expected text to appear. For example, 17 sections is one above pe_section_capacity and
// is refused before the section table's size is checked.
const broken_copy broken_copies[] = {
    {"no MZ", [](std::vector<uint8_t>& f) { f[1] = 'X'; }, "not an MZ file"},
    {"PE offset past the file", [](std::vector<uint8_t>& f) { headers_of(f).mz.pe_offset = 0xfffffff0; },
     "no PE signature"},
    {"PE signature broken", [](std::vector<uint8_t>& f) { headers_of(f).coff.signature[1] = 'X'; }, "no PE signature"},
    {"i386 image", [](std::vector<uint8_t>& f) { headers_of(f).coff.machine = 0x014c; }, "not an x86-64 image"},
    {"PE32 magic", [](std::vector<uint8_t>& f) { headers_of(f).optional.magic = 0x10b; }, "not a PE32+ image"},
    {"headers larger than the image",
     [](std::vector<uint8_t>& f) { headers_of(f).optional.size_of_headers = headers_of(f).optional.size_of_image + 1; },
     "headers outside the file or the image"},
    {"17 sections", [](std::vector<uint8_t>& f) { headers_of(f).coff.number_of_sections = 17; },
     "more sections than the launcher takes"},
    {"section data past the file",
     [](std::vector<uint8_t>& f) { headers_of(f).sections[2].pointer_to_raw_data = static_cast<uint32_t>(f.size()); },
     "section data outside the file"},
    {"section data wrapping around",
     [](std::vector<uint8_t>& f) { headers_of(f).sections[2].pointer_to_raw_data = 0xfffff000; },
     "section data outside the file"},
    {"section past SizeOfImage",
     [](std::vector<uint8_t>& f) { headers_of(f).sections[3].virtual_size += headers_of(f).optional.size_of_image; },
     "section outside SizeOfImage"},
    {".compat entry of length 0", [](std::vector<uint8_t>& f) { set_compat_entry(f, 0, 1, 0, 0x014c, 0x5000); },
     ".compat table entry without a length"},
    {".compat entry longer than its section", [](std::vector<uint8_t>& f) {
       // Shrinking the raw size leaves 8 bytes of table, so the claimed length of 16 runs past the
       // end. The length is checked before the type, so type 2 does not save the record from
       // refusal.
       headers_of(f).sections[1].size_of_raw_data = 8;
       set_compat_entry(f, 0, 2, 16, 0x014c, 0x5000);
     }, ".compat table entry runs past its section"},
    {".compat entry past the image",
     [](std::vector<uint8_t>& f) { set_compat_entry(f, 0, 1, 8, 0x014c, headers_of(f).optional.size_of_image); },
     ".compat entry outside the image"},
    {"no HdrS", [](std::vector<uint8_t>& f) { boot_header(f).header_magic = 0; }, "no boot header"},
    {"handover offset past the file",
     [](std::vector<uint8_t>& f) { boot_header(f).efi_handover_entry_offset = static_cast<uint32_t>(f.size()); },
     "handover entry outside the protected-mode part"},
};

TEST(LauncherPeImage, RefusesBrokenCopies) {
  const std::vector<uint8_t> original = image_file();
  for (const broken_copy& c : broken_copies) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so one case's damage cannot cause the refusal expected
    // of another.
    std::vector<uint8_t> file = original;
    c.breaks(file);
    pe_image_facts facts;
    const char* refusal = read(file, &facts);
    ASSERT_NE(refusal, nullptr);
    EXPECT_STREQ(refusal, c.refusal);
  }
}

// Records are written over the start of the real table. The expected address 0x7000 must lie below
// size_of_image, or the reader would refuse the file instead of returning it.
TEST(LauncherPeImage, TakesTheFirstI386EntryOfTheCompatTable) {
  const std::vector<uint8_t> original = image_file();
  struct {
    const char* name;
    void (*table)(std::vector<uint8_t>& file);
    uint32_t entry;
  } cases[] = {
      {"other type first", [](std::vector<uint8_t>& f) {
         // Type 2 is skipped by its length of 8, which brings the reader to the matching record at
         // offset 8.
         set_compat_entry(f, 0, 2, 8, 0x014c, 0x6000);
         set_compat_entry(f, 8, 1, 8, 0x014c, 0x7000);
         set_compat_entry(f, 16, 0, 0, 0, 0);
       }, 0x7000},
      {"other machine first", [](std::vector<uint8_t>& f) {
         // The first record fails on its machine and the second matches. The third also would, so
         // getting 0x8000 would show that the search had not stopped at the first match.
         set_compat_entry(f, 0, 1, 8, 0x8664, 0x6000);
         set_compat_entry(f, 8, 1, 8, 0x014c, 0x7000);
         set_compat_entry(f, 16, 1, 8, 0x014c, 0x8000);
       }, 0x7000},
      {"table ends before an i386 entry", [](std::vector<uint8_t>& f) {
         // Type 0 ends the table whatever its length byte says, so the valid record at offset 8 is
         // not reached and compat_entry stays 0.
         set_compat_entry(f, 0, 0, 8, 0x014c, 0x6000);
         set_compat_entry(f, 8, 1, 8, 0x014c, 0x7000);
       }, 0},
      {"entry too short to hold an address", [](std::vector<uint8_t>& f) {
         // The order of these calls matters: the first writes bytes 0 to 7, then the second
         // replaces bytes 4 onwards. The reader sees length 4, below the 8 bytes of a full record,
         // and steps to offset 4, where it finds 0x7000.
         set_compat_entry(f, 0, 1, 4, 0x014c, 0);
         set_compat_entry(f, 4, 1, 8, 0x014c, 0x7000);
       }, 0x7000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = original;
    c.table(file);
    pe_image_facts facts;
    ASSERT_EQ(read(file, &facts), nullptr);
    EXPECT_EQ(facts.compat_entry, c.entry);
  }
}

}  // namespace
