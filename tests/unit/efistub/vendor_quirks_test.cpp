// The vendor quirks on the simulated firmware of both layouts: the exact
// vendor test, the device-properties node (version, empty, growing and
// failing blobs), the model test through SMBIOS and the order of the
// apple_set_os calls on 64-bit firmware only.
#include "efistub/vendor_quirks.h"

#include <gtest/gtest.h>

#include <cstring>

#include "device_firmware.h"
#include "image/boot_data_node.h"
#include "lib/stub_options.h"

namespace {

// Runs the vendor quirks entry point against a simulated firmware, in both layouts, and judges it
// by what it leaves behind: nodes linked into the boot block's data list, pool memory still held,
// recorded service calls and console text. The fixture owns the firmware and the block; a test
// installs protocols, calls run() and inspects the outcome. Tests that loop over rows reuse one
// firmware, so they clear the state they judge before each row. The SMBIOS string lookup is tested
// on its own, without firmware.
const char* layout_name(const testing::TestParamInfo<firmware_width>& info) {
  return info.param == firmware_width::w64 ? "x64" : "ia32";
}

// System information: manufacturer (string 1) then product name (string 2).
std::vector<uint8_t> system_information(const std::string& product) {
  // The four bytes are string numbers, counted from 1: the second one picks the product. Number 4
  // has no string behind it, as only three are given.
  return smbios_structure(smbios_type_system_information, {1, 2, 3, 4}, {"Apple Inc.", product, "1.0"});
}

class Quirks : public testing::TestWithParam<firmware_width> {
 protected:
  simulated_firmware fw{GetParam()};
  device_firmware dev{fw};
  // Initialised after fw, which it allocates from, so the order of these members matters. The
  // tests rely on its boot_data_list starting at 0, and the allocation does not show up in
  // fw.pool.
  boot_parameter_block* block =
      static_cast<boot_parameter_block*>(fw.firmware_allocate(sizeof(boot_parameter_block), 4096));

  void SetUp() override {
    // The threshold is a global that outlives a test, and the console expectations depend on it.
    stub_message_threshold = default_message_threshold;
    fw.set_firmware_vendor(u"Apple");
  }
  void run() {
    fw.run_on_low_stack([&] { vendor_firmware_quirks(block); });
  }
  std::vector<const boot_data_node*> nodes() const {
    std::vector<const boot_data_node*> out;
    // Follows the addresses until a 0 link. The cap of 16 nodes ends the walk if the list ever
    // loops, so a broken list fails a test instead of hanging it.
    for (uint64_t next = block->header_copy.boot_data_list; next && out.size() < 16;) {
      out.push_back(reinterpret_cast<const boot_data_node*>(next));
      next = out.back()->next_node;
    }
    return out;
  }
  int located(const efi_guid& guid) const {
    int n = 0;
    // The first argument of LocateProtocol points to the GUID. It is read after the run, so the
    // caller's GUID must still exist then.
    for (const auto& c : fw.calls)
      if (c.service == "LocateProtocol" && *reinterpret_cast<const efi_guid*>(c.arguments[0]) == guid) n++;
    return n;
  }
};

TEST_P(Quirks, OnlyTheExactVendorTextGetsThem) {
  dev.add_device_properties(device_properties_version, {1, 2, 3});
  // A longer text, a different case, a prefix one letter short and an unrelated vendor.
  for (const char16_t* vendor : {u"Apple Inc.", u"apple", u"Appl", u"EDK II"}) {
    fw.set_firmware_vendor(vendor);
    fw.clear_calls();
    run();
    // Narrows the first four characters for the message; each vendor in the list has at least
    // four.
    EXPECT_TRUE(fw.calls.empty()) << std::string(vendor, vendor + 4);
  }
  // The same blob with the right vendor gives a node, so the silence above came from the vendor
  // text alone.
  fw.set_firmware_vendor(u"Apple");
  run();
  EXPECT_EQ(nodes().size(), 1u);
}

TEST_P(Quirks, ThePropertiesBlobBecomesANodeAtTheListsEnd) {
  auto* existing = static_cast<boot_data_node*>(fw.firmware_allocate(sizeof(boot_data_node)));
  existing->node_type = node_pci_option_rom;
  block->header_copy.boot_data_list = reinterpret_cast<uintptr_t>(existing);
  std::vector<uint8_t> blob(300);
  // The pattern repeats only after 256 bytes, so shifted or truncated copies show up: byte 20 is
  // 260 mod 256 = 4.
  for (size_t i = 0; i < blob.size(); i++) blob[i] = static_cast<uint8_t>(i * 13);
  dev.add_device_properties(device_properties_version, blob);
  run();
  const auto list = nodes();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], existing);
  EXPECT_EQ(list[1]->node_type, node_device_properties);
  EXPECT_EQ(list[1]->node_payload_bytes, 300u);
  EXPECT_EQ(list[1]->next_node, 0u);
  EXPECT_EQ(std::memcmp(list[1]->node_payload, blob.data(), blob.size()), 0);
  // One pool allocation holds the 0x10-byte node header and the payload: 316 bytes here.
  EXPECT_EQ(fw.pool.at(reinterpret_cast<uintptr_t>(list[1])), 300u + 0x10);
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST_P(Quirks, AGrowingBlobIsFetchedAgainIntoALargerNode) {
  dev.add_device_properties(device_properties_version, std::vector<uint8_t>(100, 0x11));
  dev.grow_by = 50;
  dev.grow_times = 2;
  run();
  const auto list = nodes();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->node_payload_bytes, 200u);
  std::vector<uint64_t> sizes;
  for (const auto& c : fw.calls)
    if (c.service == "AllocatePool") sizes.push_back(c.arguments[1]);
  // The blob outgrows the buffers for 100 and 150 bytes and fits the one for 200. Each size
  // includes the 0x10-byte header.
  EXPECT_EQ(sizes, (std::vector<uint64_t>{0x10 + 100, 0x10 + 150, 0x10 + 200}));
  // The two buffers that proved too small are freed; the third lives on as the node.
  EXPECT_EQ(fw.count_calls("FreePool"), 2);
  EXPECT_EQ(fw.pool.size(), 1u);
}

