// The shared boot-services helpers and the firmware services on both
// firmware kinds: configuration tables by GUID, page allocation below a
// limit (with the limit below the first page's end refused), page release,
// Exit, the unpacker's error callback, the console and the load options.
#include <gtest/gtest.h>

#include <cstring>

#include "efistub/boot_services_helpers.h"
#include "efistub/firmware_calls.h"
#include "efistub/firmware_services.h"
#include "lib/stub_options.h"
#include "simulated_firmware.h"
#include "simulated_machine.h"

namespace {

// Each test body runs once per firmware width, with GetParam() choosing the layout that fw
// presents. The helpers under test reach the simulated firmware, which logs its calls in fw.calls,
// and a test compares the logged arguments with what that width should receive. Firmware calls are
// wrapped in low(), so that the addresses of locals such as an out-parameter fit in the single
// 32-bit word the mixed form gives a pointer.
class Helpers : public ::testing::TestWithParam<firmware_width> {
 protected:
  void SetUp() override {
    reset_simulated_machine();
    // The threshold is a global that ReportUnpackError lowers to 4, so it is put back before each
    // test, whatever ran earlier.
    stub_message_threshold = default_message_threshold;
  }
  simulated_firmware fw{GetParam()};
  bool mixed() const { return !fw.is_64(); }
  void low(const std::function<void()>& body) { fw.run_on_low_stack(body); }
  // Returns copies in call order, so the result stays usable after fw.clear_calls().
  std::vector<firmware_call_record> calls_of(const std::string& service) const {
    std::vector<firmware_call_record> found;
    for (const auto& c : fw.calls)
      if (c.service == service) found.push_back(c);
    return found;
  }
};

// The two GUIDs differ only in the last bit of their final eight bytes, so a comparison that stops
// early would mix them up.
constexpr efi_guid guid_a = make_efi_guid(0x11111111, 0x2222, 0x3333, 0x4444555555555555ull);
constexpr efi_guid guid_b = make_efi_guid(0x11111111, 0x2222, 0x3333, 0x4444555555555556ull);

TEST_P(Helpers, VendorTableByGuidTakesTheFirstOfTwoEntriesAndWalksTheLayoutsStride) {
  // The guid_b entry goes first so that finding guid_a means stepping over one entry, which lands
  // wrong if the stride belongs to the other layout. The second guid_a entry, 0x3000, would be
  // returned if the search kept the last match.
  fw.add_configuration_table(guid_b, 0x1000);
  fw.add_configuration_table(guid_a, 0x2000);
  fw.add_configuration_table(guid_a, 0x3000);
  EXPECT_EQ(stub_vendor_table_by_guid(guid_a), reinterpret_cast<void*>(0x2000));
  EXPECT_EQ(stub_vendor_table_by_guid(guid_b), reinterpret_cast<void*>(0x1000));
  EXPECT_EQ(stub_vendor_table_by_guid(rng_protocol_guid), nullptr);
  EXPECT_TRUE(fw.calls.empty()) << "the lookup reads memory only";
}

TEST_P(Helpers, VendorTableByGuidSeesNoEntryBeyondTheCount) {
  // The wanted GUID sits at index 1, just outside a count of one, so a search that runs one entry
  // too far finds it and fails the test.
  fw.add_configuration_table(guid_b, 0x1000);
  fw.add_configuration_table(guid_a, 0x2000);
  // The array still holds the second entry, but the count says one.
  if (fw.is_64())
    const_cast<efi_system_table<uint64_t>&>(system_table<uint64_t>()).number_of_table_entries = 1;
  else
    const_cast<efi_system_table<uint32_t>&>(system_table<uint32_t>()).number_of_table_entries = 1;
  EXPECT_EQ(stub_vendor_table_by_guid(guid_a), nullptr);
}

// The limit is inclusive, so rounding works on limit + 1. For 0x80ffff00 that is 0x80ffff01, cut
// to 0x80fff000, and the last usable byte becomes 0x80ffefff. For 0x7fffffff it is 0x80000000,
// already a page boundary, and the limit stays.
TEST_P(Helpers, AllocateBelowLimitRoundsTheLimitDownToAWholePage) {
  struct row {
    const char* name;
    uint64_t limit;
    uint64_t highest64, highest32;  // what AllocatePages is handed
  } rows[] = {
      {"all ones stays all ones (4 GiB - 1 on 32-bit firmware)", ~0ull, ~0ull, 0xffffffff},
      {"a page end stays", 0x7fffffff, 0x7fffffff, 0x7fffffff},
      {"inside a page: the end of the page before", 0x80ffff00, 0x80ffefff, 0x80ffefff},
      {"above 4 GiB: capped on 32-bit firmware", 0x1000000fff, 0x1000000fff, 0xffffffff},
      {"the first page's end", 0xfff, 0xfff, 0xfff},
  };
  low([&] {
    for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      fw.clear_calls();
      // This start value is not page-aligned, so it cannot be mistaken for an address the
      // allocator returned.
      uint64_t address = 0x1234;
      efi_status status = allocate_below_limit(0x2000, &address, r.limit);
      auto calls = calls_of("AllocatePages");
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].arguments[0], AllocateMaxAddress);
      EXPECT_EQ(calls[0].arguments[1], EfiLoaderData);
      EXPECT_EQ(calls[0].arguments[2], 2u);
      EXPECT_EQ(calls[0].arguments[4], mixed() ? r.highest32 : r.highest64);
      // Either outcome is accepted, because a limit such as 0xfff leaves room for one page and the
      // request is for two. On success the last byte, address + 0x1fff, must not pass the limit.
      if (status == EFI_SUCCESS) {
        EXPECT_EQ(address % efi_page_size, 0u);
        EXPECT_LE(address + 0x1fff, mixed() ? r.highest32 : r.highest64);
        // Giving the pages back keeps one row's allocation from taking memory that a later row
        // could use.
        free_page_range(0x2000, address);
      } else {
        EXPECT_EQ(address, 0x1234u) << "untouched on failure";
      }
    }
  });
}

