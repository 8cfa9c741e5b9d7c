// Memory map, E801h and the disk probe against simulated BIOS answers.
#include <gtest/gtest.h>
#include <string.h>

#include "simulated_pc.h"

// Declared by hand, so the signature must match the definition or the link fails. The result is an
// offset in the setup segment, with 0 meaning that no room was found.
uint32_t rm_sector_buffer_offset(uint32_t sector_bytes);

namespace {

constexpr uint32_t smap = 0x534d4150;

// An E820 service over `entries`, continuation value = next index.
void e820_bios(simulated_pc& pc, std::vector<memory_map_entry> entries, int bad_signature_at = -1) {
  pc.bios = [&pc, entries, bad_signature_at](uint8_t n, interrupt_register_image& r) {
    if (n != 0x15 || r.eax != 0xe820) return;
    ASSERT_EQ(r.edx, smap);
    ASSERT_EQ(r.ecx, 20u);
    uint32_t index = r.ebx;
    if (index >= entries.size()) return;  // carry stays set
    // ES:DI names a buffer in the setup segment, so pc.near has to turn it into the host object
    // behind it.
    memcpy(pc.near(r.es, r.edi), &entries[index], 20);
    // A lost signature still comes with carry clear and a full entry, so EAX is the only sign that
    // the answer is bad.
    r.eax = static_cast<int>(index) == bad_signature_at ? 0 : smap;
    // Zero both starts the query and ends it: with 7 entries, index 6 returns 0 instead of 7.
    r.ebx = index + 1 < entries.size() ? index + 1 : 0;
    r.eflags &= ~eflags_carry;
  };
}

// Each start is different and the kind cycles through 1 to 5, so a skipped or swapped entry shows.
// Entry 7 starts at 0x700000 and has kind 3.
std::vector<memory_map_entry> numbered_entries(unsigned n) {
  std::vector<memory_map_entry> v;
  for (unsigned i = 0; i < n; ++i) v.push_back({uint64_t{i} << 20, 0x1000 + i, 1 + i % 5});
  return v;
}

TEST(memory_map, more_than_128_entries_keep_the_first_128_in_bios_order) {
  simulated_pc pc;
  auto entries = numbered_entries(200);
  e820_bios(pc, entries);
  rm_memory_map_query();
  // The BIOS still offers a nonzero continuation here, so it is the full table that ends the
  // query.
  ASSERT_EQ(setup_block.memory_map_count, 128);
  for (unsigned i = 0; i < 128; ++i) {
    EXPECT_EQ(setup_block.memory_map_table[i].range_start, entries[i].range_start) << i;
    EXPECT_EQ(setup_block.memory_map_table[i].range_kind, entries[i].range_kind) << i;
  }
}

TEST(memory_map, ends_at_continuation_zero_or_carry_and_a_wrong_signature_empties_it) {
  const struct {
    const char* name;
    unsigned entries;
    int bad_signature_at;
    unsigned count;
  } cases[] = {
      {"continuation 0 after the last", 7, -1, 7},
      {"exactly 128", 128, -1, 128},
      {"signature lost on the fourth call", 7, 3, 0},
  };
  for (const auto& c : cases) {
    simulated_pc pc;
    // Index 3 is the fourth call. Three good entries have been delivered by then, and the expected
    // count of 0 means they are dropped too.
    e820_bios(pc, numbered_entries(c.entries), c.bad_signature_at);
    rm_memory_map_query();
    EXPECT_EQ(setup_block.memory_map_count, c.count) << c.name;
  }
}

TEST(memory_map, e801_answers) {
  const struct {
    const char* name;
    uint16_t ax, bx, cx, dx;
    bool carry;
    uint32_t stored;  // 0xdead: unchanged
  } cases[] = {
      {"CX and DX used when set", 0x1111, 0x2222, 0x3c00, 0x0100, false, 0x7c00},
      {"AX and BX when CX = DX = 0", 0x3c00, 0x0100, 0, 0, false, 0x7c00},
      {"below 16 MiB: the first value", 0x1000, 0, 0, 0, false, 0x1000},
      {"only DX set still picks CX, DX", 0x3c00, 0x100, 0, 0x40, false, 0},
      {"first above 0x3c00: nothing", 0, 0, 0x3c01, 5, false, 0xdead},
      {"carry: nothing", 0x3c00, 0x100, 0, 0, true, 0xdead},
      {"second shifted in 32 bits", 0, 0, 0x3c00, 0xffff, false, (0xffffu << 6) + 0x3c00},
  };
  for (const auto& c : cases) {
    simulated_pc pc;
    // Must follow the constructor, which zeroes setup_block. Cases that expect 0xdead show that
    // nothing was stored, which a zero could not tell from a stored 0.
    setup_block.e801_memory_kib = 0xdead;
    pc.bios = [&c](uint8_t n, interrupt_register_image& r) {
      if (n == 0x15 && r.eax == 0xe801) {
        r.eax = c.ax, r.ebx = c.bx, r.ecx = c.cx, r.edx = c.dx;
        if (!c.carry) r.eflags &= ~eflags_carry;
      }
      // This also runs after the E801h answer above, so a case whose AX has 0x88 as its high byte
      // would be overwritten here.
      if (n == 0x15 && high_byte(r.eax) == 0x88) r.eax = 0xfc00;
    };
    rm_memory_map_query();
    // The first value counts KiB and the second 64 KiB blocks, added only when the first is
    // exactly 0x3c00: 0x3c00 + (0x100 << 6) = 0x7c00. With only DX set, CX = 0 is the first value
    // and 0 is stored, though AX and BX hold a usable pair.
    EXPECT_EQ(setup_block.e801_memory_kib, c.stored) << c.name;
    EXPECT_EQ(setup_block.display.bios88_memory_kib, 0xfc00) << c.name;
  }
}

// The first-sector buffer for sector sizes the drive reports, with the
// setup segment at 0x1000 (the heap starts at linear 0x15a00).
TEST(disk_probe, sector_buffer_aligned_in_32_bits_with_a_modulo) {
  const struct {
    const char* name;
    uint32_t sector_bytes;
    uint16_t workspace_top;
    uint32_t offset;  // 0: no room
  } cases[] = {
      {"512 at the heap start", 512, 0xfe00, 0x5a00},
      {"4096 rounded up", 4096, 0xfe00, 0x6000},
      {"non-power-of-two 3000", 3000, 0xfe00, 0x5f90},  // 0x15f90 = 30 x 3000
      {"520 bytes", 520, 0xfe00, 0x5b58},  // 0x15b58 = 171 x 520
      {"fits exactly below the top", 4096, 0x7000, 0x6000},
      {"one byte too many", 4096, 0x6fff, 0},
      // In 16 bits the end 0x8000 + 0x8000 wraps to 0 and 0xfc00 + 0xfe00
      // to 0xfa00, both below the top: the read would run over the
      // segment's start, the program and its stack.
      {"32 KiB does not wrap", 0x8000, 0xfe00, 0},
      {"0xfe00 bytes do not wrap", 0xfe00, 0xfe00, 0},
  };
  for (const auto& c : cases) {
    simulated_pc pc;
    // Bit 7 of the loader flags stays clear here, yet offsets are expected: this function looks at
    // the workspace top alone, and whether the heap is valid is decided by its caller.
    setup_block.header_copy.setup_workspace_top = c.workspace_top;
    EXPECT_EQ(rm_sector_buffer_offset(c.sector_bytes), c.offset) << c.name;
    if (c.offset) {
      // The linear address is what must be a multiple, not the offset. For 3000 bytes 0x15f90
      // divides evenly, while 0x5f90 leaves a remainder of 464.
      EXPECT_EQ((simulated_pc::setup_segment * 16u + c.offset) % c.sector_bytes, 0u) << c.name;
    }
  }
}

// Drives 0x80-0x86 with enhanced services; sector sizes and boot
// signatures per drive.
struct disk_world {
  // Counted from 0x80 without gaps; a drive at or past the end fails functions 0x41 and 0x08 but
  // can still be read.
  unsigned edd_drives = 7;
  // Drives not listed report 512 bytes.
  std::map<uint8_t, uint16_t> sector_bytes;
  std::map<uint8_t, bool> signed_sector;
  std::vector<std::pair<uint8_t, uint32_t>> reads;  // (drive, buffer offset)
  // Holds each drive asked with function 0x41, also those that then fail.
  std::vector<uint8_t> probed;
};

// Replaces the default BIOS entirely, so it has to print characters itself for the message checks.
// Both references must outlive the handler, and the tests therefore declare the disk_world beside
// the simulated_pc.
void disk_bios(simulated_pc& pc, disk_world& w) {
  pc.bios = [&pc, &w](uint8_t n, interrupt_register_image& r) {
    if (n == 0x10 && high_byte(r.eax) == 0x0e) pc.screen += static_cast<char>(low_byte(r.eax));
    if (n != 0x13) return;
    uint8_t drive = low_byte(r.edx);
    bool edd = drive >= 0x80 && drive < 0x80 + w.edd_drives;
    switch (high_byte(r.eax)) {
      case 0x41:
        w.probed.push_back(drive);
        // The caller's 0x55aa must come back with its bytes swapped. AH = 0x30 and CX = 7 are what
        // the records later hold as version and interface bits.
        if (edd && r.ebx == 0x55aa) {
          r.ebx = 0xaa55, r.eax = 0x3000, r.ecx = 7;
          r.eflags &= ~eflags_carry;
        }
        break;
      case 0x48: {
        auto* p = static_cast<uint8_t*>(pc.near(r.ds, r.esi));
        uint16_t size;
        // The caller announces its buffer size in the first word, which the service reads before
        // it fills in the sector size at 0x18.
        memcpy(&size, p, 2);
        EXPECT_EQ(size, 0x4a);
        uint16_t bytes = w.sector_bytes.count(drive) ? w.sector_bytes[drive] : 512;
        memcpy(p + 0x18, &bytes, 2);
        break;
      }
      case 0x08:
        if (edd) {
          // CL carries two fields: the low six bits are the sectors, 0x3f, and the top two extend
          // the cylinder to 0xfe + 0x300 = 0x3fe. DH = 0x0f is the highest head.
          r.ecx = 0xfeff, r.edx = 0x0f00 | drive;  // CH 0xfe, CL 0xff
          r.eflags &= ~eflags_carry;
        }
        break;
      case 0x02: {
        ASSERT_EQ(r.eax, 0x0201u);
        w.reads.emplace_back(drive, uint32_t{r.ebx});
        auto* buffer = static_cast<uint8_t*>(pc.near(r.es, r.ebx));
        // The drive number is part of the signature, so one stored in the wrong slot is noticed.
        uint32_t signature = 0x51600000 + drive;
        memcpy(buffer + 0x1b8, &signature, 4);
        // An unsigned drive leaves these two bytes as found. Drives with 512-byte sectors share
        // the buffer at 0x5a00, so the caller must clear it before each read or drive 0x83 would
        // inherit the mark of 0x82.
        if (w.signed_sector[drive]) buffer[0x1fe] = 0x55, buffer[0x1ff] = 0xaa;
        r.eflags &= ~eflags_carry;
        break;
      }
    }
  };
}

// Writes to the header copy directly because these tests skip the main sequence that would fill
// it. Call it after the constructor, which zeroes setup_block. Bit 7 in 0x81 makes the workspace
// top valid.
void with_heap(uint16_t workspace_top = 0xfe00) {
  setup_block.header_copy.loader_flag_bits = 0x81;
  setup_block.header_copy.setup_workspace_top = workspace_top;
}

TEST(disk_probe, seven_drives_give_six_records_and_every_drive_a_signature_slot) {
  simulated_pc pc;
  disk_world w;
  w.signed_sector = {{0x80, true}, {0x82, true}};
  disk_bios(pc, w);
  with_heap();
  pc.write_command_line(0x20000, "quiet");
  rm_disk_info_query();
  EXPECT_EQ(setup_block.disk_record_count, 6);
  for (unsigned i = 0; i < 6; ++i) {
    const disk_record& d = setup_block.disk_records[i];
    EXPECT_EQ(d.drive_number, 0x80 + i);
    EXPECT_EQ(d.edd_version, 0x30);
    EXPECT_EQ(d.interface_bits, 7);
    EXPECT_EQ(d.chs_cylinders_max, 0xfe + (0xc0 << 2));
    EXPECT_EQ(d.chs_heads_max, 0x0f);
    EXPECT_EQ(d.chs_sectors_per_track, 0x3f);
  }
  // All sixteen numbers 0x80-0x8f are tried and read, although only seven answer function 0x41 and
  // the record table stops at six.
  EXPECT_EQ(w.probed.size(), 16u);
  EXPECT_EQ(w.reads.size(), 16u);
  for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(setup_block.disk_signatures[i], 0x51600080u + i);
  // Two sectors carry the mark, but the count is the last marked slot plus one: 0x82 is slot 2,
  // hence 3.
  EXPECT_EQ(setup_block.disk_signature_count, 3) << "drive 0x82 is the last with 0xaa55";
  EXPECT_EQ(pc.screen, "");
}

TEST(disk_probe, large_and_odd_sector_sizes_read_into_aligned_room_or_not_at_all) {
  simulated_pc pc;
  disk_world w;
  w.sector_bytes = {{0x80, 4096}, {0x81, 0x8000}, {0x82, 3000}};
  disk_bios(pc, w);
  with_heap(0x9000);
  pc.write_command_line(0x20000, "quiet");
  rm_disk_info_query();
  // Building the map keeps the first read of a drive. The absent drive is tested with count, since
  // indexing would insert it with offset 0.
  std::map<uint8_t, uint32_t> read_at(w.reads.begin(), w.reads.end());
  EXPECT_EQ(read_at[0x80], 0x6000u);
  EXPECT_EQ(read_at.count(0x81), 0u) << "a 32 KiB sector does not fit below 0x9000";
  EXPECT_EQ(read_at[0x82], 0x5f90u);
  EXPECT_EQ(read_at[0x83], 0x5a00u);
  for (auto [drive, offset] : w.reads) {
    uint32_t bytes = w.sector_bytes.count(drive) ? w.sector_bytes[drive] : 512;
    // The end may equal the workspace top. Drive 0x82 ends at 0x5f90 + 3000 = 0x6b48.
    EXPECT_LE(offset + bytes, 0x9000u) << std::hex << unsigned(drive);
  }
}

TEST(disk_probe, options_choose_records_signatures_and_messages) {
  const struct {
    const char* name;
    const char* command_line;  // null: none
    bool records, signatures, message;
  } cases[] = {
      {"no option", "", true, true, true},
      {"edd=on", "edd=on", true, true, true},
      {"edd=skipmbr", "edd=skipmbr", true, false, true},
      {"edd=skip", "edd=skip", true, false, true},
      {"edd=off", "edd=off", false, false, false},
      {"last occurrence wins", "edd=off edd=on", true, true, true},
      {"quiet", "quiet edd=skip", true, false, false},
      {"no command line counts as quiet", nullptr, true, true, false},
  };
  for (const auto& c : cases) {
    simulated_pc pc;
    disk_world w;
    disk_bios(pc, w);
    with_heap();
    // With a null entry the command line address stays 0, which is the case of a loader that
    // passed none.
    if (c.command_line) pc.write_command_line(0x20000, c.command_line);
    rm_disk_info_query();
    EXPECT_EQ(setup_block.disk_record_count, c.records ? 6 : 0) << c.name;
    EXPECT_EQ(w.reads.size(), c.signatures ? 16u : 0u) << c.name;
    EXPECT_EQ(pc.screen, c.message ? "Probing EDD (edd=off to disable)... ok\r\n" : "") << c.name;
  }
}

TEST(disk_probe, without_a_heap_no_first_sector_is_read) {
  simulated_pc pc;
  disk_world w;
  disk_bios(pc, w);
  // The missing command line does not by itself stop the reads, as the option table above shows,
  // so the clear bit 7 is the only reason for none here.
  setup_block.header_copy.setup_workspace_top = 0xfe00;  // bit 7 clear: not valid
  rm_disk_info_query();
  EXPECT_EQ(setup_block.disk_record_count, 6);
  EXPECT_TRUE(w.reads.empty());
}

}  // namespace
