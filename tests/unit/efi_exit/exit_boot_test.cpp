// Leaving boot services against the simulated firmware of both layouts: the
// snapshot, the record of the map that was handed over, the retry on a stale
// key with nothing but GetMemoryMap before it, the halt once an exit has
// failed, the overflow node sized before the exit, and the converted map.
#include "efistub/exit_boot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>

#include "efistub/firmware_calls.h"
#include "image/boot_data_node.h"
#include "lib/diagnostics.h"
#include "lib/stub_options.h"
#include "simulated_firmware.h"
#include "scripted_services.h"
#include "simulated_machine.h"

// The EFI roads install no port hooks; the platform acceptance behind the
// bitmap links the code that reads them.
port_io_hook_table port_io_hooks;

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t conventional_base = simulated_firmware::arena_base + 0x8000000;
constexpr uint64_t arena_end = simulated_firmware::arena_base + simulated_firmware::arena_size;

// Firmware map: count separate regions (alternating kinds, gaps between)
// high in the arena, then the conventional memory the stub allocates from.
std::vector<memory_region> separate_regions(uint32_t count) {
  std::vector<memory_region> regions{
      {EfiBootServicesData, simulated_firmware::arena_base, simulated_firmware::firmware_area_size / efi_page_size},
      {EfiConventionalMemory, simulated_firmware::arena_base + 0x400000, (0x8000000 - 0x400000) / efi_page_size}};
  for (uint32_t i = 0; i < count; i++)
    regions.push_back({i % 2 ? EfiACPIReclaimMemory : EfiRuntimeServicesData,
                       conventional_base + uint64_t{i} * 2 * 0x1000, 1});
  return regions;
}

// The kinds of the types these tests' maps hold.
uint32_t kind_of(uint32_t type) {
  switch (type) {
    case EfiACPIReclaimMemory: return map_kind_acpi_reclaimable;
    case EfiACPIMemoryNVS: return map_kind_acpi_nvs;
    case EfiRuntimeServicesCode: case EfiRuntimeServicesData: case EfiMemoryMappedIO: return map_kind_reserved;
    case EfiLoaderCode: case EfiLoaderData: case EfiBootServicesCode: case EfiBootServicesData:
    case EfiConventionalMemory: return map_kind_ram;
  }
  ADD_FAILURE() << "no kind known for type " << type;
  return 0;
}

class ExitBoot : public testing::TestWithParam<firmware_width> {
 protected:
  simulated_firmware fw{GetParam()};
  std::unique_ptr<boot_parameter_block> block{new boot_parameter_block{}};

  void SetUp() override {
    reset_simulated_machine();
    disable_early_pci_dma = 0;
  }

  efi_status run_exit_boot() {
    efi_status status = 0;
    fw.run_on_low_stack([&] { status = exit_boot(fw.image_handle(), block.get()); });
    return status;
  }
  // exit_boot that must stop the processor.
  void expect_halt() {
    EXPECT_THROW(fw.run_on_low_stack([&] { exit_boot(fw.image_handle(), block.get()); }), machine_halted);
  }

  std::vector<std::string> services_after(const std::string& service, int occurrence = 1) {
    std::vector<std::string> out;
    int seen = 0;
    for (const auto& c : fw.calls) {
      if (seen >= occurrence) out.push_back(c.service);
      if (c.service == service) seen++;
    }
    return out;
  }

  const memory_map_buffer* exit_map() const {
    for (const auto& t : fw.configuration_tables)
      if (t.guid == exit_map_table_guid) return reinterpret_cast<const memory_map_buffer*>(t.table);
    return nullptr;
  }

  std::vector<memory_map_entry> converted() const {
    std::vector<memory_map_entry> out(block->memory_map_table, block->memory_map_table + block->memory_map_count);
    for (uint64_t n = block->header_copy.boot_data_list; n; n = reinterpret_cast<boot_data_node*>(n)->next_node) {
      auto* node = reinterpret_cast<boot_data_node*>(n);
      if (node->node_type != node_memory_map_overflow) continue;
      auto* e = reinterpret_cast<memory_map_entry*>(node->node_payload);
      out.insert(out.end(), e, e + node->node_payload_bytes / sizeof(memory_map_entry));
    }
    return out;
  }

