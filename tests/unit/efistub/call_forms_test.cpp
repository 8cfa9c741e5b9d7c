// The two firmware-call forms against the simulated firmware: every wrapper
// in both layouts, the word rules of the mixed form (one word per argument,
// u64 values as two words low first, UINTN out-parameters' upper halves
// cleared, at most eight words, status widened), and the simulation's own
// guards (words at or above 4 GiB, calls after the exit).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

#include "efistub/firmware_calls.h"
#include "simulated_firmware.h"

namespace {

// Seeds out-parameters. 32-bit firmware writes only the low half of a UINTN or pointer, so an
// upper half of 0xaaaaaaaa that is not cleared shows up in the comparison.
constexpr uint64_t garbage = 0xaaaaaaaaaaaaaaaaull;

// An error code keeps its low bits while its error bit moves, so 0x80000005 becomes
// 0x8000000000000005. In the row with 0xdeadbeef above, those upper bits are dropped before bit 31
// is looked at.
TEST(StatusWidening, BitThirtyOneMovesToBitSixtyThreeAndTheUpperHalfIsIgnored) {
  struct row {
    uint64_t result;
    efi_status widened;
  } rows[] = {
      {0x0, EFI_SUCCESS},
      {0x80000005, EFI_BUFFER_TOO_SMALL},
      {0x8000000e, 0x800000000000000eull},
      {0x7fffffff, 0x7fffffff},  // a warning: no error bit to move
      {0xdeadbeef80000003ull, EFI_UNSUPPORTED},
      {0xffffffff00000000ull, EFI_SUCCESS},
  };
  for (const row& r : rows) EXPECT_EQ(widen_status_32(r.result), r.widened) << std::hex << r.result;
}

// The reverse of widening: 0x8000000000000009 becomes 0x80000009. A value without the error bit,
// such as 5, passes unchanged.
TEST(StatusNarrowing, BitSixtyThreeLandsInBitThirtyOne) {
  EXPECT_EQ(narrow_status_32(EFI_OUT_OF_RESOURCES), 0x80000009u);
  EXPECT_EQ(narrow_status_32(EFI_SUCCESS), 0u);
  EXPECT_EQ(narrow_status_32(EFI_LOAD_ERROR), 0x80000001u);
  EXPECT_EQ(narrow_status_32(5), 5u);
}

// Runs each wrapper once per firmware width. The simulation records arguments as whole values,
// joining the two words of a 64-bit one, so most expectations are the same for both forms and
// mixed() marks the places where they differ.
class CallForms : public ::testing::TestWithParam<firmware_width> {
 protected:
  simulated_firmware fw{GetParam()};
  bool mixed() const { return !fw.is_64(); }
  // Runs on a stack below 4 GiB, where the mixed road's locals live.
  void low(const std::function<void()>& body) { fw.run_on_low_stack(body); }
  // Searches from the newest record back. The reference points into fw.calls, so use it before the
  // next firmware call or clear_calls(). A missing call throws, which fails the test.
  const firmware_call_record& last(const std::string& service) {
    for (auto it = fw.calls.rbegin(); it != fw.calls.rend(); ++it)
      if (it->service == service) return *it;
    throw std::runtime_error("no call of " + service);
  }
};

TEST_P(CallForms, AllocatePagesPassesTheSixtyFourBitAddressByReferenceOnBothFirmwareKinds) {
  low([&] {
    // AllocateMaxAddress reads all 64 bits of the limit; this one leaves
    // 16 MiB of the arena to choose from.
    uint64_t address = simulated_firmware::arena_base + 0xffffff;
    ASSERT_EQ(efi_allocate_pages(AllocateMaxAddress, EfiLoaderData, 3, &address), EFI_SUCCESS);
    // Three pages take 0x3000 bytes and the limit's last byte is at offset 0xffffff, so the
    // highest fitting start is 0x1000000 - 0x3000 = 0xffd000.
    EXPECT_EQ(address, simulated_firmware::arena_base + 0xffd000) << "the simulation allocates top-down";
    EXPECT_EQ(address % efi_page_size, 0u);
    const firmware_call_record& call = last("AllocatePages");
    EXPECT_EQ(call.arguments[0], AllocateMaxAddress);
    EXPECT_EQ(call.arguments[1], EfiLoaderData);
    EXPECT_EQ(call.arguments[2], 3u);
    uint64_t any = 0;
    // Set only after the first allocation has succeeded, since it makes AllocatePages fail.
    fw.allocation_failure = EFI_OUT_OF_RESOURCES;
    EXPECT_EQ(efi_allocate_pages(AllocateAnyPages, EfiLoaderData, 1, &any), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(any, 0u) << "the address is untouched on failure";
  });
}

TEST_P(CallForms, FreePagesPassesTheAddressAsTwoWordsLowFirst) {
  low([&] {
    // The limit keeps the block below 4 GiB, so its high word is zero. Were the words swapped, the
    // recorded address would come out shifted up by 32 bits.
    uint64_t address = 0xffffffff;
    ASSERT_EQ(efi_allocate_pages(AllocateMaxAddress, EfiLoaderCode, 2, &address), EFI_SUCCESS);
    fw.clear_calls();
    EXPECT_EQ(efi_free_pages(address, 2), EFI_SUCCESS);
    ASSERT_EQ(fw.count_calls("FreePages"), 1);
    EXPECT_EQ(fw.calls[0].arguments[0], address);
    // The page count follows both address words, so it arrives wrong if the address is passed as a
    // single word.
    EXPECT_EQ(fw.calls[0].arguments[1], 2u);
  });
}

TEST_P(CallForms, GetMemoryMapClearsTheUpperHalvesOfItsUintnOutParameters) {
  low([&] {
    // The buffer itself must lie below 4 GiB on the mixed road.
    void* map = nullptr;
    ASSERT_EQ(efi_allocate_pool(EfiLoaderData, 0x1000, &map), EFI_SUCCESS);
    // Only the low half of the size means anything to 32-bit firmware, so
    // its upper half must be cleared for the call to ask for the size.
    uint64_t size = mixed() ? 0xaaaaaaaa00000000ull : 0;
    // Both are results only, so their starting value must not matter.
    uint64_t key = garbage, descriptor_size = garbage;
    uint32_t version = 0;
    // With no buffer and a size of 0, the call fails but still reports the bytes needed: the
    // number of regions times the descriptor stride.
    EXPECT_EQ(efi_get_memory_map(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, fw.regions.size() * fw.descriptor_stride);
    EXPECT_EQ(key, fw.map_key);
    EXPECT_EQ(descriptor_size, fw.descriptor_stride);
    // On 32-bit firmware this is 0xaaaaaaaa00001000, of which the firmware sees 0x1000. On 64-bit
    // firmware the whole value is read, so the upper half has to be a true zero.
    uint64_t filled = 0x1000 | (mixed() ? garbage & ~0xffffffffull : 0);
    // Refilled because the first call left clean values, which would hide a second call that fails
    // to clear the upper halves.
    key = garbage;
    descriptor_size = garbage;
    EXPECT_EQ(efi_get_memory_map(&filled, map, &key, &descriptor_size, &version), EFI_SUCCESS);
    EXPECT_EQ(filled, fw.regions.size() * fw.descriptor_stride);
    EXPECT_EQ(key, fw.map_key);
    EXPECT_EQ(descriptor_size, fw.descriptor_stride);
    EXPECT_EQ(version, 1u);
    auto* first = static_cast<efi_memory_descriptor*>(map);
    EXPECT_EQ(first->physical_start, fw.regions[0].start);
    EXPECT_EQ(efi_free_pool(map), EFI_SUCCESS);
  });
}

TEST_P(CallForms, PoolAndProtocolOutPointersAreZeroExtended) {
  low([&] {
    void* buffer = reinterpret_cast<void*>(garbage);
    ASSERT_EQ(efi_allocate_pool(EfiLoaderData, 100, &buffer), EFI_SUCCESS);
    // Checked before the lookup below, because operator[] on a missing key would insert an entry.
    EXPECT_EQ(fw.pool.count(reinterpret_cast<uintptr_t>(buffer)), 1u);
    EXPECT_EQ(fw.pool[reinterpret_cast<uintptr_t>(buffer)], 100u);

    void* image = reinterpret_cast<void*>(garbage);
    EXPECT_EQ(efi_handle_protocol(fw.image_handle(), &loaded_image_protocol_guid, &image), EFI_SUCCESS);
    EXPECT_EQ(image, fw.loaded_image());

    void* rng = fw.add_rng_protocol();
    void* found = reinterpret_cast<void*>(garbage);
    EXPECT_EQ(efi_locate_protocol(&rng_protocol_guid, nullptr, &found), EFI_SUCCESS);
    EXPECT_EQ(found, rng);
    // Refilled so that a failed lookup has to produce the null itself instead of leaving an old
    // pointer behind.
    found = reinterpret_cast<void*>(garbage);
    EXPECT_EQ(efi_locate_protocol(&tcg2_protocol_guid, nullptr, &found), EFI_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(efi_free_pool(buffer), EFI_SUCCESS);
  });
}

TEST_P(CallForms, LocateHandleFillsHandlesOfTheFirmwaresWidth) {
  low([&] {
    static int interface_a, interface_b;
    // The first and third handles carry the protocol and the one between them does not, so the
    // result must skip it and keep the order a, c.
    efi_handle a = fw.add_handle({{graphics_output_protocol_guid, &interface_a}});
    fw.add_handle({{rng_protocol_guid, &interface_b}});
    efi_handle c = fw.add_handle({{graphics_output_protocol_guid, &interface_a}});
    // The first call only asks for the size, so the part the firmware reads is zero. The answer is
    // two handles, 8 bytes on 32-bit firmware and 16 on 64-bit.
    uint64_t size = mixed() ? garbage & ~0xffffffffull : 0;
    EXPECT_EQ(efi_locate_handle(ByProtocol, &graphics_output_protocol_guid, nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2u * firmware_handle_width());
    void* buffer = nullptr;
    ASSERT_EQ(efi_allocate_pool(EfiLoaderData, size, &buffer), EFI_SUCCESS);
    EXPECT_EQ(efi_locate_handle(ByProtocol, &graphics_output_protocol_guid, nullptr, &size, buffer), EFI_SUCCESS);
    // The array is packed at the firmware's handle width. Reading it as native pointers on 32-bit
    // firmware would join both handles into one value.
    EXPECT_EQ(firmware_handle_at(buffer, 0), a);
    EXPECT_EQ(firmware_handle_at(buffer, 1), c);
  });
}

TEST_P(CallForms, ConfigurationTablesAppearInTheSystemTablesArray) {
  low([&] {
    static uint8_t table[16];
    EXPECT_EQ(efi_install_configuration_table(&rng_protocol_guid, table), EFI_SUCCESS);
    ASSERT_EQ(fw.configuration_tables.size(), 1u);
    EXPECT_EQ(fw.configuration_tables[0].table, reinterpret_cast<uintptr_t>(table));
    // Installing a null table for a GUID already present removes its entry.
    EXPECT_EQ(efi_install_configuration_table(&rng_protocol_guid, nullptr), EFI_SUCCESS);
    EXPECT_TRUE(fw.configuration_tables.empty());
  });
}

TEST_P(CallForms, VariablesAndTheirUintnSize) {
  low([&] {
    static const char16_t name[] = u"SecureBoot";
    static const efi_guid vendor = make_efi_guid(0x8be4df61, 0x93ca, 0x11d2, 0xaa0d00e098032b8cull);
    const uint8_t one = 1;
    EXPECT_EQ(efi_set_variable(reinterpret_cast<const uint16_t*>(name), &vendor, 6, 1, &one), EFI_SUCCESS);
    uint8_t value[4] = {};
    // Going in, the size is the buffer's capacity, 4 bytes, under a filled upper half in mixed
    // form. Coming out, it must be exactly 1, the length of the stored value.
    uint64_t size = mixed() ? 0xaaaaaaaa00000004ull : 4;
    uint32_t attributes = 0;
    EXPECT_EQ(efi_get_variable(reinterpret_cast<const uint16_t*>(name), &vendor, &attributes, &size, value),
              EFI_SUCCESS);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(value[0], 1);
    EXPECT_EQ(attributes, 6u);
  });
}

TEST_P(CallForms, TextOutputReachesTheConsole) {
  low([&] {
    const char16_t text[] = u"hello\r\n";
    // The field's width follows the layout, so the 32-bit value is widened through uintptr_t
    // before it becomes a pointer.
    void* con_out = fw.is_64()
                        ? reinterpret_cast<void*>(system_table<uint64_t>().con_out)
                        : reinterpret_cast<void*>(static_cast<uintptr_t>(system_table<uint32_t>().con_out));
    efi_text_output_string(con_out, reinterpret_cast<const uint16_t*>(text));
    EXPECT_EQ(fw.console_text, u"hello\r\n");
  });
}

TEST_P(CallForms, RngGetRngNaturalSizeAndAlgorithm) {
  low([&] {
    void* rng = fw.add_rng_protocol();
    // The simulation repeats these bytes to fill the request, so index 7 gets element 7 mod 3 = 1,
    // which is 2.
    fw.rng_bytes = {1, 2, 3};
    uint8_t bytes[8] = {};
    EXPECT_EQ(efi_rng_get_rng(rng, nullptr, 8, bytes), EFI_SUCCESS);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[7], 2);
    ASSERT_EQ(fw.rng_calls.size(), 1u);
    // A null algorithm pointer must arrive as null, meaning the firmware's default, and not as the
    // address of some GUID.
    EXPECT_TRUE(fw.rng_calls[0].default_algorithm);
    EXPECT_EQ(fw.rng_calls[0].size, 8u);
    fw.rng_status = EFI_UNSUPPORTED;
    EXPECT_EQ(efi_rng_get_rng(rng, &rng_protocol_guid, 8, bytes), EFI_UNSUPPORTED);
    // The failing request is recorded too. The GUID serves only as a recognisable value to show
    // that the algorithm pointer was passed on.
    EXPECT_EQ(fw.rng_calls[1].algorithm, rng_protocol_guid);
  });
}

TEST_P(CallForms, MemoryAttributesPassSixtyFourBitValuesWhole) {
  low([&] {
    void* protocol = fw.add_memory_attribute_protocol();
    // Base and length have bits set in both halves, and the attributes below add bit 40, so a lost
    // or swapped word changes a recorded value. In mixed form the call takes seven words: one for
    // the protocol and two for each of the three values.
    const uint64_t base = 0x123456789000ull, length = 0x100002000ull;
    EXPECT_EQ(efi_memory_attribute_set(protocol, base, length, EFI_MEMORY_RO | (1ull << 40)), EFI_SUCCESS);
    EXPECT_EQ(efi_memory_attribute_clear(protocol, base, length, EFI_MEMORY_XP), EFI_SUCCESS);
    ASSERT_EQ(fw.attribute_calls.size(), 2u);
    EXPECT_TRUE(fw.attribute_calls[0].set);
    EXPECT_EQ(fw.attribute_calls[0].base, base);
    EXPECT_EQ(fw.attribute_calls[0].length, length);
    EXPECT_EQ(fw.attribute_calls[0].attributes, EFI_MEMORY_RO | (1ull << 40));
    EXPECT_FALSE(fw.attribute_calls[1].set);
    EXPECT_EQ(fw.attribute_calls[1].attributes, EFI_MEMORY_XP);
    fw.attribute_status = EFI_DEVICE_ERROR;
    // Starts as garbage to show that the failing call still leaves 0 here.
    uint64_t attributes = garbage;
    EXPECT_EQ(efi_memory_attribute_get(protocol, base, length, &attributes), EFI_DEVICE_ERROR);
    EXPECT_EQ(attributes, 0u) << "a UINT64 out-value is written whole by both firmware kinds";
  });
}

TEST_P(CallForms, ExitHandsTheStatusNarrowedToThirtyTwoBitFirmware) {
  low([&] {
    try {
      // The simulated Exit does not return but throws, so reaching the next line is a failure.
      efi_exit(fw.image_handle(), EFI_OUT_OF_RESOURCES, 0, nullptr);
      ADD_FAILURE() << "Exit returned";
    } catch (const firmware_exit& e) {
      EXPECT_EQ(e.status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(e.image, fw.image_handle());
    }
    // The record keeps the word as the firmware received it, while the exception above carries the
    // status at full width.
    EXPECT_EQ(last("Exit").arguments[1], mixed() ? 0x80000009u : EFI_OUT_OF_RESOURCES);
  });
}

TEST_P(CallForms, ExitBootServicesAnswersFromTheKeyOrTheScript) {
  low([&] {
    // A key that does not match the current map is refused, and boot services stay usable for
    // another try.
    EXPECT_EQ(efi_exit_boot_services(fw.image_handle(), fw.map_key + 1), EFI_INVALID_PARAMETER);
    EXPECT_FALSE(fw.boot_services_exited);
    // A scripted answer is used up by one call. The same key therefore fails once and then
    // succeeds, with no allocation in between to change it.
    fw.exit_boot_answers = {EFI_DEVICE_ERROR};
    EXPECT_EQ(efi_exit_boot_services(fw.image_handle(), fw.map_key), EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_exit_boot_services(fw.image_handle(), fw.map_key), EFI_SUCCESS);
    // Nothing may call the firmware after this point, so the successful exit comes last.
    EXPECT_TRUE(fw.boot_services_exited);
  });
}

TEST_P(CallForms, TheMapKeyChangesWithEveryAllocationAndFree) {
  low([&] {
    // The exit needs the key of the current map, so any allocation or release after reading the
    // map makes that key stale. Comparing after each step shows that both count as a change.
    uint64_t before = fw.map_key;
    void* buffer = nullptr;
    ASSERT_EQ(efi_allocate_pool(EfiLoaderData, 8, &buffer), EFI_SUCCESS);
    uint64_t allocated = fw.map_key;
    EXPECT_NE(allocated, before);
    ASSERT_EQ(efi_free_pool(buffer), EFI_SUCCESS);
    EXPECT_NE(fw.map_key, allocated);
  });
}

INSTANTIATE_TEST_SUITE_P(BothFirmwareKinds, CallForms,
                         ::testing::Values(firmware_width::w64, firmware_width::w32),
                         [](const auto& info) { return info.param == firmware_width::w64 ? "x64" : "ia32"; });

// ---- the mixed form itself ----------------------------------------------------------

TEST(MixedForm, WordsArriveInOrderAndUnusedOnesAreZero) {
  simulated_firmware fw(firmware_width::w32);
  // The probe returns this as its raw 32-bit status, which call_mixed must widen to EFI_NOT_FOUND.
  fw.probe_answer = 0x8000000e;
  efi_status status =
      call_mixed(simulated_firmware::mixed_probe_function(), 1u, word::low(0x0000000200000003ull),
                 word::high(0x0000000200000003ull), 4u);
  EXPECT_EQ(status, EFI_NOT_FOUND);
  ASSERT_EQ(fw.count_calls("Probe"), 1);
  // The 64-bit value 0x0000000200000003 splits into low word 3 and high word 2, which land between
  // the plain arguments 1 and 4. The four unused slots read as zero.
  EXPECT_EQ(fw.calls[0].arguments, (std::vector<uint64_t>{1, 3, 2, 4, 0, 0, 0, 0}));
}

TEST(MixedForm, EightWordsAreTheMost) {
  simulated_firmware fw(firmware_width::w32);
  // Eight different values fill every slot, so a dropped, repeated or reordered word would show.
  call_mixed(simulated_firmware::mixed_probe_function(), 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u);
  EXPECT_EQ(fw.calls[0].arguments, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// Carries the address into install_high_pointer, which takes no arguments.
void* high_pointer;
void install_high_pointer() { efi_install_configuration_table(&rng_protocol_guid, high_pointer); }

TEST(MixedForm, APointerAtOrAboveFourGibFailsTheTest) {
  simulated_firmware fw(firmware_width::w32);
  // This is 4 GiB plus 0x1000. Cut to 32 bits it would be 0x1000, an address that looks valid, so
  // the guard has to check the value before it is shortened.
  high_pointer = reinterpret_cast<void*>(0x100001000ull);
  EXPECT_NONFATAL_FAILURE(install_high_pointer(), "at or above 4 GiB");
}

// The status is ignored because the test is only about the failure the simulation records.
void call_after_exit() {
  void* buffer = nullptr;
  efi_allocate_pool(EfiLoaderData, 8, &buffer);
}

TEST(FirmwareGuard, AnyCallAfterASuccessfulExitFailsTheTest) {
  for (firmware_width width : {firmware_width::w64, firmware_width::w32}) {
    // A successful exit cannot be undone, so each width gets its own firmware.
    simulated_firmware fw(width);
    fw.run_on_low_stack([&] { ASSERT_EQ(efi_exit_boot_services(fw.image_handle(), fw.map_key), EFI_SUCCESS); });
    // Exactly one failure is expected here. The low stack keeps the address of the local buffer
    // below 4 GiB, so the pointer guard does not add a second one in mixed form.
    EXPECT_NONFATAL_FAILURE(simulated_firmware::current().run_on_low_stack(call_after_exit),
                            "after a successful ExitBootServices");
  }
}

}  // namespace
