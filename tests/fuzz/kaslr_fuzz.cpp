// The whole load-address choice: the option loop over a command line, the
// memory map table or a firmware memory map, boot data nodes, the initial
// RAM disk and the entropy, all from the input. The block, the command line
// and the nodes lie in the poisoned world area, readable only where they
// are. Whatever the choice, a destination it takes lies in usable memory,
// clear of everything that must survive, under the ceiling, and the virtual
// base fits the kernel mapping area.
#include <algorithm>
#include <memory>
#include <string>

#include "console_capture.h"
#include "decompressor/acpi.h"
#include "decompressor/kaslr.h"
#include "decompressor/page_tables.h"
#include "fuzz_support.h"
#include "image/boot_data_node.h"
#include "lib/boot_globals.h"
#include "lib/unpack/bump_heap.h"
#include "simulated_machine.h"

namespace {

// Builds a whole machine state from the input, runs pick_load_addresses on it once and checks the
// result. While the boot block, memory map and nodes are filled in, two lists grow beside them:
// the memory that may be used and the ranges that must survive. After the call the chosen
// addresses are held against those lists and against what kaslr_state recorded. The globals
// outlive a run, so they are reset before anything is built. Each read consumes input, so adding
// or moving one changes what existing corpus files mean.
constexpr uint64_t MiB = 0x100000, GiB = 0x40000000;
constexpr uint64_t top = ~uint64_t{0};

struct span {
  uint64_t start, end;
};

// An unsigned sum that wraps is smaller than its first operand: 0xfffffffffffff000 + 0x2000 gives
// 0x1000, so the result becomes the highest address instead.
uint64_t saturated(uint64_t a, uint64_t b) { return a + b < a ? top : a + b; }

// Matches whole words only. Pieces are spliced without blanks, so "nokaslr" followed by "--"
// becomes the word "nokaslr--" and does not count.
bool has_word(const std::string& line, const std::string& w) {
  for (const std::string& word : blank_separated_words(line))
    if (word == w) return true;
  return false;
}

const char* const option_words[] = {"memmap=",  "mem=",   "hugepagesz=1G", "hugepages=", "nokaslr", "--",
                                    "exactmap", "$",      "#",             "!",          "@",       ",",
                                    "G",        "M",      "K",             "0x",         "mem=nopentium"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_reader in(data, size);
  uint8_t* area = world_area();
  // Addresses low in memory, or around the world area (1 GiB into a 4 GiB
  // layout).
  const uint64_t layout = world_area_address - GiB;
  // Picks a 2 MiB boundary in one of two 4 GiB windows, and one time in four adds up to 511 pages
  // to break that alignment. In the upper window, step 512 is 1 GiB and hits the start of the
  // world area, so maps and named data can collide with the block and the nodes.
  auto address = [&] {
    uint64_t a = (in.flag() ? layout : 0) + in.below(2048) * 2 * MiB;
    return in.u8() % 4 == 0 ? a + in.below(512) * 0x1000 : a;
  };

  std::memset(&kaslr_state, 0, sizeof kaslr_state);
  immovable_count = 0;
  five_level_paging = in.u8() % 4 == 0 ? 1 : 0;
  bump_heap = {};
  bump_heap_setup_if_unset();
  captured_warnings().clear();
  reset_simulated_machine();
  bool rdrand = in.flag(), tsc = in.flag();
  machine().cpuid_table[{0, 0}] = {1, 0x756e6547, 0x6c65746e, 0x49656e69};
  // Bit 30 of ECX announces RDRAND and bit 4 of EDX the time stamp counter, so the input decides
  // which of the two the choice finds.
  machine().cpuid_table[{1, 0}] = {0x306a9, 0, rdrand ? 1u << 30 : 0, tsc ? 1u << 4 : 0};
  machine().rdrand_values = {in.u64(), in.u64()};
  machine().tsc = in.u64();

  // Declared before the other pieces and alive until the return. Its constructor zeroes the block,
  // so fields not set below read as zero.
  readable_piece block_piece(area, sizeof(boot_parameter_block));
  auto& block = *reinterpret_cast<boot_parameter_block*>(area);
  active_boot_block = &block;

  // The command line: the input's text with option words spliced in.
  std::string line;
  // At most 11 pieces: a choice of 4 adds "nokaslr", while 0x85 adds the next five input bytes as
  // they are.
  for (unsigned n = in.u8() % 12; n > 0; n--) {
    uint8_t choice = in.u8();
    if (choice < 0x80) {
      line += option_words[choice % std::size(option_words)];
    } else {
      std::vector<uint8_t> text = in.bytes(choice & 15);
      line.append(text.begin(), text.end());
    }
  }
  // Raw bytes may hold a NUL, where a C string ends. Cutting there keeps the checks below reading
  // the same line as the code under test.
  line = line.substr(0, line.find('\0'));
  // A return of -1 makes libFuzzer leave the input out of its corpus.
  if (line.find("acpi_rsdp") != std::string::npos) return -1;  // it would name an address outside the world
  std::unique_ptr<readable_piece> line_piece;
  uint64_t command_line = 0;
  if (in.u8() % 8 != 0) {
    // The line has at most 11 * 15 = 165 bytes, so even from the highest offset, 0x17ff, it ends
    // before the nodes. The piece is one byte longer than the text and zeroed, which supplies the
    // NUL.
    uint8_t* at = area + 0x1000 + in.below(0x800);  // the nodes start at 0x2000
    line_piece = std::make_unique<readable_piece>(at, line.size() + 1);
    std::memcpy(at, line.data(), line.size());
    command_line = reinterpret_cast<uint64_t>(at);
  }
  block.header_copy.command_line_low = static_cast<uint32_t>(command_line);
  block.command_line_high = static_cast<uint32_t>(command_line >> 32);

  // Address and size are drawn separately, so a size can come with address 0; the range from 0
  // then counts as a survivor. The arbitrary 64-bit sizes reach the saturating end.
  uint64_t initrd = in.u8() % 2 ? address() : 0, initrd_size = in.u8() % 8 == 0 ? in.u64() : in.below(512 * MiB);
  block.header_copy.initrd_address_low = static_cast<uint32_t>(initrd);
  block.initrd_address_high = static_cast<uint32_t>(initrd >> 32);
  block.header_copy.initrd_size_low = static_cast<uint32_t>(initrd_size);
  block.initrd_size_high = static_cast<uint32_t>(initrd_size >> 32);
  uint32_t span_bytes = in.u8() % 4 == 0 ? in.u32() : 0x37dd000;
  block.header_copy.inplace_unpack_span = span_bytes;

  // Usable memory: the table's RAM entries, or a firmware map's.
  std::vector<span> usable;
  std::unique_ptr<exact_block> firmware_map;
  if (in.u8() % 3 == 0) {
    block.efi_loader.loader_tag = in.flag() ? efi_loader_tag_64 : efi_loader_tag_32;
    // Descriptors shorter than the 40 bytes read of each are an open fault
    // (the walk reads past the map), kept out here.
    uint32_t strides[] = {0, 40, 48, 64};
    uint32_t stride = strides[in.below(4)];
    unsigned count = in.u8() % 12;
    // With a stride of 0 the map still gets one byte per claimed descriptor, so its size can be
    // nonzero although no descriptor can be taken from it.
    std::vector<uint8_t> map(count * std::max<uint32_t>(stride, 1));
    struct descriptor {
      uint32_t type;
      uint64_t start, pages, attribute;
    };
    std::vector<descriptor> descriptors;
    for (unsigned i = 0; i < count && stride; i++) {
      uint8_t t = in.u8();
      descriptor d{t % 4 == 0 ? 15u : t % 4 == 1 ? static_cast<uint32_t>(in.below(16)) : 7u, address(),
                   in.u8() % 16 == 0 ? in.u64() : in.below(GiB / 4096), 0};
      uint8_t a = in.u8();
      d.attribute = (a & 1 ? 0x10000 : 0) | (a & 2 ? 0x40000 : 0) | (a & 4 ? 0xf : 0);
      // The fields are copied to fixed offsets, the last ending at 0x20 + 8 = 40, which is why 40
      // is the smallest nonzero stride.
      std::memcpy(&map[i * stride], &d.type, 4);
      std::memcpy(&map[i * stride + 8], &d.start, 8);
      std::memcpy(&map[i * stride + 0x18], &d.pages, 8);
      std::memcpy(&map[i * stride + 0x20], &d.attribute, 8);
      descriptors.push_back(d);
    }
    // One map in four may lose up to a whole stride at its end. Three descriptors of 48 bytes cut
    // by 10 leave 134 bytes, so two whole ones count, and the exact block turns a read of the rest
    // of the third into a heap overflow.
    uint32_t bytes = static_cast<uint32_t>(map.size()) - (count && in.u8() % 4 == 0 ? static_cast<uint32_t>(in.below(stride + 1)) : 0);
    firmware_map = std::make_unique<exact_block>(bytes, map.data(), bytes);
    uint64_t map_address = firmware_map->address();
    block.efi_loader.map_descriptor_size = stride;
    block.efi_loader.memory_map_low = static_cast<uint32_t>(map_address);
    block.efi_loader.memory_map_high = static_cast<uint32_t>(map_address >> 32);
    block.efi_loader.memory_map_bytes = bytes;
    size_t whole = stride ? bytes / stride : 0;
    bool reliable_only = false;
    // One whole descriptor with bit 0x10000, of whatever type, is enough to rule out all those
    // without it, so this pass must finish before the next one filters.
    for (size_t i = 0; i < whole; i++) reliable_only |= (descriptors[i].attribute & 0x10000) != 0;
    for (size_t i = 0; i < whole; i++) {
      const descriptor& d = descriptors[i];
      if (d.type != 7 && d.type != 15) continue;
      if (d.attribute & 0x40000) continue;
      if (reliable_only && !(d.attribute & 0x10000)) continue;
      // The page count is compared before it is multiplied, as the product itself could wrap to a
      // small length.
      usable.push_back({d.start, d.pages > top / 4096 ? top : saturated(d.start, d.pages * 4096)});
    }
  } else {
    // The count may go up to 139 while only 128 entries are filled, and only those filled can
    // become usable memory.
    unsigned count = in.u8() % 140;
    block.memory_map_count = static_cast<uint8_t>(count);
    for (unsigned i = 0; i < std::min(count, 128u); i++) {
      uint64_t start = address(), length = in.u8() % 16 == 0 ? in.u64() : in.below(2 * GiB);
      uint32_t kind = in.u8() % 4 == 0 ? static_cast<uint32_t>(in.below(8)) : 1;
      block.memory_map_table[i] = {start, length, kind};
      if (kind == 1) usable.push_back({start, saturated(start, length)});
    }
  }

  // What must survive, as the block and the input say.
  uint64_t default_output = in.u8() % 8 == 0 ? in.below(GiB) : in.below(512) * 2 * MiB;
  uint64_t input = in.u8() % 4 == 0 ? in.below(GiB) : default_output + in.below(64) * MiB;
  // Always a multiple of 2 MiB: usually up to 128 MiB, at times up to 1200 MiB, which is more than
  // the virtual range checked at the end can hold.
  uint64_t needed = (1 + in.below(in.u8() % 8 == 0 ? 600 : 64)) * 2 * MiB;
  std::vector<span> survivors;
  uint64_t image_end = saturated(default_output, span_bytes);
  // The range runs from the input's start to the end of the span counted from the default output.
  // An input at or past that end adds nothing.
  if (image_end > input) survivors.push_back({input, image_end});
  if (initrd_size) survivors.push_back({initrd, saturated(initrd, initrd_size)});
  if (command_line) survivors.push_back({command_line, command_line + std::min<size_t>(line.size(), 0x7ff) + 1});
  survivors.push_back({reinterpret_cast<uint64_t>(&block), reinterpret_cast<uint64_t>(&block) + 0x1000});

  std::vector<std::unique_ptr<readable_piece>> nodes;
  boot_data_node* last = nullptr;
  bool page_taken[world_area_bytes / 0x1000] = {};
  for (unsigned n = in.u8() % 6; n > 0; n--) {
    size_t page = 2 + in.below(world_area_bytes / 0x1000 - 2);
    // One node per page keeps the pieces apart; overlapping ones would zero each other's fields
    // when made. Pages start at 2, behind the block and the command line.
    if (page_taken[page]) continue;
    page_taken[page] = true;
    uint8_t* at = area + page * 0x1000 + 8 * in.below(0x1000 / 8 - 8);
    bool indirect = in.flag();
    nodes.push_back(std::make_unique<readable_piece>(at, sizeof(boot_data_node) + (indirect ? sizeof(indirect_payload) : 0)));
    auto* node = reinterpret_cast<boot_data_node*>(at);
    node->node_type = indirect ? node_indirect : static_cast<uint32_t>(in.below(10));
    // An indirect node shorter than its fields is an open fault (they are
    // read all the same), kept out here, as is a list that loops.
    uint32_t payload = static_cast<uint32_t>(in.below(in.flag() ? 8 * MiB : 4096));
    if (indirect) payload = std::max<uint32_t>(payload, sizeof(indirect_payload));
    node->node_payload_bytes = payload;
    uint64_t node_address = reinterpret_cast<uint64_t>(at);
    // The whole claimed payload must survive though only the headers are readable, so a search
    // that touches the payload is reported by ASan.
    survivors.push_back({node_address, saturated(node_address, sizeof(boot_data_node) + payload)});
    if (indirect) {
      auto* named = reinterpret_cast<indirect_payload*>(node->node_payload);
      named->inner_type = in.u8() % 4 == 0 ? node_indirect : 1;
      named->data_address = address();
      named->data_length = in.below(256 * MiB);
      // Data named with an inner type that is itself indirect is not expected to be avoided, nor
      // is an empty range.
      if (named->inner_type != node_indirect && named->data_length)
        survivors.push_back({named->data_address, saturated(named->data_address, named->data_length)});
    }
    (last ? last->next_node : block.header_copy.boot_data_list) = node_address;
    last = node;
  }

  // Both results start at their defaults, so a value that was left alone can be recognised
  // afterwards.
  uint64_t output = default_output, virt = 0x1000000;
  pick_load_addresses(input, &output, needed, &virt);

  REQUIRE(bump_heap.heap_live_blocks == 0);
  const std::vector<std::string>& warnings = captured_warnings();
  if (command_line && has_word(line, "nokaslr")) {
    // The comparison is with the full list, so any second warning fails as well.
    REQUIRE(warnings == std::vector<std::string>{"KASLR disabled: 'nokaslr' on cmdline."});
    REQUIRE(output == default_output && virt == 0x1000000);
    REQUIRE((block.header_copy.loader_flag_bits & loader_flag_randomised) == 0);
  } else {
    REQUIRE(block.header_copy.loader_flag_bits & loader_flag_randomised);
    uint64_t ceiling = five_level_paging ? uint64_t{1} << 52 : uint64_t{1} << 46;
    // Only an upper bound: the state may hold a lower ceiling, and the destination is checked
    // against that one.
    REQUIRE(kaslr_state.address_ceiling <= ceiling);
    bool declined = std::find(warnings.begin(), warnings.end(),
                              "Physical KASLR disabled: no suitable memory region!") != warnings.end();
    if (!declined) {
      // The lower limit is the default output, capped at 512 MiB and rounded up to 2 MiB:
      // 0x12345678 gives 0x12400000.
      uint64_t minimum = (std::min<uint64_t>(default_output, 0x20000000) + 2 * MiB - 1) & ~(2 * MiB - 1);
      REQUIRE(output % (2 * MiB) == 0 && output >= minimum);
      // The first comparison rejects a sum that wrapped, which would otherwise pass as lying below
      // the ceiling.
      REQUIRE(output + needed > output && output + needed <= kaslr_state.address_ceiling);
      // The destination must fit in a single entry; two adjacent entries are not joined.
      REQUIRE(std::any_of(usable.begin(), usable.end(),
                          [&](const span& r) { return r.start <= output && output + needed <= r.end; }));
      for (const span& s : survivors) REQUIRE(output + needed <= s.start || output >= s.end);
      // The command line's memmap ranges are not modelled here but taken from the state the parser
      // filled, so this shows that they are respected, not that they were parsed correctly.
      for (int32_t i = 0; i < kaslr_state.memmap_range_count; i++) {
        const avoided_range& r = kaslr_state.avoided_ranges[first_memmap_slot + i];
        REQUIRE(r.avoid_size == 0 || output + needed <= r.avoid_start ||
                output >= saturated(r.avoid_start, r.avoid_size));
      }
    } else {
      REQUIRE(output == default_output);
    }
    // 0x3f000000 is what remains between 0x1000000 and 0x40000000. A larger image has no virtual
    // slot and must keep the default base.
    if (needed <= 0x3f000000) {
      REQUIRE(virt % (2 * MiB) == 0 && virt >= 0x1000000 && virt + needed <= 0x40000000);
    } else {
      REQUIRE(virt == 0x1000000);
    }
  }
  // A closed list: a warning added or reworded in the code under test fails here until its text is
  // entered.
  for (const std::string& w : warnings)
    REQUIRE(w == "KASLR disabled: 'nokaslr' on cmdline." || w == "Physical KASLR disabled: no suitable memory region!" ||
            w == "Invalid physical address chosen!\n" || w == "Repeatedly set hugeTLB page size of 1G!\n" ||
            w == "EFI memory map descriptors shorter than 40 bytes: the map is not used" ||
            w == "boot_data_list longer than 1024 nodes (or looping): the rest is ignored");
  // The block is poisoned again on return, so the global must not keep pointing at it.
  active_boot_block = nullptr;
  return 0;
}
