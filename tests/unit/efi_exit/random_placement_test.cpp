// Random placement and the paging preparation against the simulated firmware
// of both layouts: the slot allocated for a random value, the mirrored
// preference, failures with the snapshot released, and the two pages of the
// paging-toggle copy.
#include <gtest/gtest.h>

#include <cstring>

#include "arch/paging_toggle_trampoline.h"
#include "efistub/exit_boot.h"
#include "efistub/firmware_calls.h"
#include "efistub/paging_switch.h"
#include "efistub/random_placement.h"
#include "lib/stub_options.h"
#include "simulated_firmware.h"
#include "simulated_machine.h"

namespace {

// The tests lay out a small firmware memory map, call the code under test on a low stack, and
// compare the returned status and address with the firmware's regions, its pool and its record of
// calls. Placement reads a snapshot of the map, picks a slot and allocates pages there, and the
// snapshot must be gone afterwards, whatever the result. The paging tests feed CPUID answers to
// the setup and then look at the page pointer it leaves in paging_toggle_page, which the last
// suite hands on to the switch. That global and the simulated machine outlive a test, so the
// paging fixture resets both.
constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t base = simulated_firmware::arena_base;
constexpr uint64_t pages_per_mib = MiB / efi_page_size;

const char* layout_name(const testing::TestParamInfo<firmware_width>& info) {
  return info.param == firmware_width::w64 ? "x64" : "ia32";
}

class RandomPlacement : public testing::TestWithParam<firmware_width> {
 protected:
  simulated_firmware fw{GetParam()};

  void SetUp() override {
    // 60 MiB of conventional memory, and at the top a 1 MiB region too small
    // for a slot, where the top-down pool puts the snapshot.
    fw.regions = {{EfiBootServicesData, base, simulated_firmware::firmware_area_size / efi_page_size},
                  {EfiConventionalMemory, base + 4 * MiB, 60 * pages_per_mib},
                  {EfiRuntimeServicesData, base + 64 * MiB, 64 * pages_per_mib},
                  {EfiConventionalMemory, base + simulated_firmware::arena_size - MiB, pages_per_mib}};
  }