  // What the kernel proper checks: the record names the installed exit map,
  // and the entries cover exactly its typed ranges with no two neighbours
  // that could have merged.
  void expect_handed_over_map() {
    const memory_map_buffer* map = exit_map();
    ASSERT_NE(map, nullptr) << "the exit map is not installed";
    const efi_loader_record& r = block->efi_loader;
    EXPECT_EQ(r.loader_tag, fw.is_64() ? efi_loader_tag_64 : efi_loader_tag_32);
    EXPECT_EQ(join_halves(r.system_table_low, r.system_table_high), reinterpret_cast<uint64_t>(fw.system_table()));
    EXPECT_EQ(join_halves(r.memory_map_low, r.memory_map_high), reinterpret_cast<uint64_t>(map->descriptors));
    EXPECT_EQ(r.map_descriptor_size, fw.descriptor_stride);
    EXPECT_EQ(r.map_descriptor_version, fw.descriptor_version);
    EXPECT_EQ(r.memory_map_bytes, map->map_bytes);
    EXPECT_EQ(r.memory_map_bytes, fw.regions.size() * fw.descriptor_stride) << "not the final map";
    EXPECT_EQ(block->e801_memory_kib, 0x8000u);

    std::vector<memory_map_entry> entries = converted();
    uint64_t descriptor_bytes = 0, entry_bytes = 0;
    for (const memory_region& region : fw.regions) descriptor_bytes += region.pages * efi_page_size;
    for (size_t i = 0; i < entries.size(); i++) {
      entry_bytes += entries[i].range_length;
      if (i)
        EXPECT_FALSE(entries[i - 1].range_kind == entries[i].range_kind &&
                     entries[i - 1].range_start + entries[i - 1].range_length == entries[i].range_start)
            << "entries " << i - 1 << " and " << i << " should have merged";
    }
    EXPECT_EQ(entry_bytes, descriptor_bytes);
    for (const memory_region& region : fw.regions) {
      auto covering = std::find_if(entries.begin(), entries.end(), [&](const memory_map_entry& e) {
        uint64_t end = region.start + region.pages * efi_page_size;
        return e.range_start <= region.start && end <= e.range_start + e.range_length;
      });
      ASSERT_NE(covering, entries.end()) << std::hex << "region at 0x" << region.start;
      EXPECT_EQ(covering->range_kind, kind_of(region.type)) << "type " << region.type;
    }
  }
};

TEST_P(ExitBoot, LeavesWithTheFinalMapRecordedInstalledAndConverted) {
  ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited);
  EXPECT_EQ(fw.count_calls("ExitBootServices"), 1);
  expect_handed_over_map();
  if (!fw.is_64()) {
    EXPECT_EQ(block->efi_loader.system_table_high, 0u);
    EXPECT_EQ(block->efi_loader.memory_map_high, 0u);
  }
  // Only the installed map is left of the pool: the sizing snapshot is gone.
  ASSERT_EQ(fw.pool.size(), 1u);
  EXPECT_EQ(fw.pool.begin()->first, reinterpret_cast<uint64_t>(exit_map()));
  auto table = std::find_if(fw.regions.begin(), fw.regions.end(), [&](const memory_region& r) {
    return r.start == reinterpret_cast<uint64_t>(exit_map());
  });
  ASSERT_NE(table, fw.regions.end());
  EXPECT_EQ(table->type, EfiACPIReclaimMemory);
  EXPECT_EQ(block->header_copy.boot_data_list, 0u);
}

TEST_P(ExitBoot, StaleKeyOnceRereadsTheMapIntoTheSameBufferAndRetries) {
  fw.exit_boot_answers = {EFI_INVALID_PARAMETER};
  // The map grows between the first exit and the retry (the fifth read,
  // after two for each snapshot): the record must describe the retry's map.
  int reads = 0;
  fw.on_get_memory_map = [&] {
    if (++reads == 5) fw.regions.push_back({EfiRuntimeServicesCode, arena_end - 0x1000000, 4});
  };
  ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
  EXPECT_EQ(fw.count_calls("ExitBootServices"), 2);
  std::vector<std::string> between = services_after("ExitBootServices");
  EXPECT_EQ(between, (std::vector<std::string>{"GetMemoryMap", "ExitBootServices"}));
  expect_handed_over_map();
}