TEST_P(Helpers, AllocateBelowLimitRefusesALimitBelowTheFirstPagesEndWithoutAskingTheFirmware) {
  low([&] {
    // The largest value here, 0xffe, gives 0xfff after adding one and rounds down to 0, leaving no
    // page. One more, 0xfff, gives 0x1000 and is the smallest limit that still reaches the
    // firmware.
    for (uint64_t limit : {0ull, 1ull, 0x800ull, 0xffeull}) {
      fw.clear_calls();
      uint64_t address = 0x1234;
      EXPECT_EQ(allocate_below_limit(1, &address, limit), EFI_OUT_OF_RESOURCES) << std::hex << limit;
      EXPECT_EQ(address, 0x1234u);
      EXPECT_EQ(fw.count_calls("AllocatePages"), 0) << "the rounded limit must not wrap to all ones";
    }
  });
}

TEST_P(Helpers, AllocateBelowLimitTakesWholePages) {
  // Sizes are in bytes and round up, so 0x1001 needs a second page for its last byte.
  struct row {
    uint64_t size, pages;
  } rows[] = {{1, 1}, {0x1000, 1}, {0x1001, 2}, {0x2000, 2}, {0x2001, 3}};
  low([&] {
    for (const row& r : rows) {
      fw.clear_calls();
      uint64_t address = 0;
      ASSERT_EQ(allocate_below_limit(r.size, &address, ~0ull), EFI_SUCCESS);
      EXPECT_EQ(calls_of("AllocatePages")[0].arguments[2], r.pages) << r.size;
      free_page_range(r.size, address);
    }
  });
}

TEST_P(Helpers, AllocateBelowLimitPassesTheFirmwaresFailureOn) {
  low([&] {
    // The scripted status makes the simulated AllocatePages fail, and the helper must return it
    // unchanged and leave the address alone.
    fw.allocation_failure = EFI_OUT_OF_RESOURCES;
    uint64_t address = 7;
    EXPECT_EQ(allocate_below_limit(0x1000, &address, ~0ull), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(address, 7u);
    EXPECT_TRUE(fw.console_text.empty()) << "callers report";
  });
}

TEST_P(Helpers, FreePageRangeFreesThePagesAnAllocationOfThatSizeOccupies) {
  low([&] {
    // free_page_range takes the byte size given to the allocation and must round it the same way.
    // Rounding 0x1001 down would release one page of two and leak the other.
    struct row {
      uint64_t size, pages;
    } rows[] = {{0x1001, 2}, {0x1000, 1}, {1, 1}, {0x3000, 3}};
    for (const row& r : rows) {
      uint64_t address = 0;
      ASSERT_EQ(allocate_below_limit(r.size, &address, ~0ull), EFI_SUCCESS);
      // Drops the FreePages record of the row before, so that exactly one is expected below.
      fw.clear_calls();
      free_page_range(r.size, address);
      auto calls = calls_of("FreePages");
      ASSERT_EQ(calls.size(), 1u) << r.size;
      EXPECT_EQ(calls[0].arguments[0], address);
      EXPECT_EQ(calls[0].arguments[1], r.pages);
    }
    fw.clear_calls();
    // The address is not null, so only the zero size can be what stops the call.
    free_page_range(0, simulated_firmware::arena_base + simulated_firmware::firmware_area_size);
    EXPECT_TRUE(fw.calls.empty()) << "a size of 0 frees nothing";
  });
}

TEST_P(Helpers, ExitToFirmwareHandsTheStatusOnNarrowedForThirtyTwoBitFirmware) {
  low([&] {
    // The simulated Exit leaves by throwing firmware_exit. The exception carries the full-width
    // status on both kinds, while the call record shows the narrowed word 0x80000009 on 32-bit
    // firmware.
    try {
      exit_to_firmware(fw.image_handle(), EFI_OUT_OF_RESOURCES);
    } catch (const firmware_exit& e) {
      EXPECT_EQ(e.status, EFI_OUT_OF_RESOURCES);
    }
    auto calls = calls_of("Exit");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments[1], mixed() ? 0x80000009u : EFI_OUT_OF_RESOURCES);
    // The last two arguments are the exit data's size and pointer, and none is passed.
    EXPECT_EQ(calls[0].arguments[2], 0u);
    EXPECT_EQ(calls[0].arguments[3], 0u);
  });
}

