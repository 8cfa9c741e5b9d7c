// Memory protection on the simulated firmware of both layouts: the pages
// the memory-attribute protocol is asked to change (addresses above 4 GiB
// split into two words on 32-bit firmware), its failures, the DXE road
// descriptor by descriptor, and the image hardening's choices.
#include "efistub/memory_protection.h"

#include <gtest/gtest.h>

#include "device_firmware.h"
#include "efistub/stub_globals.h"
#include "lib/stub_options.h"

// Found by argument lookup, so outside the unnamed namespace.
using attribute_call = simulated_firmware::attribute_call;
// Lets EXPECT_EQ compare whole lists of recorded calls, so that an extra, absent or reordered call
// fails just as a wrong address does.
bool operator==(const attribute_call& a, const attribute_call& b) {
  return a.set == b.set && a.base == b.base && a.length == b.length && a.attributes == b.attributes;
}
// gtest prints mismatches through this, with the numbers in hex: making the page at 16 MiB
// read-only shows as "set 1000000+1000 20000".
std::ostream& operator<<(std::ostream& out, const attribute_call& c) {
  return out << (c.set ? "set " : "clear ") << std::hex << c.base << "+" << c.length << " " << c.attributes;
}

namespace {

const char* layout_name(const testing::TestParamInfo<firmware_width>& info) {
  return info.param == firmware_width::w64 ? "x64" : "ia32";
}


// Two globals choose the road that protect_code_range takes, and a test sets the ones it wants
// after SetUp has cleared both. fw is declared before dev because dev is built from it.
class Protection : public testing::TestWithParam<firmware_width> {
 protected:
  simulated_firmware fw{GetParam()};
  device_firmware dev{fw};

