// PCI option-ROM capture and the DMA quiesce against simulated PCI I/O
// devices of both layouts: the nodes and their place in the list, the size
// limits, each failing read, and which devices lose their drivers or bus
// mastering (before the exit when "efi=disable_early_pci_dma" asks).
#include "efistub/pci_devices.h"

#include <gtest/gtest.h>

#include <cstring>

#include "device_firmware.h"
#include "efistub/exit_boot.h"
#include "image/boot_data_node.h"
#include "lib/stub_options.h"
#include "simulated_machine.h"

namespace {

// Supplies the suffix that tells the two firmware widths apart in test names.
const char* layout_name(const testing::TestParamInfo<firmware_width>& info) {
  return info.param == firmware_width::w64 ? "x64" : "ia32";
}

// Base class in the high byte and subclass in the low one, as a 16-bit read at configuration
// offset 0x0a returns them.
constexpr uint16_t class_network = 0x0200, class_vga = 0x0300, class_bridge = 0x0604;

// i * 7 alone repeats after 256 bytes, since 7 * 256 is a multiple of 256. Adding i >> 8 shifts
// the pattern by one from block to block, so a copy taken 256 bytes off is noticed. The first two
// bytes are the option-ROM signature.
std::vector<uint8_t> rom_bytes(size_t size, uint8_t seed) {
  std::vector<uint8_t> rom(size);
  for (size_t i = 0; i < size; i++) rom[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  if (size >= 2) rom[0] = 0x55, rom[1] = 0xaa;
  return rom;
}

// Holds a boot parameter block in firmware memory, whose boot_data_list is the head of the list
// that capture() extends and nodes() reads back. quiesce() leaves its traces in the recorded calls
// and in dev's configuration writes instead.
class Pci : public testing::TestWithParam<firmware_width> {
 protected:
  simulated_firmware fw{GetParam()};
  device_firmware dev{fw};
  boot_parameter_block* block =
      static_cast<boot_parameter_block*>(fw.firmware_allocate(sizeof(boot_parameter_block), 4096));

  void SetUp() override {
    reset_simulated_machine();
    // The flag is a global that one of the tests sets, so it is cleared before each test.
    disable_early_pci_dma = 0;
  }
  void capture() {
    fw.run_on_low_stack([&] { capture_pci_option_roms(block); });
  }
  void quiesce() {
    fw.run_on_low_stack([] { quiesce_pci_dma(); });
  }
  // Follows the links from the block's head. The limit of 64 ends the walk if a faulty link makes
  // the list circular, so the test fails on its size instead of hanging.
  std::vector<const boot_data_node*> nodes() const {
    std::vector<const boot_data_node*> out;
    for (uint64_t next = block->header_copy.boot_data_list; next && out.size() < 64;) {
      out.push_back(reinterpret_cast<const boot_data_node*>(next));
      next = out.back()->next_node;
    }
    return out;
  }
  static const pci_rom_node& rom_of(const boot_data_node* node) {
    return *reinterpret_cast<const pci_rom_node*>(node->node_payload);
  }
  // Returns the disconnected controllers in call order. Null driver and child handles ask the
  // firmware to detach all drivers and children of the controller, so both are checked on the way.
  std::vector<efi_handle> disconnected() const {
    std::vector<efi_handle> out;
    for (const auto& c : fw.calls)
      if (c.service == "DisconnectController") {
        EXPECT_EQ(c.arguments[1], 0u) << "no driver handle";
        EXPECT_EQ(c.arguments[2], 0u) << "no child handle";
        out.push_back(reinterpret_cast<efi_handle>(c.arguments[0]));
      }
    return out;
  }
};

TEST_P(Pci, NoDevicesCaptureNothingAndQuiesceSilently) {
  capture();
  quiesce();
  EXPECT_EQ(block->header_copy.boot_data_list, 0u);
  EXPECT_EQ(fw.console_utf8(), "");
  // With no PCI handles there is nothing to hold, so not even the handle buffer is allocated.
  EXPECT_EQ(fw.count_calls("AllocatePool"), 0);
}

TEST_P(Pci, RomsBecomeNodesAfterTheExistingOnesInHandleOrder) {
  auto* existing = static_cast<boot_data_node*>(fw.firmware_allocate(sizeof(boot_data_node)));
  existing->node_type = node_device_properties;
  // The list starts with a node from elsewhere, so the captured ROMs have to be linked behind it
  // and the head must stay as it is.
  block->header_copy.boot_data_list = reinterpret_cast<uintptr_t>(existing);

  const std::vector<uint8_t> first = rom_bytes(0x9000, 1), second = rom_bytes(0x801, 2);
  simulated_pci_device& nic = dev.add_pci_device(0x8086, 0x100e, class_network, 0, first);
  // Location values that differ from one another, so that swapped fields would show; the bus stays
  // 0.
  nic.segment = 1;
  nic.device = 3;
  nic.function = 2;
  dev.add_pci_device(0x1234, 0x1111, class_vga, 0);  // no ROM
  dev.add_pci_device(0x1af4, 0x1000, class_network, 5, {}, 0x800);  // a size but no image
  dev.add_pci_device(0x10ec, 0x8139, class_network, 4, second);
  capture();

  const auto list = nodes();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], existing);
  const std::vector<uint8_t>* roms[] = {&first, &second};
  const uint16_t vendors[] = {0x8086, 0x10ec}, devices[] = {0x100e, 0x8139};
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    const boot_data_node* node = list[1 + i];
    const pci_rom_node& rom = rom_of(node);
    EXPECT_EQ(node->node_type, node_pci_option_rom);
    // The payload is a 48-byte ROM header plus the image. The allocation checked below is 64 bytes
    // more than the image, as the node's own 16-byte header comes on top.
    EXPECT_EQ(node->node_payload_bytes, roms[i]->size() + 48);
    EXPECT_EQ(rom.vendor, vendors[i]);
    EXPECT_EQ(rom.devid, devices[i]);
    EXPECT_EQ(std::vector<uint8_t>(rom.zero_04, rom.zero_04 + 4), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(rom.rom_length, roms[i]->size());
    EXPECT_EQ(std::memcmp(rom.rom_image, roms[i]->data(), roms[i]->size()), 0);
    EXPECT_EQ(fw.pool.at(reinterpret_cast<uintptr_t>(node)), roms[i]->size() + 64);
  }
  // Whole 64-bit location values, also where the firmware writes 32 bits.
  EXPECT_EQ(rom_of(list[1]).segment_number, 1u);
  EXPECT_EQ(rom_of(list[1]).bus_number, 0u);
  EXPECT_EQ(rom_of(list[1]).device_number, 3u);
  EXPECT_EQ(rom_of(list[1]).function_number, 2u);
  EXPECT_EQ(rom_of(list[2]).bus_number, 4u);
  // The last node has to end the list itself, because its memory comes from the pool with no
  // promise of being zero.
  EXPECT_EQ(list[2]->next_node, 0u);
  // The buffer of PCI handles has been freed; the existing node was not taken from the pool and
  // does not count.
  EXPECT_EQ(fw.pool.size(), 2u) << "only the nodes stay allocated";
  EXPECT_EQ(fw.console_utf8(), "");
}

