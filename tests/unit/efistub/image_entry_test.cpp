// The 64-bit PE entry's body on both firmware kinds (the 32-bit PE road
// reaches it too): the system-table check before any firmware call, the
// loaded-image lookup, the fresh block and the command line from the load
// options, and each failure's message and status handed to Exit.
#include <gtest/gtest.h>

#include <cstring>

#include "efistub/stub_entry.h"
#include "efistub/stub_globals.h"
#include "image/boot_parameter_block.h"
#include "lib/stub_options.h"
#include "simulated_firmware.h"
#include "simulated_machine.h"

namespace {

// Carries what the entry hands to the main flow out of the call as an exception, so a test can
// compare the three values once the entry's stack has been unwound.
struct stub_entered {
  efi_handle image;
  void* system_table;
  boot_parameter_block* block;
};

}  // namespace

// Stands in for the main flow, which the entry's body ends in.
extern "C" void efi_stub_entry(efi_handle image, void* system_table, boot_parameter_block* block) {
  // Throwing keeps control from going back into the entry's body, which is not written to resume
  // after this call.
  throw stub_entered{image, system_table, block};
}

namespace {

// The test parameter is the firmware's width, so the expectations in the test bodies have to hold
// for 64-bit and 32-bit firmware, with mixed() picking the value where the two differ.
class ImageEntry : public ::testing::TestWithParam<firmware_width> {
 protected:
  void SetUp() override {
    reset_simulated_machine();
    stub_message_threshold = default_message_threshold;
    // Filling both halves with junk makes a 32-bit store visible: if the entry wrote just the low
    // half, 0xaaaaaaaa would remain on top and the comparison with fw.loaded_image() would fail.
    stub_loaded_image = reinterpret_cast<void*>(0xaaaaaaaaaaaaaaaaull);
  }
  simulated_firmware fw{GetParam()};
  bool mixed() const { return !fw.is_64(); }

  // Runs the entry's body to wherever it leaves.
  stub_entered run_to_main_flow() {
    // Value-initialised, so if the entry returns instead of throwing, the block stays null and the
    // caller's ASSERT_NE stops the test before it dereferences it.
    stub_entered entered{};
    // The try block sits inside the lambda, so the exception ends there and does not have to
    // unwind through run_on_low_stack.
    fw.run_on_low_stack([&] {
      try {
        firmware_image_entry_body(fw.image_handle(), fw.system_table());
        ADD_FAILURE() << "the entry returned";
      } catch (const stub_entered& e) {
        entered = e;
      }
    });
    return entered;
  }
  // The counterpart for failures, catching what the simulated Exit throws. A run that reaches the
  // main flow throws stub_entered instead, which is not caught here and so fails the test. If the
  // entry returns, the status stays 0, which none of the callers expects.
  efi_status run_to_exit() {
    efi_status status = 0;
    fw.run_on_low_stack([&] {
      try {
        firmware_image_entry_body(fw.image_handle(), fw.system_table());
        ADD_FAILURE() << "the entry returned";
      } catch (const firmware_exit& e) {
        status = e.status;
      }
    });
    return status;
  }
};

TEST_P(ImageEntry, TheFreshBlockHoldsOnlyTheEntrysFieldsAndTheCommandLine) {
  fw.set_load_options(u"console=ttyS0 quiet");
  stub_entered e = run_to_main_flow();
  ASSERT_NE(e.block, nullptr);
  EXPECT_EQ(e.image, fw.image_handle());
  EXPECT_EQ(e.system_table, fw.system_table());
  EXPECT_EQ(firmware_system_table_pointer, fw.system_table());
  EXPECT_EQ(stub_loaded_image, fw.loaded_image()) << "zero-extended on 32-bit firmware";

  const boot_parameter_block& block = *e.block;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(e.block) % 4096, 0u);
  EXPECT_EQ(block.header_copy.loader_id, 0x21);
  EXPECT_EQ(block.header_copy.root_mount_flags, 1);
  EXPECT_EQ(block.header_copy.video_mode_request, 0xffff);
  EXPECT_EQ(block.header_copy.initrd_highest_address, 0x7fffffffu);
  // The command line's address is split: the low 32 bits are in the copied header, the high 32
  // bits in a field of the block itself. Both halves are needed because the text may lie above 4
  // GiB on 64-bit firmware.
  uint64_t line = join_halves(block.header_copy.command_line_low, block.command_line_high);
  ASSERT_NE(line, 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(line), "console=ttyS0 quiet");