  efi_status place(uint64_t size, uint32_t random, uint64_t* address) {
    efi_status status = 0;
    // The limit is inclusive: 32-bit firmware gets the last byte below 4 GiB.
    uint64_t highest = fw.is_64() ? ~0ull : 0xffffffffull;
    fw.run_on_low_stack([&] {
      // A local of the lambda lives on the low stack, so the pointer handed to the placement is a
      // low one, wherever the caller's variable lies.
      uint64_t placed = *address;
      status = place_at_random_slot(size, 2 * MiB, &placed, random, EfiLoaderCode, 16 * MiB, highest);
      *address = placed;
    });
    return status;
  }
  const memory_region* region_at(uint64_t address) const {
    // Only a region that starts exactly at the address matches, so a hit shows that the allocation
    // was split off as a region of its own.
    for (const memory_region& r : fw.regions)
      if (r.start == address) return &r;
    return nullptr;
  }
};

TEST_P(RandomPlacement, RandomValueEndsPickFirstAndLastSlot) {
  // 4 MiB in [base + 4 MiB, base + 64 MiB) on 2 MiB boundaries: 29 slots.
  struct row {
    uint32_t random;
    uint64_t address;
  };
  // The slot count is (60 - 4) / 2 + 1 = 29. The value 0x80000000 gives 29 / 2 rounded down, slot
  // 14, at 4 + 14 * 2 = 32 MiB above base; 0xffffffff gives slot 28, at 60 MiB.
  for (const row& r : {row{0, base + 4 * MiB}, row{0xffffffff, base + 60 * MiB}, row{0x80000000, base + 32 * MiB}}) {
    SCOPED_TRACE(r.random);
    simulated_firmware::current().clear_calls();
    uint64_t address = 0;
    // Five bytes short of 4 MiB still needs 1024 pages, the count checked below.
    ASSERT_EQ(place(4 * MiB - 5, r.random, &address), EFI_SUCCESS);
    EXPECT_EQ(address, r.address);
    const memory_region* placed = region_at(address);
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(placed->type, EfiLoaderCode);
    EXPECT_EQ(placed->pages, 4 * pages_per_mib) << "size rounded up to whole pages";
    EXPECT_EQ(fw.count_calls("AllocatePages"), 1);
    EXPECT_TRUE(fw.pool.empty()) << "the snapshot is released";
    // Giving the block back restores the room, so the next row again has 29 slots to choose from.
    fw.run_on_low_stack([&] { EXPECT_EQ(efi_free_pages(address, 4 * pages_per_mib), EFI_SUCCESS); });
  }
}

TEST_P(RandomPlacement, MoreReliableMemoryAloneIsUsedWhenItHasASlot) {
  // 5 MiB holds one aligned 4 MiB slot, as a second would end at 6 MiB. Both extreme random values
  // must therefore give the same address, although the ordinary region has 29 slots.
  fw.regions.push_back({EfiConventionalMemory, base + 256 * MiB, 5 * pages_per_mib, EFI_MEMORY_MORE_RELIABLE});
  for (uint32_t random : {0u, 0xffffffffu}) {
    uint64_t address = 0;
    ASSERT_EQ(place(4 * MiB, random, &address), EFI_SUCCESS);
    EXPECT_EQ(address, base + 256 * MiB);
    // Without this, only 1 MiB of the more reliable memory would be left for the second value.
    fw.run_on_low_stack([&] { efi_free_pages(address, 4 * pages_per_mib); });
  }
}

TEST_P(RandomPlacement, FailuresLeaveTheAddressAndReleaseTheSnapshot) {
  uint64_t address = 0x1234;
  // The largest free region has 60 MiB, so the search ends before any page allocation.
  EXPECT_EQ(place(64 * MiB, 0, &address), EFI_OUT_OF_RESOURCES) << "no slot";
  EXPECT_EQ(fw.count_calls("AllocatePages"), 0);
  EXPECT_TRUE(fw.pool.empty());

  // The chosen slot cannot be had: that status, and no other slot is tried.
  int reads = 0;
  fw.on_get_memory_map = [&] {
    // Arming the failure only at the second map read lets the snapshot get its pool memory, so the
    // error comes from AllocatePages.
    if (++reads == 2) fw.allocation_failure = EFI_NOT_FOUND;
  };
  EXPECT_EQ(place(4 * MiB, 0, &address), EFI_NOT_FOUND);
  // The count runs from the start of the test, and the first attempt added nothing to it.
  EXPECT_EQ(fw.count_calls("AllocatePages"), 1);
  EXPECT_TRUE(fw.pool.empty());
  EXPECT_EQ(address, 0x1234u);

  fw.on_get_memory_map = nullptr;
  // Armed from the outset, the failure now hits the snapshot's own allocation.
  fw.allocation_failure = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(place(4 * MiB, 0, &address), EFI_OUT_OF_RESOURCES) << "snapshot failure";
  EXPECT_EQ(address, 0x1234u);
}

INSTANTIATE_TEST_SUITE_P(firmware, RandomPlacement, testing::Values(firmware_width::w64, firmware_width::w32),
                         layout_name);

// ---- paging preparation ---------------------------------------------------------

class PagingSetup : public testing::TestWithParam<firmware_width> {
 protected:
  simulated_firmware fw{GetParam()};
  void SetUp() override {
    reset_simulated_machine();
    paging_toggle_page = nullptr;
  }
  void TearDown() override { paging_toggle_page = nullptr; }
  void offer_cpuid(uint32_t highest_leaf, bool la57) {
    machine().cpuid_table[{0, 0}] = {highest_leaf, 0x756e6547, 0x6c65746e, 0x49656e69};
    // Bit 16 of ECX in leaf 7, subleaf 0, reports LA57.
    machine().cpuid_table[{7, 0}] = {0, 0, la57 ? 1u << 16 : 0, 0};
  }
  efi_status setup() {
    efi_status status = 0;
    fw.run_on_low_stack([&] { status = efi_setup_5level_paging(); });
    return status;
  }
};

TEST_P(PagingSetup, PagesOnlyOnSixtyFourBitFirmwareWithLa57) {
  struct row {
    const char* name;
    uint32_t highest_leaf;
    bool la57;
    bool prepared_on_x64;
  };
  const row rows[] = {
      {"la57", 7, true, true},
      {"no_la57", 0xd, false, false},
      {"leaf_7_missing", 6, true, false},
  };
  // The leaf_7_missing row still has the LA57 bit in its table but reports 6 as the highest leaf,
  // so the setup has to check the leaf range before believing the bit.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fw.clear_calls();
    paging_toggle_page = nullptr;
    offer_cpuid(r.highest_leaf, r.la57);
    ASSERT_EQ(setup(), EFI_SUCCESS);
    bool prepared = r.prepared_on_x64 && fw.is_64();
    EXPECT_EQ(fw.count_calls("AllocatePages"), prepared ? 1 : 0);
    EXPECT_EQ(paging_toggle_page != nullptr, prepared);
    // Without preparation there is no allocation record to inspect, and on 32-bit firmware that is
    // the outcome of every row.
    if (!prepared) continue;
    const firmware_call_record& call = fw.calls.back();
    ASSERT_EQ(call.service, "AllocatePages");
    EXPECT_EQ(call.arguments[0], AllocateMaxAddress);
    EXPECT_EQ(call.arguments[1], EfiLoaderData);
    EXPECT_EQ(call.arguments[2], 2u);
    EXPECT_EQ(call.arguments.at(4), 0xffffffffu) << "the highest address asked for";
    auto address = reinterpret_cast<uint64_t>(paging_toggle_page);
    // Both pages must end at or below 4 GiB, not merely start there.
    EXPECT_LE(address + 0x2000, 0x100000000u);
    EXPECT_EQ(address % efi_page_size, 0u);
    EXPECT_EQ(paging_toggle_page[0x66], 0x90);
    EXPECT_EQ(paging_toggle_page[0xfff], 0x90);
    // The first 16 bytes lie well before the relocated field at 0x60, so they must equal the
    // template unchanged.
    EXPECT_EQ(std::memcmp(paging_toggle_page, paging_toggle_trampoline, 0x10), 0);
  }
}

