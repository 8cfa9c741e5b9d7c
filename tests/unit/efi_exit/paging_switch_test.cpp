// The stub's paging-level switch: the template's copy in its page, and the
// switch for each firmware depth and option, run on the simulated machine
// with real tables in memory below and above 4 GiB.
#include "efistub/paging_switch.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "lib/boot_globals.h"
#include "arch/paging_toggle_trampoline.h"
#include "simulated_machine.h"

namespace {

// The PagingSwitch fixture maps two adjacent pages below 4 GiB, sets the simulated CR3, CR4 and
// RFLAGS to a firmware state, runs the preparation and then the switch, and reads the outcome from
// the machine's toggle record and from memory. The first page takes the code copy; the second is
// scratch that becomes the new top-level table when one is needed. The switch depends on the
// global paging_toggle_page, so preparation comes first, and a null pointer there means that no
// switch takes place.
constexpr uint64_t page = 0x1000;
// On x86-64 Linux, mmap without an address hint returns addresses below bit 47, so this bit can be
// ORed into a table address and masked off again without loss.
constexpr uint64_t cbit = 1ull << 47;
constexpr uint64_t interrupt_flag = 0x200;

// Pages at an address of the test's choosing: below 4 GiB (MAP_32BIT) or
// wherever the host puts them (above 4 GiB on this x86-64 host).
struct host_pages {
  uint8_t* base;
  size_t bytes;
  host_pages(size_t count, bool below_4g) : bytes(count * page) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | (below_4g ? MAP_32BIT : 0), -1, 0);
    // A failed mapping becomes a null base, which the destructor skips.
    base = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~host_pages() {
    if (base) munmap(base, bytes);
  }
  uint64_t address(size_t i = 0) const { return reinterpret_cast<uint64_t>(base) + i * page; }
  uint64_t* table(size_t i = 0) const { return reinterpret_cast<uint64_t*>(base + i * page); }
};

uint32_t u32_at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

class PagingSwitch : public testing::Test {
 protected:
  host_pages toggle{2, true};
  host_pages firmware_top{1, false};

  void SetUp() override {
    ASSERT_NE(toggle.base, nullptr);
    // This also stops a failed mapping, since a null base gives address 0.
    ASSERT_GT(firmware_top.address(), 0xffffffffu) << "the host put the table below 4 GiB";
    reset_simulated_machine();
    paging_toggle_page = nullptr;
    memory_encryption_mask = cbit;
    // The mask covers bits 0 to 51, bit 47 among them, so applying it alone would leave the C-bit
    // in a table address.
    entry_address_mask = 0x000fffffffffffffull;  // still holding the C-bit, as on the EFI road
    // The filler reveals any write to the scratch page, and any entry left uncleared when the page
    // becomes a table.
    std::memset(toggle.base + page, 0xee, page);
  }
  void TearDown() override {
    // The fixture's pages are unmapped after this, so the global must not go on pointing at them.
    memory_encryption_mask = 0;
    paging_toggle_page = nullptr;
  }
  void prepare() { prepare_paging_toggle_page(toggle.base); }
  void firmware_at(bool la57) {
    machine().cr4 = 0x20 | (la57 ? cr4_la57 : 0);
    machine().cr3 = firmware_top.address() | cbit | 0x18;  // C-bit, PWT and PCD
  }
  void expect_no_switch() {
    EXPECT_TRUE(machine().paging_toggles.empty());
    EXPECT_EQ(machine().gdt_loads, 0);
  }
};

TEST_F(PagingSwitch, PagePreparedWithRelocatedCopyAndNops) {
  prepare();
  EXPECT_EQ(paging_toggle_page, toggle.base);
  const uint8_t* copy = toggle.base;
  EXPECT_EQ(std::memcmp(copy, paging_toggle_trampoline, 0x60), 0);
  // The template's 32-bit field at 0x60 becomes an absolute address: offset 0x1d plus the page's
  // own address, which fits because the page lies below 4 GiB. The code ends at 0x60 + 4 + 2 =
  // 0x66, where the NOPs begin.
  EXPECT_EQ(u32_at(copy + 0x60), 0x1d + static_cast<uint32_t>(toggle.address()));
  EXPECT_EQ(std::memcmp(copy + 0x64, paging_toggle_trampoline + 0x64, 2), 0);
  for (uint64_t i = 0x66; i < page; i++) ASSERT_EQ(copy[i], 0x90) << "offset " << i;
  // The scratch page is not part of the preparation.
  for (uint64_t i = 0; i < page; i++) ASSERT_EQ(copy[page + i], 0xee);
}