  // Every other byte is 0, though the firmware handed the page over dirty.
  boot_parameter_block expected{};
  expected.header_copy.loader_id = 0x21;
  expected.header_copy.root_mount_flags = 1;
  expected.header_copy.video_mode_request = 0xffff;
  expected.header_copy.initrd_highest_address = 0x7fffffff;
  // The text's address is not known in advance, so its two halves are taken from the block under
  // test. The string comparison above has already shown that they point to the right text.
  expected.header_copy.command_line_low = block.header_copy.command_line_low;
  expected.command_line_high = block.command_line_high;
  const uint8_t* got = reinterpret_cast<const uint8_t*>(&block);
  const uint8_t* want = reinterpret_cast<const uint8_t*>(&expected);
  for (size_t i = 0; i < sizeof block; i++) ASSERT_EQ(got[i], want[i]) << "block byte 0x" << std::hex << i;

  // One page of loader data at any address (below 4 GiB on 32-bit firmware).
  ASSERT_GE(fw.count_calls("AllocatePages"), 1);
  // Index 1 pins the order as well: one recorded firmware call, the loaded-image lookup, comes
  // before the block's allocation.
  const firmware_call_record& pages = fw.calls[1];
  ASSERT_EQ(pages.service, "AllocatePages");
  // AllocatePages takes its limit through the pointer that also returns the address, so the record
  // keeps the value passed in as entry 4, after the four real arguments.
  EXPECT_EQ(pages.arguments[0], AllocateMaxAddress);
  EXPECT_EQ(pages.arguments[1], EfiLoaderData);
  EXPECT_EQ(pages.arguments[2], 1u);
  EXPECT_EQ(pages.arguments[4], mixed() ? 0xffffffffull : ~0ull);
}

TEST_P(ImageEntry, NoLoadOptionsGiveAnEmptyCommandLine) {
  // Zero bytes of options means there is not even a terminating unit to read; the entry still has
  // to produce a valid pointer to an empty string.
  fw.set_load_options_bytes({});
  stub_entered e = run_to_main_flow();
  ASSERT_NE(e.block, nullptr);
  uint64_t line = join_halves(e.block->header_copy.command_line_low, e.block->command_line_high);
  ASSERT_NE(line, 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(line), "");
}

TEST_P(ImageEntry, ASystemTableDifferingInAnySignatureByteStopsBeforeAnyFirmwareCall) {
  auto* header = static_cast<efi_table_header*>(fw.system_table());
  const uint64_t good = header->signature;
  for (int byte = 0; byte < 8; byte++) {
    // Flips one bit in one byte, starting from the good value each round: round 0 changes the
    // lowest byte by 0x20, round 7 the highest. A check that compared just the low 32 bits would
    // let rounds 4 to 7 through.
    header->signature = good ^ (0x20ull << (8 * byte));
    fw.clear_calls();
    fw.run_on_low_stack([&] {
      if (fw.is_64()) {
        // The status comes back as a plain return value, since Exit itself would have to be
        // reached through the table that was just rejected.
        EXPECT_EQ(firmware_image_entry_body(fw.image_handle(), fw.system_table()), EFI_INVALID_PARAMETER);
      } else {
        // The mixed road has no way back to the firmware.
        EXPECT_THROW(firmware_image_entry_body(fw.image_handle(), fw.system_table()), machine_halted);
      }
    });
    EXPECT_TRUE(fw.calls.empty()) << "byte " << byte;
    EXPECT_TRUE(fw.console_text.empty());
  }
  header->signature = good;
}

TEST_P(ImageEntry, WithoutTheLoadedImageProtocolTheErrorAndItsStatusGoToExit) {
  // The image handle still exists but carries no protocols, hence EFI_UNSUPPORTED as the
  // firmware's answer.
  fw.handles[0].protocols.clear();
  EXPECT_EQ(run_to_exit(), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n");
  EXPECT_EQ(fw.count_calls("AllocatePages"), 0);
}

TEST_P(ImageEntry, ABlockAllocationFailureGoesToExitWithoutAMessage) {
  fw.allocation_failure = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(run_to_exit(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(fw.console_text.empty());
}

TEST_P(ImageEntry, ACommandLineFailureFreesTheBlockPageAndExitsOutOfResources) {
  fw.set_load_options(u"quiet");
  // The injected error differs from the expected status on purpose: a failed command line is
  // reported as out of resources whatever the pool allocation answered.
  fw.pool_failure = EFI_DEVICE_ERROR;
  EXPECT_EQ(run_to_exit(), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(fw.count_calls("FreePages"), 1);
  for (const auto& c : fw.calls)
    if (c.service == "FreePages") EXPECT_EQ(c.arguments[1], 1u);
  // The page count above shows what was passed to FreePages; this shows the effect, that no loader
  // data region is left in the memory map.
  for (const memory_region& r : fw.regions) EXPECT_NE(r.type, EfiLoaderData) << "the block page is free again";
}

INSTANTIATE_TEST_SUITE_P(BothFirmwareKinds, ImageEntry, ::testing::Values(firmware_width::w64, firmware_width::w32),
                         [](const auto& info) { return info.param == firmware_width::w64 ? "x64" : "ia32"; });

}  // namespace
