// Display adapters: the VESA list walk and its mode filters, the heap's
// bound, EDID, and resolving mode numbers.
#include <gtest/gtest.h>
#include <string.h>

#include "setup16/rm_video.h"
#include "simulated_pc.h"

// Declared outside the unnamed namespace so that it names the program's own function; inside, it
// would declare a separate one with internal linkage.
int rm_mode_number_apply(uint16_t mode);

namespace {

// The tests fill this by position, so a change in field order changes what their tables mean.
struct vbe_mode {
  uint16_t number, attributes, x, y;
  uint8_t planes, depth, memory_model;
};

struct vbe_world {
  uint16_t version = 0x0300;
  std::vector<uint16_t> list;  // written into the caller's buffer at offset 0x22
  bool terminate = true;
  bool list_in_rom = false;  // else inside the controller buffer
  std::vector<vbe_mode> modes;
  unsigned mode_info_calls = 0;
  std::vector<uint16_t> set_modes;
  unsigned edid_reads = 0;
};

// The service keeps references to both objects, so pc and w must outlive every BIOS call. A
// function it doesn't handle leaves the registers as loaded, so EAX never becomes the success
// answer 0x004f.
void vbe_bios(simulated_pc& pc, vbe_world& w) {
  pc.bios = [&pc, &w](uint8_t n, interrupt_register_image& r) {
    if (n != 0x10) return;
    auto es_di = [&] { return static_cast<uint8_t*>(pc.near(r.es, r.edi)); };
    switch (low_word(r.eax)) {
      case 0x4f00: {
        uint8_t* b = es_di();
        memcpy(b, "VESA", 4);
        memcpy(b + 4, &w.version, 2);
        uint16_t offset, segment;
        uint8_t* list;
        if (w.list_in_rom) {
          // Segment 0xc000 and offset 0x100 give linear 0xc000 * 16 + 0x100 = 0xc0100, the address
          // the list is written to below.
          segment = 0xc000, offset = 0x100;
          list = &pc.memory[0xc0100];
        } else {
          segment = simulated_pc::setup_segment, offset = static_cast<uint16_t>(rm_near_offset(b) + 0x22);
          list = b + 0x22;
        }
        memcpy(b + 14, &offset, 2);
        memcpy(b + 16, &segment, 2);
        // Behind offset 0x22 a 256-byte buffer has 222 bytes left, room for 111 mode numbers;
        // longer lists are cut there.
        size_t room = w.list_in_rom ? 0x10000 : 256 - 0x22;
        size_t n = 0;
        for (uint16_t m : w.list) {
          if ((n + 1) * 2 > room) break;
          memcpy(list + 2 * n++, &m, 2);
        }
        // A list that fills the room exactly gets no terminator even when one is asked for.
        if (w.terminate && (n + 1) * 2 <= room) memcpy(list + 2 * n, "\xff\xff", 2);
        r.eax = 0x004f;
        break;
      }
      case 0x4f01: {
        ++w.mode_info_calls;
        for (const vbe_mode& m : w.modes) {
          // A number without a match leaves EAX at 0x4f01, which the caller sees as failure.
          if (m.number != low_word(r.ecx)) continue;
          uint8_t* b = es_di();
          memcpy(b, &m.attributes, 2);
          memcpy(b + 0x12, &m.x, 2);
          memcpy(b + 0x14, &m.y, 2);
          b[0x18] = m.planes, b[0x19] = m.depth, b[0x1b] = m.memory_model;
          r.eax = 0x004f;
        }
        break;
      }
      case 0x4f02:
        w.set_modes.push_back(low_word(r.ebx));
        r.eax = 0x004f;
        break;
      case 0x4f15:
        // Only the call with BL = 1 counts as a read. The buffer is left untouched, so whatever
        // the caller put there stays visible.
        if (low_byte(r.ebx) == 1) ++w.edid_reads;
        r.eax = 0x004f;
        break;
    }
  };
}

// The end is set relative to the next free byte, so exactly this many bytes are free. Call it
// after creating the simulated_pc, which clears the working data.
void give_heap(uint32_t bytes) { setup_heap_end = setup_heap_next + bytes; }

TEST(vesa_probe, mode_filters) {
  simulated_pc pc;
  vbe_world w;
  w.modes = {
      {0x100, 0x9b, 640, 400, 1, 8, 4},   // packed pixel graphics: listed
      {0x112, 0x9b, 640, 480, 1, 24, 6},  // direct colour: listed
      {0x113, 0x9b, 800, 600, 4, 4, 3},   // planar: skipped
      {0x108, 0x07, 80, 60, 1, 0, 0},     // text: listed with depth 0
      {0x114, 0x19, 800, 600, 1, 16, 6},  // not supported by hardware (bit 0): skipped
      {0x115, 0x1b, 800, 600, 1, 24, 6},  // no linear frame buffer: skipped
      {0x200, 0x9b, 1024, 768, 1, 32, 6}, // above 0x1ff: never asked
  };
  for (const vbe_mode& m : w.modes) w.list.push_back(m.number);
  w.list.push_back(0x117);  // not answered by 4F01h
  vbe_bios(pc, w);
  give_heap(0x1000);
  ASSERT_EQ(rm_vesa_card_detect(), 3);
  const video_mode_record* list = display_adapters[1].mode_list;
  // Record ids are the VBE number plus 0x200, and records keep the BIOS list's order: 0x108 comes
  // last as 0x308.
  EXPECT_EQ(list[0].id, 0x300);
  EXPECT_EQ(list[0].depth, 8);
  EXPECT_EQ(list[1].id, 0x312);
  EXPECT_EQ(list[1].x, 640);
  EXPECT_EQ(list[2].id, 0x308);
  EXPECT_EQ(list[2].depth, 0);
  // Six numbers from the table plus the unanswered 0x117 make seven; 0x200 is dropped before any
  // call.
  EXPECT_EQ(w.mode_info_calls, 7u) << "every mode up to 0x1ff asked once";
}

TEST(vesa_probe, controller_versions) {
  const struct {
    uint16_t version;
    int count;
  } cases[] = {{0x0101, 0}, {0x0102, 1}, {0x0200, 1}};
  for (const auto& c : cases) {
    simulated_pc pc;
    vbe_world w;
    w.version = c.version;
    w.modes = {{0x101, 0x9b, 640, 480, 1, 8, 4}};
    w.list = {0x101};
    vbe_bios(pc, w);
    give_heap(0x100);
    EXPECT_EQ(rm_vesa_card_detect(), c.count) << std::hex << c.version;
  }
}

TEST(vesa_probe, a_list_without_terminator_ends_at_the_buffers_end) {
  simulated_pc pc;
  vbe_world w;
  w.terminate = false;
  // Only the first 111 of these fit in the buffer, filling it to its last byte, so the walk has to
  // stop by its own bound.
  for (uint16_t m = 0; m < 200; ++m) w.list.push_back(0x400 + m);  // all skipped: no heap used
  vbe_bios(pc, w);
  give_heap(0x1000);
  EXPECT_EQ(rm_vesa_card_detect(), 0);
  EXPECT_EQ(w.mode_info_calls, 0u);
}

TEST(vesa_probe, a_list_elsewhere_is_walked_to_its_terminator_and_the_heap_bounds_the_records) {
  simulated_pc pc;
  vbe_world w;
  w.list_in_rom = true;
  for (uint16_t m = 0x100; m < 0x110; ++m) {
    w.list.push_back(m);
    w.modes.push_back({m, 0x9b, 640, 480, 1, 8, 4});
  }
  vbe_bios(pc, w);
  // 47 bytes hold five 8-byte records with 7 bytes over, while the list offers 16 acceptable
  // modes.
  give_heap(8 * 5 + 7);
  EXPECT_EQ(rm_vesa_card_detect(), 5);
  EXPECT_LT(rm_heap_free_bytes(), 8u);
}

TEST(vesa_probe, no_heap_no_vesa_list_but_the_whole_vga_list) {
  simulated_pc pc;
  vbe_world w;
  w.list = {0x101};
  w.modes = {{0x101, 0x9b, 640, 480, 1, 8, 4}};
  auto vesa = pc.bios;
  vbe_bios(pc, w);
  auto vbe = pc.bios;
  // The earlier service is captured by value because this assignment replaces pc.bios; calling
  // through pc.bios here would recurse.
  pc.bios = [vbe](uint8_t n, interrupt_register_image& r) {
    if (n == 0x10 && low_word(r.eax) == 0x1200) r.ebx = 0x0003;
    else if (n == 0x10 && low_word(r.eax) == 0x1a00) r.eax = 0x1a;
    else vbe(n, r);
  };
  // The one mode offered would pass the filters, but give_heap was never called, so there is no
  // room for its record.
  EXPECT_EQ(rm_vesa_card_detect(), 0);
  EXPECT_EQ(rm_vga_card_detect(), 7);
  EXPECT_STREQ(display_adapters[0].name, "VGA");
  EXPECT_EQ(adapter_class, 2u);
  EXPECT_EQ(setup_block.display.display_class, 1);
}

TEST(edid, read_only_from_vbe_2_and_unread_fill_otherwise) {
  for (uint16_t version : {0x0102, 0x0200}) {
    simulated_pc pc;
    vbe_world w;
    w.version = version;
    vbe_bios(pc, w);
    // Detection goes first: its 4F00h call is what brings the version to the program. The service
    // answers 4F15h at any version, so zero reads means the program chose not to ask.
    rm_vesa_card_detect();
    rm_edid_read();
    EXPECT_EQ(w.edid_reads, version >= 0x0200 ? 1u : 0u);
    EXPECT_EQ(setup_block.display_edid[0], 0x13);
    EXPECT_EQ(setup_block.display_edid[127], 0x13);
  }
}

TEST(mode_numbers, menu_position_id_and_resolution_select_the_same_record) {
  const struct {
    uint16_t mode;
    uint16_t switched;  // id of the record switched to, 0: none
    int result;
  } cases[] = {
      {0x0002, 0x0f02, 0},  // the third listed record
      {0x0f02, 0x0f02, 0},
      {0x2b50, 0x0f02, 0},  // (43 << 8) + 80
      {0xffff, 0x0f00, 0},
      {0xfffe, 0x0f01, 0},
      {0x0f04, 0, 0},  // keep: no switch
      {0x0123, 0x0123, 0},  // no record: the VESA range is not it, BIOS takes 0x100-0x17f
      {0x0300, 0x0300, 0},  // VESA range
      {0x0180, 0, -1},  // nobody's
  };
  for (const auto& c : cases) {
    simulated_pc pc;
    // Static so that the lambda below can write it without a capture; it keeps its value between
    // rows and is therefore reset each time.
    static uint16_t switched;
    switched = 0;
    static const video_mode_record vga[] = {{0x0f00, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0}};
    display_adapter_record saved[display_adapter_count];
    // The adapter table is global to the program and its entries are overwritten below, so it is
    // put back after each row. The checks in between are EXPECTs, since a failing ASSERT would
    // return before the restore.
    memcpy(saved, display_adapters, sizeof saved);
    for (auto& a : display_adapters) {
      a.switch_entry = [](video_mode_record* m) {
        switched = m->id;
        return 0;
      };
      // With every other list empty, menu positions count just the three records installed below,
      // so position 2 is 0x0f02.
      a.count = 0;
    }
    display_adapters[0].mode_list = const_cast<video_mode_record*>(vga);
    display_adapters[0].count = 3;
    EXPECT_EQ(rm_mode_number_apply(c.mode), c.result) << std::hex << c.mode;
    // The result alone can't tell a switch from keeping the mode: 0x0f04 returns 0 like the others
    // but must leave this at 0.
    EXPECT_EQ(switched, c.switched) << std::hex << c.mode;
    memcpy(display_adapters, saved, sizeof saved);
  }
}

}  // namespace
