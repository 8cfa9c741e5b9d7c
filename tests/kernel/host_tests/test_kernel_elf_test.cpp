// The linked test kernels, read with readelf: what the payload builder and
// the unpacker take for granted, and the shifted relinks as an oracle.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "kernel_layout.h"
#include "readelf_view.h"
#include "test_kernel_paths.h"

// gtest looks for PrintTo in the namespace of the printed type, so this one stands at global scope
// and the one for kernel_case stays beside its type. Without them, parameters would be printed as
// raw bytes.
void PrintTo(const kernel_variant& variant, std::ostream* out) { *out << variant.path; }

namespace {

constexpr uint64_t physical_link_base = KERNEL_PHYSICAL_LINK_BASE;
constexpr uint64_t default_virtual_base = KERNEL_DEFAULT_VIRTUAL_BASE;
constexpr uint64_t two_mib = 0x200000;

struct kernel_case {
  const char* path;
  uint64_t virtual_base;
};

void PrintTo(const kernel_case& kernel, std::ostream* out) { *out << kernel.path; }

// Pairs each file with the virtual base it was linked at, so that the tests can turn its virtual
// addresses into image offsets: variants add their shift, the other two use the default.
std::vector<kernel_case> all_kernels() {
  std::vector<kernel_case> kernels = {{test_kernel_elf, default_virtual_base},
                                      {extra_sample_elf, default_virtual_base}};
  for (const kernel_variant& v : test_kernel_variants)
    kernels.push_back({v.path, default_virtual_base + v.shift});
  return kernels;
}

// How the loader changes a field when the virtual base moves by delta.
enum class field_change { none, add64, add32, subtract32 };

// An absolute field stores S + A and follows its symbol, so it changes unless the symbol is fixed.
// A PC-relative field stores S + A - P: if symbol and field both move, the delta cancels out, but
// with a fixed symbol only P grows. Moving by 0x200000 then makes the field smaller by 0x200000.
field_change change_of(const elf_view& elf, const relocation& r) {
  bool fixed = elf.absolute_symbol(r.symbol_index);
  if (r.type == "R_X86_64_64") return fixed ? field_change::none : field_change::add64;
  if (r.type == "R_X86_64_32S") return fixed ? field_change::none : field_change::add32;
  if (r.type == "R_X86_64_PC32") return fixed ? field_change::subtract32 : field_change::none;
  return field_change::none;  // R_X86_64_PLT32: within the image
}

class each_kernel : public testing::TestWithParam<kernel_case> {};

TEST_P(each_kernel, is_an_x86_64_executable_entered_at_a_physical_address) {
  elf_view elf = read_elf(GetParam().path);
  EXPECT_EQ(elf.elf_class, "ELF64");
  EXPECT_EQ(elf.machine, "Advanced Micro Devices X86-64");
  EXPECT_EQ(elf.file_type, "EXEC");
  // The symbol's value is virtual while the header's entry is physical, so the two are compared
  // through their offset in the image: a symbol at virtual base + 0x40 requires the entry
  // 0x1000040.
  const symbol* entry = elf.find_symbol("kernel_entry");
  ASSERT_NE(entry, nullptr);
  // The loader takes e_entry - 0x1000000 as the entry's offset.
  EXPECT_EQ(elf.entry, entry->value - GetParam().virtual_base + physical_link_base);
}

TEST_P(each_kernel, loadable_segments_follow_the_container_rules) {
  elf_view elf = read_elf(GetParam().path);
  std::vector<program_header> loads = elf.loads();
  // Must stop the test here: the checks after the loop index loads[1] and expect the first, second
  // and last segments to be different ones.
  ASSERT_GE(loads.size(), 3u);
  EXPECT_EQ(loads.size(), elf.program_headers.size()) << "only PT_LOAD headers expected";
  uint64_t previous_end = physical_link_base;
  for (const program_header& p : loads) {
    SCOPED_TRACE(testing::Message() << "segment at paddr 0x" << std::hex << p.paddr);
    EXPECT_EQ(p.align, two_mib);
    EXPECT_EQ(p.paddr % two_mib, 0u);
    EXPECT_GE(p.paddr, previous_end) << "ascending, not overlapping";
    // The offset within the image may not exceed the offset in the file. A paddr below the link
    // base would wrap to a huge value and fail here as well.
    EXPECT_LE(p.paddr - physical_link_base, p.offset) << "moves downward or stays";
    // One offset must serve both address spaces, so a single virtual-to-physical difference holds
    // for the whole image.
    EXPECT_EQ(p.vaddr - GetParam().virtual_base, p.paddr - physical_link_base);
    EXPECT_LE(p.filesz, p.memsz);
    EXPECT_LE(p.offset + p.filesz, elf.bytes.size());
    previous_end = p.paddr + p.memsz;
  }
  EXPECT_EQ(loads.front().flags, "R E");
  EXPECT_EQ(loads.front().paddr, physical_link_base);
  EXPECT_EQ(loads[1].flags, "R");
  EXPECT_EQ(loads.back().flags, "RW");
  EXPECT_GT(loads.back().memsz, loads.back().filesz) << "the data segment ends in .bss";
}

TEST_P(each_kernel, allocates_only_the_sections_of_its_layout) {
  // A GOT, constructors or notes would be data nobody relocates or runs.
  elf_view elf = read_elf(GetParam().path);
  // Whole sets are compared, so a missing section fails the test just as an additional one does.
  std::set<std::string> expected = {".text", ".rodata", ".data", ".bss"};
  if (std::string(GetParam().path) == extra_sample_elf) expected.insert(".extra_segment");
  std::set<std::string> allocated;
  for (const section_header& s : elf.sections) {
    if (s.flags.find('A') != std::string::npos) allocated.insert(s.name);
  }
  EXPECT_EQ(allocated, expected);
}

TEST_P(each_kernel, carries_all_three_kinds_of_relocated_fields) {
  elf_view elf = read_elf(GetParam().path);
  const std::set<std::string> known = {"R_X86_64_64", "R_X86_64_32S", "R_X86_64_PC32",
                                       "R_X86_64_PLT32"};
  // Indexed by field_change, one slot per enumerator. Slot 0 collects the fields that stay as they
  // are and is not checked.
  unsigned counts[4] = {};
  for (const relocation& r : elf.relocations) {
    EXPECT_TRUE(known.count(r.type)) << r.type << " at 0x" << std::hex << r.offset;
    counts[static_cast<int>(change_of(elf, r))]++;
  }
  EXPECT_GT(counts[static_cast<int>(field_change::add64)], 0u);
  EXPECT_GT(counts[static_cast<int>(field_change::add32)], 0u);
  EXPECT_GT(counts[static_cast<int>(field_change::subtract32)], 0u);
  const symbol* anchor = elf.find_symbol("fixed_anchor");
  ASSERT_NE(anchor, nullptr);
  // change_of depends on this: if the anchor belonged to a section, its PC-relative fields would
  // count as unchanged and no subtract32 field would be found.
  EXPECT_EQ(anchor->section, "ABS");
  EXPECT_EQ(anchor->value, static_cast<uint64_t>(KERNEL_FIXED_ANCHOR));
}

// Reduces a path such as "out/sample.elf" to "sample". Without a slash, npos + 1 is 0 and the name
// starts at the beginning. gtest needs the results to be unique and limited to letters, digits and
// underscores.
std::string kernel_name(const testing::TestParamInfo<kernel_case>& info) {
  std::string path = info.param.path;
  std::string name = path.substr(path.rfind('/') + 1);
  return name.substr(0, name.rfind('.'));
}

INSTANTIATE_TEST_SUITE_P(test_kernels, each_kernel, testing::ValuesIn(all_kernels()), kernel_name);

class shifted_relink : public testing::TestWithParam<kernel_variant> {};

// Applies change_of to the default kernel's bytes and compares the result with a kernel the linker
// really placed at the shifted base. Only segment contents are compared, since other parts of the
// file, such as the symbol table, hold shifted addresses that no relocation lists.
TEST_P(shifted_relink, differs_from_the_default_kernel_exactly_where_relocations_say) {
  elf_view base = read_elf(test_kernel_elf);
  elf_view shifted = read_elf(GetParam().path);
  uint64_t delta = GetParam().shift;
  std::vector<program_header> base_loads = base.loads();
  std::vector<program_header> shifted_loads = shifted.loads();
  ASSERT_EQ(base_loads.size(), shifted_loads.size());
  // The entry is a physical address, so a virtual shift leaves it alone.
  EXPECT_EQ(base.entry, shifted.entry);

  // The default kernel's bytes with every relocated field moved by delta.
  std::vector<uint8_t> expected = base.bytes;
  unsigned changed[4] = {};
  for (const relocation& r : base.relocations) {
    field_change change = change_of(base, r);
    if (change == field_change::none) continue;
    // r.offset is a virtual address of the base link, so it has to be looked up in base's segments
    // before it can index the bytes. The assertion keeps -1 from becoming a pointer offset.
    int64_t at = base.file_offset_of(r.offset);
    ASSERT_GE(at, 0) << "field outside the loaded contents at 0x" << std::hex << r.offset;
    uint8_t* field = expected.data() + at;
    if (change == field_change::add64) {
      uint64_t value;
      // Fields can sit unaligned inside instructions, so they are read and written through memcpy.
      std::memcpy(&value, field, 8);
      value += delta;
      std::memcpy(field, &value, 8);
    } else {
      uint32_t value;
      std::memcpy(&value, field, 4);
      // Subtraction is done as addition modulo 2^32: a delta of 0x200000 adds 0xffe00000.
      value += change == field_change::add32 ? static_cast<uint32_t>(delta)
                                             : 0u - static_cast<uint32_t>(delta);
      std::memcpy(field, &value, 4);
    }
    changed[static_cast<int>(change)]++;
  }
  EXPECT_GT(changed[static_cast<int>(field_change::add64)], 0u);
  EXPECT_GT(changed[static_cast<int>(field_change::add32)], 0u);
  EXPECT_GT(changed[static_cast<int>(field_change::subtract32)], 0u);

  for (size_t i = 0; i < base_loads.size(); ++i) {
    const program_header& b = base_loads[i];
    const program_header& s = shifted_loads[i];
    SCOPED_TRACE(testing::Message() << "segment " << i);
    EXPECT_EQ(s.vaddr, b.vaddr + delta);
    EXPECT_EQ(s.paddr, b.paddr);
    EXPECT_EQ(s.offset, b.offset);
    EXPECT_EQ(s.filesz, b.filesz);
    EXPECT_EQ(s.memsz, b.memsz);
    EXPECT_EQ(s.flags, b.flags);
    ASSERT_LE(s.offset + s.filesz, shifted.bytes.size());
    size_t mismatches = 0, first = 0;
    for (uint64_t j = 0; j < b.filesz; ++j) {
      // The counter is reached only for differing bytes, so first keeps the position of the
      // earliest one.
      if (expected[b.offset + j] != shifted.bytes[s.offset + j] && mismatches++ == 0) first = j;
    }
    EXPECT_EQ(mismatches, 0u) << "first at segment offset 0x" << std::hex << first;
  }
}

std::string shift_name(const testing::TestParamInfo<kernel_variant>& info) {
  char name[32];
  // "shift_", at most 16 hex digits and the terminator take 23 bytes, so the name fits.
  std::snprintf(name, sizeof name, "shift_%llx", static_cast<unsigned long long>(info.param.shift));
  return name;
}

INSTANTIATE_TEST_SUITE_P(variants, shifted_relink, testing::ValuesIn(test_kernel_variants),
                         shift_name);

TEST(extra_segment, holds_the_file_in_one_more_loadable_segment) {
  elf_view plain = read_elf(test_kernel_elf);
  elf_view extra = read_elf(extra_sample_elf);
  std::ifstream file(extra_sample_file, std::ios::binary);
  std::vector<uint8_t> contents((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
  // Also catches a sample file that could not be opened, which reads as empty.
  ASSERT_FALSE(contents.empty());
  std::vector<program_header> loads = extra.loads();
  ASSERT_EQ(loads.size(), plain.loads().size() + 1);
  // The additional segment comes after the code and read-only segments and before the writable
  // one, which stays last.
  const program_header& segment = loads[2];
  EXPECT_EQ(segment.flags, "R");
  // The sizes must agree before std::equal runs, because it takes its length from contents alone.
  ASSERT_EQ(segment.filesz, contents.size());
  EXPECT_TRUE(std::equal(contents.begin(), contents.end(), extra.bytes.begin() + segment.offset));
}

TEST(early_code, needs_no_relocation) {
  // It runs at the physical address before anything is mapped at the
  // virtual base, so it must reach everything instruction-relative.
  for (const char* object : early_objects) {
    // These are relocatable objects, where a relocation's offset counts from the start of its
    // section; the message therefore names the section too.
    elf_view elf = read_elf(object);
    for (const relocation& r : elf.relocations) {
      EXPECT_TRUE(r.type == "R_X86_64_PC32" || r.type == "R_X86_64_PLT32")
          << object << ": " << r.type << " in " << r.section << " at 0x" << std::hex << r.offset;
    }
  }
}

}  // namespace