// A firmware that answers "too small" every time is given up on after 16
// reads, with nothing left allocated and no node.
TEST_P(Quirks, ABlobThatNeverStopsGrowingIsGivenUpOn) {
  dev.add_device_properties(device_properties_version, std::vector<uint8_t>(100, 0x11));
  dev.grow_by = 1;
  // Far more growth than the stub has attempts, so only its own limit can end the loop.
  dev.grow_times = 1 << 30;
  run();
  EXPECT_TRUE(nodes().empty());
  EXPECT_EQ(fw.count_calls("AllocatePool"), 16);
  EXPECT_EQ(fw.count_calls("FreePool"), 16);
  EXPECT_TRUE(fw.pool.empty());
  EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Device properties kept growing: not passed on\r\n");
}

struct property_row {
  const char* name;
  uint64_t version;
  size_t blob_bytes;
  std::optional<efi_status> failure;
  bool pool_fails;
  // Counts calls to AllocatePool, failed ones included: the row without memory expects 1.
  int allocations;
  const char* console;
};

TEST_P(Quirks, PropertiesThatGiveNoNode) {
  // The version is rejected before any allocation, and an empty blob ends quietly without one. A
  // failing read has already allocated, so its buffer must be freed again, and it prints nothing.
  const property_row rows[] = {
      {"another version", 0x10001, 10, {}, false, 0, "EFI stub: ERROR: Unsupported properties proto version\r\n"},
      {"an empty blob", device_properties_version, 0, {}, false, 0, ""},
      {"no memory", device_properties_version, 10, {}, true, 1,
       "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n"},
      {"a failing read", device_properties_version, 10, EFI_DEVICE_ERROR, false, 1, ""},
  };
  for (const property_row& row : rows) {
    SCOPED_TRACE(row.name);
    fw.clear_calls();
    fw.console_text.clear();
    // Without this the protocol of the previous row would still be installed beside the new one.
    fw.located_protocols.clear();
    dev.add_device_properties(row.version, std::vector<uint8_t>(row.blob_bytes, 0x22));
    dev.get_all_failure = row.failure;
    if (row.pool_fails) fw.pool_failure = EFI_OUT_OF_RESOURCES;
    run();
    // Lifts the injected failure, which would otherwise break the allocation of the next row.
    fw.pool_failure.reset();
    EXPECT_EQ(block->header_copy.boot_data_list, 0u);
    EXPECT_EQ(fw.count_calls("AllocatePool"), row.allocations);
    EXPECT_TRUE(fw.pool.empty());
    EXPECT_EQ(fw.console_utf8(), row.console);
  }
}

struct set_os_row {
  const char* name;
  std::string product;
  uint64_t version;
  efi_status status;
  // The expected calls in order; checked on 64-bit firmware only.
  std::vector<std::string> calls;
  const char* console;
};