TEST_P(ExitBoot, HaltsOnceAnExitFailedForGood) {
  struct row {
    const char* name;
    std::deque<efi_status> answers;
    int exits;
  };
  const row rows[] = {
      {"stale_key_twice", {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER}, 2},
      {"other_error_first", {EFI_DEVICE_ERROR}, 1},
      {"stale_then_other_error", {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fw.clear_calls();
    fw.exit_boot_answers = r.answers;
    expect_halt();
    EXPECT_EQ(fw.count_calls("ExitBootServices"), r.exits);
    // Nothing but the map read before the retry, nothing at all after the last exit.
    std::vector<std::string> after = services_after("ExitBootServices");
    if (r.exits == 2) EXPECT_EQ(after, (std::vector<std::string>{"GetMemoryMap", "ExitBootServices"}));
    else EXPECT_TRUE(after.empty());
    EXPECT_TRUE(fw.console_text.empty());
  }
}

TEST_P(ExitBoot, KeyFromTheSnapshotThatIsHandedOver) {
  // Every allocation changes the key: a key from the sizing map, or one read
  // before the exit map was allocated and installed, would be stale.
  uint64_t key_at_start = fw.map_key;
  ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
  EXPECT_NE(fw.map_key, key_at_start);
  EXPECT_EQ(fw.count_calls("ExitBootServices"), 1);
}

TEST_P(ExitBoot, TwoHundredDescriptorsGetANodeLinkedAtTheListEnd) {
  // 199 regions; the snapshot's own allocation splits one: 200 descriptors.
  fw.regions = separate_regions(197);
  boot_data_node* earlier = static_cast<boot_data_node*>(fw.firmware_allocate(sizeof(boot_data_node)));
  earlier->node_type = node_pci_option_rom;
  block->header_copy.boot_data_list = reinterpret_cast<uint64_t>(earlier);
  ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
  auto* node = reinterpret_cast<boot_data_node*>(earlier->next_node);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(fw.pool.at(reinterpret_cast<uint64_t>(node)), 0x10u + 104 * 20) << "sized from the 200-descriptor snapshot";
  EXPECT_EQ(node->node_type, node_memory_map_overflow);
  EXPECT_EQ(node->next_node, 0u);
  EXPECT_EQ(block->memory_map_count, 128);
  EXPECT_EQ(node->node_payload_bytes, (converted().size() - 128) * 20);
  expect_handed_over_map();
}

TEST_P(ExitBoot, NinetyDescriptorsThenAMapOfMoreThan128EntriesHalts) {
  fw.regions = separate_regions(88);
  // After the sizing snapshot the map grows past what the table holds.
  int reads = 0;
  fw.on_get_memory_map = [&] {
    if (++reads == 3)
      for (uint32_t i = 0; i < 50; i++)
        fw.regions.push_back({i % 2 ? EfiACPIMemoryNVS : EfiMemoryMappedIO,
                              arena_end - 0x2000000 + i * 0x2000, 1});
  };
  expect_halt();
  EXPECT_TRUE(fw.boot_services_exited);
  EXPECT_EQ(fw.count_calls("AllocatePool"), 2) << "a node was allocated for a 90-descriptor map";
}

TEST_P(ExitBoot, NodeAllocationFailureFreesTheSnapshot) {
  fw.regions = separate_regions(120);
  int reads = 0;
  fw.on_get_memory_map = [&] {
    if (++reads == 2) fw.allocation_failure = EFI_OUT_OF_RESOURCES;
  };
  EXPECT_EQ(run_exit_boot(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(fw.pool.empty());
  EXPECT_EQ(fw.count_calls("ExitBootServices"), 0);
}

TEST_P(ExitBoot, SnapshotAllocationFailureIsReturned) {
  fw.allocation_failure = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(run_exit_boot(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.count_calls("ExitBootServices"), 0);
}

TEST_P(ExitBoot, SnapshotForTheKernelIsInstalledBeforeItIsFilled) {
  memory_map_buffer* map = nullptr;
  efi_status status = 0;
  uint64_t sizing_bytes = fw.regions.size() * fw.descriptor_stride;
  fw.run_on_low_stack([&] { status = firmware_map_snapshot(&map, true); });
  ASSERT_EQ(status, EFI_SUCCESS);
  std::vector<std::string> order;
  for (const auto& c : fw.calls) order.push_back(c.service);
  EXPECT_EQ(order, (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "InstallConfigurationTable",
                                              "GetMemoryMap"}));
  EXPECT_EQ(fw.calls[1].arguments[0], EfiACPIReclaimMemory);
  EXPECT_EQ(fw.calls[1].arguments[1], 0x28 + map->buffer_bytes);
  // Room for 32 more descriptors than the sizing call reported.
  EXPECT_EQ(map->buffer_bytes, sizing_bytes + 32 * fw.descriptor_stride);
  EXPECT_EQ(map->map_bytes, fw.regions.size() * fw.descriptor_stride);
  EXPECT_EQ(map->map_key, fw.map_key);
  EXPECT_EQ(exit_map(), map);
  const auto* first = reinterpret_cast<const efi_memory_descriptor*>(map->descriptors);
  EXPECT_EQ(first->physical_start, fw.regions[0].start);

  fw.clear_calls();
  fw.run_on_low_stack([&] { status = firmware_map_snapshot(&map, false); });
  ASSERT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(fw.calls[1].arguments[0], EfiLoaderData);
  EXPECT_EQ(fw.count_calls("InstallConfigurationTable"), 0);
}

TEST_P(ExitBoot, PciDmaQuiescedOnlyWhenAsked) {
  // The quiesce step is a stand-in for firmware without PCI I/O handles: it
  // makes no call, so asking for it leaves the exit as it is.
  disable_early_pci_dma = 1;
  ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
  expect_handed_over_map();
}

INSTANTIATE_TEST_SUITE_P(firmware, ExitBoot, testing::Values(firmware_width::w64, firmware_width::w32),
                         [](const auto& info) { return info.param == firmware_width::w64 ? "x64" : "ia32"; });

// ---- scripted services (64-bit firmware)

service_script get_memory_map_script{"GetMemoryMap"}, install_table_script{"InstallConfigurationTable"};

TEST(FirmwareMapSnapshot, FailuresUndoWhatWasDone) {
  struct row {
    const char* name;
    std::deque<efi_status> get_memory_map, install_table;
    efi_status status;
    std::vector<std::string> calls;
  };
  const row rows[] = {
      {"sizing_call_succeeds", {EFI_SUCCESS}, {}, EFI_LOAD_ERROR, {"GetMemoryMap"}},
      {"sizing_call_other_error", {EFI_INVALID_PARAMETER}, {}, EFI_LOAD_ERROR, {"GetMemoryMap"}},
      {"install_fails", {}, {EFI_OUT_OF_RESOURCES}, EFI_OUT_OF_RESOURCES,
       {"GetMemoryMap", "AllocatePool", "InstallConfigurationTable", "FreePool"}},
      {"fill_fails", {forward, EFI_DEVICE_ERROR}, {}, EFI_DEVICE_ERROR,
       {"GetMemoryMap", "AllocatePool", "InstallConfigurationTable", "GetMemoryMap", "InstallConfigurationTable",
        "FreePool"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    simulated_firmware fw(firmware_width::w64);
    const auto& bs = boot_services<uint64_t>();
    script_slot<get_memory_map_script, uint64_t*, void*, uint64_t*, uint64_t*, uint32_t*>(bs.get_memory_map,
                                                                                        r.get_memory_map);
    script_slot<install_table_script, const efi_guid*, void*>(bs.install_configuration_table, r.install_table);

    memory_map_buffer* map = nullptr;
    EXPECT_EQ(firmware_map_snapshot(&map, true), r.status);
    EXPECT_EQ(map, nullptr);
    std::vector<std::string> calls;
    for (const auto& c : fw.calls) calls.push_back(c.service);
    EXPECT_EQ(calls, r.calls);
    EXPECT_TRUE(fw.pool.empty());
    EXPECT_TRUE(std::none_of(fw.configuration_tables.begin(), fw.configuration_tables.end(),
                             [](const auto& t) { return t.guid == exit_map_table_guid; }));
  }
}

}  // namespace