TEST_P(Helpers, ExitToFirmwareHaltsWhenExitReturns) {
  low([&] {
    // With this set the simulated Exit comes back to its caller, which must then halt instead of
    // running on. The halt shows up here as a machine_halted exception.
    fw.exit_returns = true;
    EXPECT_THROW(exit_to_firmware(fw.image_handle(), EFI_LOAD_ERROR), machine_halted);
  });
}

TEST_P(Helpers, ReportUnpackErrorIsAWarningShownUnlessQuiet) {
  low([&] {
    report_unpack_error("Unknown frame descriptor");
    EXPECT_EQ(fw.console_utf8(), "EFI stub: WARNING: Decompression failed: Unknown frame descriptor\r\n");
    // Emptied so that the second check sees only what the call at the lower threshold prints.
    fw.console_text.clear();
    stub_message_threshold = 4;
    report_unpack_error("Unknown frame descriptor");
    EXPECT_EQ(fw.console_utf8(), "");
  });
}

TEST_P(Helpers, ConsoleWriteWideReachesConOutOfEitherLayout) {
  low([&] {
    // The accented letters lie outside ASCII, so narrowing the text to bytes on the way would
    // change them.
    static const char16_t text[] = u"\u00e9t\u00e9\r\n";
    console_write_wide(reinterpret_cast<const uint16_t*>(text));
    EXPECT_EQ(fw.console_text, u"\u00e9t\u00e9\r\n");
  });
}

TEST_P(Helpers, LoadOptionsAreReadInTheFirmwaresLayout) {
  fw.set_load_options(u"root=/dev/sda1 quiet");
  const uint16_t* options = nullptr;
  uint32_t bytes = 0;
  loaded_image_load_options(fw.loaded_image(), &options, &bytes);
  // The size is in bytes: 20 UTF-16 units of two bytes each, with no terminator counted. The
  // string below is therefore built with an explicit length.
  EXPECT_EQ(bytes, 40u);
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(options), 20), u"root=/dev/sda1 quiet");
  // Both outputs still hold the first result here, so the second read must overwrite them with
  // null and 0.
  fw.set_load_options_bytes({});
  loaded_image_load_options(fw.loaded_image(), &options, &bytes);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(options, nullptr);
}

TEST_P(Helpers, PoolServicesForTheTextCode) {
  low([&] {
    void* buffer = nullptr;
    ASSERT_EQ(stub_allocate_pool(EfiLoaderData, 2048, &buffer), EFI_SUCCESS);
    // fw.pool is keyed by address, so one entry means the returned pointer is a live allocation.
    EXPECT_EQ(fw.pool.count(reinterpret_cast<uintptr_t>(buffer)), 1u);
    stub_free_pool(buffer);
    EXPECT_TRUE(fw.pool.empty());
  });
}

TEST_P(Helpers, MeasureBootEventIsSilentlyUnsupportedWithoutAMeasurementProtocol) {
  low([&] {
    static const uint8_t data[4] = {1, 2, 3, 4};
    // No protocol was added to fw, so both lookups fail and the returned status is the only sign
    // the caller gets.
    EXPECT_EQ(measure_boot_event(reinterpret_cast<uintptr_t>(data), sizeof data, 1), EFI_UNSUPPORTED);
    EXPECT_TRUE(fw.console_text.empty());
    EXPECT_EQ(fw.count_calls("LocateProtocol"), 2) << "TCG2, then the confidential-computing protocol";
  });
}

INSTANTIATE_TEST_SUITE_P(BothFirmwareKinds, Helpers, ::testing::Values(firmware_width::w64, firmware_width::w32),
                         [](const auto& info) { return info.param == firmware_width::w64 ? "x64" : "ia32"; });

}  // namespace