// Here the link to write is the block's own head field and not the next_node of an earlier node.
TEST_P(Pci, AnEmptyListGetsTheFirstRomAsItsHead) {
  const std::vector<uint8_t> rom = rom_bytes(0x200, 9);
  dev.add_pci_device(0x8086, 0x100e, class_network, 0, rom);
  capture();
  const auto list = nodes();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(rom_of(list[0]).rom_length, 0x200u);
}

// The limit is inclusive: 0x1000000 bytes are captured and 0x1000001 are not. The larger device
// reports its size through a separate argument, so its real image can stay small.
TEST_P(Pci, RomsUpTo16MiBAreCapturedLargerOnesSkipped) {
  dev.add_pci_device(0x1111, 1, class_network, 0, std::vector<uint8_t>(0x1000000, 0x3c));
  dev.add_pci_device(0x2222, 2, class_network, 0, rom_bytes(0x1000, 4), 0x1000001);
  capture();
  const auto list = nodes();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(rom_of(list[0]).vendor, 0x1111);
  EXPECT_EQ(rom_of(list[0]).rom_length, 0x1000000u);
  // The image's last byte, which shows that the copy reaches its full length.
  EXPECT_EQ(rom_of(list[0]).rom_image[0xffffff], 0x3c);
}

// failing_offset is the configuration offset whose read fails: 0x00 holds the vendor and 0x02 the
// device number. The location row fails through location_fails instead and is expected to print
// nothing.
struct failing_row {
  const char* name;
  uint32_t failing_offset;
  bool location_fails;
  const char* console;
};