TEST_P(Quirks, ListedModelsTellTheFirmwareTheOsOn64BitFirmwareOnly) {
  // Protocol version 0 allows no call, 1 only the version call, 2 and up both. Models must match
  // in full, so a suffix rules one out. In the last row the vendor call fails and the version call
  // is still made.
  const set_os_row rows[] = {
      {"version 2: vendor, then version", "MacBookPro15,1", 2, EFI_SUCCESS,
       {"vendor:Apple Inc.", "version:Mac OS X 10.9"}, ""},
      {"the last listed model", "MacBookPro16,4", 3, EFI_SUCCESS, {"vendor:Apple Inc.", "version:Mac OS X 10.9"}, ""},
      {"version 1: only the version", "MacBookPro11,3", 1, EFI_SUCCESS, {"version:Mac OS X 10.9"}, ""},
      {"version 0: nothing", "MacBookPro11,3", 0, EFI_SUCCESS, {}, ""},
      {"a model with a suffix", "MacBookPro15,1x", 2, EFI_SUCCESS, {}, ""},
      {"a model not listed", "MacBookAir8,1", 2, EFI_SUCCESS, {}, ""},
      {"both calls fail", "MacBookPro13,3", 2, EFI_DEVICE_ERROR, {"vendor:Apple Inc.", "version:Mac OS X 10.9"},
       "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n"
       "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n"},
  };
  dev.add_smbios();
  for (const set_os_row& row : rows) {
    SCOPED_TRACE(row.name);
    fw.clear_calls();
    fw.console_text.clear();
    // Entry 0 was added before the loop; cutting the rest removes the previous row's apple_set_os
    // protocol.
    fw.located_protocols.resize(1);  // SMBIOS only
    dev.smbios_structures.clear();
    dev.set_os_calls.clear();
    // A structure of another type comes first, so a search that ignored the type would pick up the
    // wrong one.
    dev.add_smbios_structure(smbios_structure(0, {1, 2}, {"BIOS vendor"}));
    dev.add_smbios_structure(system_information(row.product));
    dev.add_set_os(row.version);
    dev.set_os_status = row.status;
    run();
    if (fw.is_64()) {
      EXPECT_EQ(dev.set_os_calls, row.calls);
      EXPECT_EQ(fw.console_utf8(), row.console);
      for (const auto& c : fw.calls)
        if (c.service == "SmbiosGetNext") EXPECT_EQ(c.arguments[2], smbios_type_system_information);
    } else {
      // On 32-bit firmware the stub must not even look for the two protocols, whatever the row
      // says.
      EXPECT_TRUE(dev.set_os_calls.empty());
      EXPECT_EQ(located(smbios_protocol_guid), 0);
      EXPECT_EQ(located(apple_set_os_protocol_guid), 0);
    }
  }
}

TEST_P(Quirks, AnUnsupportedPropertiesVersionStillRunsTheModelTest) {
  dev.add_device_properties(0x10001, {1});
  dev.add_smbios();
  dev.add_smbios_structure(system_information("MacBookPro14,3"));
  dev.add_set_os(1);
  run();
  // Version 1 of the protocol takes the version call alone, hence one call.
  EXPECT_EQ(dev.set_os_calls.size(), fw.is_64() ? 1u : 0u);
}

TEST(SmbiosText, StringsByNumber) {
  const std::vector<uint8_t> two = smbios_structure(1, {9, 9}, {"first", "second"});
  const std::vector<uint8_t> none = smbios_structure(1, {9, 9}, {});
  // Number 0 gives the first string, just as 1 does; a number past the last string, or a record
  // without strings, gives null.
  struct {
    const std::vector<uint8_t>* record;
    uint8_t number;
    const char* text;  // null: none
  } rows[] = {{&two, 0, "first"}, {&two, 1, "first"}, {&two, 2, "second"}, {&two, 3, nullptr},
              {&two, 200, nullptr}, {&none, 1, nullptr}};
  for (const auto& row : rows) {
    const char* text = smbios_structure_text(row.record->data(), &row.number);
    if (row.text)
      EXPECT_STREQ(text, row.text) << int(row.number);
    else
      EXPECT_EQ(text, nullptr) << int(row.number);
  }
  const uint8_t one = 1;
  EXPECT_EQ(smbios_structure_text(nullptr, &one), nullptr);
}

INSTANTIATE_TEST_SUITE_P(BothFirmwareKinds, Quirks, testing::Values(firmware_width::w64, firmware_width::w32),
                         layout_name);

}  // namespace