TEST_P(PagingSetup, AllocationFailureIsReturned) {
  offer_cpuid(7, true);
  fw.allocation_failure = EFI_OUT_OF_RESOURCES;
  // 32-bit firmware never asks for the pages, so the armed failure goes unnoticed and the setup
  // succeeds.
  EXPECT_EQ(setup(), fw.is_64() ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS);
  EXPECT_EQ(paging_toggle_page, nullptr);
}

INSTANTIATE_TEST_SUITE_P(firmware, PagingSetup, testing::Values(firmware_width::w64, firmware_width::w32),
                         layout_name);

// Only 64-bit firmware gets the pages.
class PagingSwitchOption : public PagingSetup {};

TEST_P(PagingSwitchOption, SwitchFollowsTheNo5lvlOption) {
  offer_cpuid(7, true);
  ASSERT_EQ(setup(), EFI_SUCCESS);
  // Firmware in 4-level mode: only without "no5lvl" is there a switch.
  alignas(4096) static uint64_t firmware_top[512];
  // The low 12 bits of CR3 are not address bits, hence the page alignment of the table.
  machine().cr3 = reinterpret_cast<uint64_t>(firmware_top);
  machine().cr4 = 0x20;
  // The option is tried first because it must leave everything as it was, so one preparation
  // serves both calls and the single toggle counted below belongs to the second.
  no_5lvl = 1;
  switch_paging_levels();
  EXPECT_TRUE(machine().paging_toggles.empty());
  no_5lvl = 0;
  switch_paging_levels();
  ASSERT_EQ(machine().paging_toggles.size(), 1u);
  // Going from four to five levels makes the scratch page, the second of the two, the new
  // top-level table.
  EXPECT_EQ(machine().paging_toggles[0].second, reinterpret_cast<uint64_t>(paging_toggle_page) + 0x1000);
}

INSTANTIATE_TEST_SUITE_P(firmware, PagingSwitchOption, testing::Values(firmware_width::w64), layout_name);

}  // namespace