TEST_P(Pci, AFailingDeviceIsDroppedAndTheNextStillCaptured) {
  const failing_row rows[] = {
      {"vendor read", 0x00, false, "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
      {"device read", 0x02, false, "EFI stub: ERROR: Failed to read rom->devid\r\n"},
      {"location", 0xff, true, ""},
  };
  for (const failing_row& row : rows) {
    SCOPED_TRACE(row.name);
    fw.console_text.clear();
    // Drops the handles of the previous row's devices and keeps the first one. The devices and the
    // list head are reset along with them, so each row captures from a clean start.
    fw.handles.resize(1);
    dev.pci_devices.clear();
    block->header_copy.boot_data_list = 0;
    simulated_pci_device& bad = dev.add_pci_device(0xdead, 1, class_network, 0, rom_bytes(0x400, 1));
    bad.failing_reads = {row.failing_offset};
    if (row.location_fails) bad.location_status = EFI_DEVICE_ERROR;
    dev.add_pci_device(0x8086, 2, class_network, 0, rom_bytes(0x400, 2));
    const size_t pool_before = fw.pool.size();
    capture();
    EXPECT_EQ(fw.console_utf8(), row.console);
    const auto list = nodes();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(rom_of(list[0]).vendor, 0x8086);
    // The one extra block is the second device's node. A node left behind by the failing device
    // would make it two.
    EXPECT_EQ(fw.pool.size(), pool_before + 1) << "the failed node is released";
  }
}

TEST_P(Pci, AllocationFailuresAreReported) {
  dev.add_pci_device(0x8086, 2, class_network, 0, rom_bytes(0x400, 2));
  // The first allocation of both functions is the handle buffer, so each reports that failure once
  // and gives up.
  fw.pool_failure = EFI_OUT_OF_RESOURCES;
  capture();
  quiesce();
  EXPECT_EQ(fw.console_utf8(),
            "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n"
            "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n");
  EXPECT_EQ(block->header_copy.boot_data_list, 0u);

  // Room for the handle buffer but not for the node.
  fw.pool_failure.reset();
  fw.console_text.clear();
  std::vector<memory_region> kept;
  // Keeps the regions in use and leaves a single page of free memory, which is gone by the time
  // the node is asked for.
  for (const memory_region& r : fw.regions)
    if (r.type != EfiConventionalMemory) kept.push_back(r);
  kept.push_back({EfiConventionalMemory, simulated_firmware::arena_base + simulated_firmware::firmware_area_size, 1});
  fw.regions = kept;
  capture();
  EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n");
  EXPECT_EQ(block->header_copy.boot_data_list, 0u);
  // The handle buffer is freed even when the node could not be allocated.
  EXPECT_TRUE(fw.pool.empty());
}

TEST_P(Pci, QuiesceDisconnectsDevicesBehindBridgesThenStopsBridgeBusMastering) {
  // These references are used after more devices have been added, so dev must keep its devices in
  // place as their number grows.
  simulated_pci_device& vga = dev.add_pci_device(0x1234, 0x1111, class_vga, 1);
  simulated_pci_device& nic_behind = dev.add_pci_device(0x8086, 0x100e, class_network, 1);
  simulated_pci_device& nic_root = dev.add_pci_device(0x8086, 0x100e, class_network, 0);
  simulated_pci_device& root_bridge = dev.add_pci_device(0x8086, 0x2448, class_bridge, 0);
  simulated_pci_device& idle_bridge = dev.add_pci_device(0x8086, 0x2448, class_bridge, 2);
  // Offset 0x04 is the command register, whose bit 2 (value 4) enables bus mastering. 0x0003 has
  // that bit clear already, so this bridge needs no write.
  idle_bridge.set_word(0x04, 0x0003);
  simulated_pci_device& unreadable = dev.add_pci_device(0x8086, 0x2448, class_bridge, 3);
  // The class code cannot be read, so the device is passed over in both steps, and without a
  // message.
  unreadable.failing_reads = {0x0a};
  quiesce();

  // The display device is spared and devices on bus 0 are not behind a bridge, which leaves the
  // network card on bus 1 and the bridge on bus 2.
  EXPECT_EQ(disconnected(), (std::vector<efi_handle>{nic_behind.handle, idle_bridge.handle}));
  // 0x0007 becomes 0x0003: bus mastering goes off, while I/O and memory decoding stay on.
  EXPECT_EQ(dev.config_writes, (std::vector<std::pair<efi_handle, uint16_t>>{{root_bridge.handle, 0x0003}}));
  EXPECT_EQ(root_bridge.word(0x04), 0x0003);
  EXPECT_EQ(vga.word(0x04), 0x0007);
  EXPECT_EQ(nic_root.word(0x04), 0x0007) << "only bridges are written";
  // Every disconnect comes before the first write.
  size_t last_disconnect = 0, first_write = SIZE_MAX;
  for (size_t i = 0; i < fw.calls.size(); i++) {
    if (fw.calls[i].service == "DisconnectController") last_disconnect = i;
    if (fw.calls[i].service == "PciWrite" && first_write == SIZE_MAX) first_write = i;
  }
  EXPECT_LT(last_disconnect, first_write);
  EXPECT_EQ(fw.console_utf8(), "");
  EXPECT_TRUE(fw.pool.empty());
}

// Both bridges sit on bus 0 with bus mastering on. The error from the first is reported but must
// not end the loop before the second.
TEST_P(Pci, AFailedBridgeWriteIsReportedAndTheNextBridgeStillWritten) {
  simulated_pci_device& stuck = dev.add_pci_device(0x8086, 0x2448, class_bridge, 0);
  stuck.write_status = EFI_DEVICE_ERROR;
  simulated_pci_device& next = dev.add_pci_device(0x8086, 0x2448, class_bridge, 0);
  quiesce();
  EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
  EXPECT_EQ(next.word(0x04), 0x0003);
}

TEST_P(Pci, TheExitQuiescesOnlyWhenAskedAndBeforeItsLastMap) {
  for (int asked = 0; asked < 2; asked++) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    // The first round ends with boot services exited, so the simulation has to be put back before
    // the second can call them again.
    simulated_firmware::current().boot_services_exited = false;
    fw.clear_calls();
    fw.handles.resize(1);
    dev.pci_devices.clear();
    dev.config_writes.clear();
    simulated_pci_device& nic = dev.add_pci_device(0x8086, 0x100e, class_network, 1);
    dev.add_pci_device(0x8086, 0x2448, class_bridge, 0);
    disable_early_pci_dma = static_cast<uint8_t>(asked);
    efi_status status = 1;
    // Goes through the whole exit rather than quiesce(), since the flag is tested on that road.
    fw.run_on_low_stack([&] { status = exit_boot(fw.image_handle(), block); });
    ASSERT_EQ(status, EFI_SUCCESS);
    if (!asked) {
      EXPECT_TRUE(disconnected().empty());
      EXPECT_TRUE(dev.config_writes.empty());
      continue;
    }
    EXPECT_EQ(disconnected(), std::vector<efi_handle>{nic.handle});
    EXPECT_EQ(dev.config_writes.size(), 1u);
    std::vector<std::string> after_write;
    bool written = false;
    // Collects the services called after the first write; the write itself is left out, because
    // the flag is set after the check.
    for (const auto& c : fw.calls) {
      if (written) after_write.push_back(c.service);
      if (c.service == "PciWrite") written = true;
    }
    EXPECT_EQ(after_write.back(), "ExitBootServices");
    // ExitBootServices accepts only the key of the current memory map, and detaching drivers can
    // change that map. A map fetched before the quiesce could be stale, so one has to be fetched
    // after it.
    EXPECT_NE(std::find(after_write.begin(), after_write.end(), "GetMemoryMap"), after_write.end());
  }
}

INSTANTIATE_TEST_SUITE_P(BothFirmwareKinds, Pci, testing::Values(firmware_width::w64, firmware_width::w32),
                         layout_name);

}  // namespace