  void SetUp() override {
    // A pointer left by an earlier test would lead into a simulated firmware that was destroyed
    // with that test.
    memory_attribute_protocol = dxe_services_table = nullptr;
    stub_message_threshold = default_message_threshold;
  }
  efi_status protect(uint64_t start, uint64_t length) {
    // Starts at a value other than EFI_SUCCESS, so a call that left no status could not pass for a
    // success.
    efi_status status = 1;
    fw.run_on_low_stack([&] { status = protect_code_range(start, length); });
    return status;
  }
  // Lists the change requests in call order, with their arguments as base, length and new
  // attributes.
  std::vector<std::vector<uint64_t>> dxe_changes() const {
    std::vector<std::vector<uint64_t>> out;
    for (const auto& c : fw.calls)
      if (c.service == "SetMemorySpaceAttributes") out.push_back(c.arguments);
    return out;
  }
};

TEST_P(Protection, TheAttributeProtocolMakesThePagesReadOnlyAndExecutable) {
  memory_attribute_protocol = fw.add_memory_attribute_protocol();
  // The start is rounded down and the end up to 4 KiB pages. 0x1000800 + 0x1000 ends at 0x1001800,
  // so the pages run from 0x1000000 to 0x1002000, which is 0x2000 bytes.
  struct {
    const char* name;
    uint64_t start, length, base, bytes;
  } rows[] = {
      {"one byte at the end of a page", 0x1000fff, 1, 0x1000000, 0x1000},
      {"a page from the middle of one", 0x1000800, 0x1000, 0x1000000, 0x2000},
      {"whole pages", 0x2000000, 0x1000000, 0x2000000, 0x1000000},
      {"above 4 GiB", 0x123456789ull, 0x10, 0x123456000ull, 0x1000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fw.attribute_calls.clear();
    EXPECT_EQ(protect(row.start, row.length), EFI_SUCCESS);
    // Order matters in this comparison: read-only is set before execution is allowed, so the pages
    // are not writable and executable at once between the two calls.
    EXPECT_EQ(fw.attribute_calls, (std::vector<attribute_call>{{true, row.base, row.bytes, EFI_MEMORY_RO},
                                                               {false, row.base, row.bytes, EFI_MEMORY_XP}}));
  }
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST_P(Protection, AnAttributeFailureIsWarnedAndReturned) {
  memory_attribute_protocol = fw.add_memory_attribute_protocol();
  fw.attribute_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(protect(0x1000000, 0x1000), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.attribute_calls.size(), 1u) << "no clear after a failed set";
  EXPECT_EQ(fw.console_utf8(), "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n");
}

TEST_P(Protection, NeitherProtocolNorDxeServicesChangesNothing) {
  // Having no means of changing attributes counts as success, and the firmware is not called at
  // all.
  EXPECT_EQ(protect(0x1000000, 0x1000000), EFI_SUCCESS);
  EXPECT_TRUE(fw.calls.empty());
}

TEST_P(Protection, TheDxeRoadUnprotectsSystemMemoryDescriptorByDescriptor) {
  dxe_services_table = dev.add_dxe_services();
  dev.gcd = {
      {0x0000000, 0x1000000, EFI_MEMORY_WB},                        // below: not reached
      {0x1000000, 0x0800000, EFI_MEMORY_WB | EFI_MEMORY_XP},        // reaches below the range's pages
      {0x1800000, 0x0400000, EFI_MEMORY_WB},                        // neither bit: left alone
      {0x1c00000, 0x0200000, EFI_MEMORY_RO, 1},                     // not system memory
      {0x1e00000, 0x1000000, EFI_MEMORY_WB | EFI_MEMORY_RO | EFI_MEMORY_XP},  // beyond the range's end
  };
  // [0x1000800, 0x1e00801): pages 0x1000000 .. 0x1e01000.
  EXPECT_EQ(protect(0x1000800, 0xe00001), EFI_SUCCESS);
  // RO and XP are removed and WB is kept. The last descriptor runs for 0x1000000 bytes but is cut
  // at the range's rounded end: 0x1e01000 - 0x1e00000 = 0x1000.
  EXPECT_EQ(dxe_changes(), (std::vector<std::vector<uint64_t>>{{0x1000000, 0x800000, EFI_MEMORY_WB},
                                                               {0x1e00000, 0x1000, EFI_MEMORY_WB}}));
  std::vector<uint64_t> looked_up;
  for (const auto& c : fw.calls)
    if (c.service == "GetMemorySpaceDescriptor") looked_up.push_back(c.arguments[0]);
  // The first lookup uses the start as given, not rounded. Each later one asks for the end of the
  // descriptor before it, including the two that were left alone.
  EXPECT_EQ(looked_up, (std::vector<uint64_t>{0x1000800, 0x1800000, 0x1c00000, 0x1e00000}));
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST_P(Protection, TheDxeRoadStopsQuietlyOrWithItsWarningAndAlwaysSucceeds) {
  dxe_services_table = dev.add_dxe_services();
  // The second lookup, at 0x1200000, finds nothing, so the descriptor at 0x1400000 stays untouched
  // although it lies inside the range.
  dev.gcd = {{0x1000000, 0x200000, EFI_MEMORY_XP}, {0x1400000, 0x200000, EFI_MEMORY_XP}};
  // A hole after the first descriptor ends the walk.
  EXPECT_EQ(protect(0x1000000, 0x600000), EFI_SUCCESS);
  EXPECT_EQ(dxe_changes().size(), 1u);
  EXPECT_EQ(fw.count_calls("GetMemorySpaceDescriptor"), 2);

  fw.clear_calls();
  dev.set_attributes_status = EFI_UNSUPPORTED;
  // These two descriptors adjoin, so no hole can end the walk before the second one; the refused
  // change has to.
  dev.gcd = {{0x1000000, 0x200000, EFI_MEMORY_XP}, {0x1200000, 0x200000, EFI_MEMORY_XP}};
  EXPECT_EQ(protect(0x1000000, 0x400000), EFI_SUCCESS);
  EXPECT_EQ(dxe_changes().size(), 1u) << "the walk ends at the failure";
  EXPECT_EQ(fw.console_utf8(),
            "EFI stub: WARNING: Unable to unprotect memory range [01000000,01200000]: 8000000000000003\r\n");

  // A descriptor that does not reach past the address it was asked for.
  fw.clear_calls();
  dev.set_attributes_status = EFI_SUCCESS;
  // With length 0 the next address would equal the current one, and a walk that went on would
  // repeat the same lookup without end.
  dev.gcd = {{0x1000000, 0, EFI_MEMORY_XP}};
  EXPECT_EQ(protect(0x1000000, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(fw.count_calls("GetMemorySpaceDescriptor"), 1);
}

TEST_P(Protection, TheMemoryAttributeProtocolWinsOverDxeServices) {
  memory_attribute_protocol = fw.add_memory_attribute_protocol();
  dxe_services_table = dev.add_dxe_services();
  // This descriptor covers the range and has XP set, so the DXE road would have had work to do; 0
  // lookups show that it was not taken.
  dev.gcd = {{0, 0x10000000, EFI_MEMORY_XP}};
  EXPECT_EQ(protect(0x1000000, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(fw.count_calls("GetMemorySpaceDescriptor"), 0);
  EXPECT_EQ(fw.attribute_calls.size(), 2u);
}

TEST(ImageHardening, CodeReadOnlyThenCodeExecutableOrDataNonExecutable) {
  simulated_firmware fw{firmware_width::w64};
  struct {
    const char* name;
    bool protocol;
    uint64_t attributes;
    efi_status status;
    std::vector<attribute_call> calls;
    const char* console;
  } rows[] = {
      {"no protocol", false, 0, EFI_SUCCESS, {}, ""},
      {"an executable image: data made non-executable", true, 0, EFI_SUCCESS,
       {{true, 0x100000, 0x3000, EFI_MEMORY_RO}, {true, 0x103000, 0x2000, EFI_MEMORY_XP}}, ""},
      {"a non-executable image: code made executable", true, EFI_MEMORY_XP, EFI_SUCCESS,
       {{true, 0x100000, 0x3000, EFI_MEMORY_RO}, {false, 0x100000, 0x3000, EFI_MEMORY_XP}}, ""},
      {"attributes not readable", true, 0, EFI_DEVICE_ERROR, {},
       "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x8000000000000007\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Whether the protocol exists is decided row by row through the firmware's list, so the entry
    // of the row before must not linger.
    fw.located_protocols.clear();
    fw.attribute_calls.clear();
    fw.console_text.clear();
    if (row.protocol) fw.add_memory_attribute_protocol();
    // The reported attributes decide the second step. If the image is already non-executable, its
    // code is opened; if not, its data is closed. When they cannot be read, no change is made, not
    // even the read-only one.
    fw.memory_attributes_answer = row.attributes;
    fw.attribute_status = row.status;
    // Image base, image size and code size: the code is 0x100000 to 0x103000, and the data the
    // remaining 0x2000 bytes up to 0x105000.
    harden_image_mappings(0x100000, 0x5000, 0x3000);
    EXPECT_EQ(fw.attribute_calls, row.calls);
    EXPECT_EQ(fw.console_utf8(), row.console);
  }
}

// The image hardening test stays outside this list and runs on 64-bit firmware alone.
INSTANTIATE_TEST_SUITE_P(BothFirmwareKinds, Protection, testing::Values(firmware_width::w64, firmware_width::w32),
                         layout_name);

}  // namespace