TEST_F(PagingSwitch, FourToFiveLevelsPointsTheNewTopAtTheFirmwareTable) {
  prepare();
  firmware_at(false);
  machine().rflags = 0x202;
  // These checks run at the moment of the toggle. The count of one toggle asserted after the
  // switch makes sure that they ran at all.
  machine().on_paging_toggle = [&](uint64_t, uint64_t) {
    EXPECT_EQ(machine().rflags & interrupt_flag, 0u) << "interrupts on while paging goes off";
    EXPECT_EQ(machine().gdt_loads, 1) << "the GDT is loaded before the toggle";
  };
  switch_paging_levels_for(false);
  ASSERT_EQ(machine().paging_toggles.size(), 1u);
  EXPECT_EQ(machine().paging_toggles[0].first, toggle.address());
  EXPECT_EQ(machine().paging_toggles[0].second, toggle.address(1));
  const uint64_t* new_top = toggle.table(1);
  // 0x67 is present, writable, user, accessed and dirty. The C-bit and cache bits that CR3 carried
  // must not reach the entry.
  EXPECT_EQ(new_top[0], firmware_top.address() | 0x67);
  for (int i = 1; i < 512; i++) ASSERT_EQ(new_top[i], 0u) << "entry " << i;
  EXPECT_EQ(machine().gdt.base, reinterpret_cast<uint64_t>(level_switch_gdt));
  // A GDT limit is the size less one: three 8-byte descriptors give 3 * 8 - 1 = 0x17.
  EXPECT_EQ(machine().gdt.limit, 0x17);
  EXPECT_EQ(machine().rflags & interrupt_flag, interrupt_flag) << "the flag comes back as it was";
}

TEST_F(PagingSwitch, FiveToFourLevelsUsesTheLevel4TableInPlaceBelow4G) {
  host_pages level4(1, true);
  ASSERT_NE(level4.base, nullptr);
  firmware_top.table()[0] = level4.address() | cbit | 0x63;
  prepare();
  firmware_at(true);
  // Interrupts start off here, so the last check catches a switch that turns them on regardless of
  // their earlier state.
  machine().rflags = 0x2;
  switch_paging_levels_for(true);
  ASSERT_EQ(machine().paging_toggles.size(), 1u);
  EXPECT_EQ(machine().paging_toggles[0].second, level4.address());
  for (uint64_t i = 0; i < page; i++) ASSERT_EQ(toggle.base[page + i], 0xee) << "scratch written";
  EXPECT_EQ(machine().rflags & interrupt_flag, 0u);
}

TEST_F(PagingSwitch, FiveToFourLevelsCopiesALevel4TableAbove4G) {
  host_pages level4(1, false);
  ASSERT_GT(level4.address(), 0xffffffffu);
  // Distinct entries make the comparison below catch a misplaced or partial copy.
  for (int i = 0; i < 512; i++) level4.table()[i] = 0x1000ull * i + 0x63;
  // The C-bit in the entry is no address bit: the table is found without it.
  firmware_top.table()[0] = level4.address() | cbit | 0x63;
  prepare();
  firmware_at(true);
  switch_paging_levels_for(true);
  ASSERT_EQ(machine().paging_toggles.size(), 1u);
  EXPECT_EQ(machine().paging_toggles[0].second, toggle.address(1));
  EXPECT_EQ(std::memcmp(toggle.base + page, level4.base, page), 0);
}

TEST_F(PagingSwitch, NothingWhenTheDepthIsAlreadyRightOrNothingWasPrepared) {
  struct row {
    const char* name;
    bool la57, no_5lvl, prepared;
  };
  const row rows[] = {
      {"five_level_in_force_and_wanted", true, false, true},
      {"four_level_in_force_and_wanted", false, true, true},
      {"nothing_prepared_to_five", false, false, false},
      {"nothing_prepared_to_four", true, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    reset_simulated_machine();
    paging_toggle_page = nullptr;
    // Rows without preparation keep the null pointer, so a wrong depth alone must not start a
    // switch.
    if (r.prepared) prepare();
    firmware_at(r.la57);
    machine().rflags = 0x202;
    switch_paging_levels_for(r.no_5lvl);
    expect_no_switch();
    EXPECT_EQ(machine().rflags, 0x202u);
  }
}

TEST(LevelSwitchGdt, HoldsTheTwoCodeSegmentsTheTemplateUses) {
  EXPECT_EQ(level_switch_gdt[0], 0u);
  EXPECT_EQ(level_switch_gdt[1], 0x00cf9b000000ffffu);  // 32-bit code at 0x08
  EXPECT_EQ(level_switch_gdt[2], 0x00af9b000000ffffu);  // 64-bit code at 0x10
  EXPECT_EQ(reinterpret_cast<uint64_t>(level_switch_gdt) % 8, 0u);
}

}  // namespace
