// efi_stub_entry end to end on the simulated firmware of both layouts, from
// the PE entry's body or as a handover road with a loader's block, with the
// rest of the stub linked in: placement, the hand-off state in the block,
// and the failure rows, each with its "EFI stub: " lines and the status
// handed to Exit. The unpacker and the jump into the kernel proper are the
// test's own; the guard of the simulated firmware fails any call after the
// exit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "efistub/stub_entry.h"
#include "efistub/stub_globals.h"
#include "image/boot_parameter_block.h"
#include "lib/boot_globals.h"
#include "lib/diagnostics.h"
#include "lib/stub_options.h"
#include "lib/unpack/payload_unpack.h"
#include "device_firmware.h"
#include "simulated_firmware.h"
#include "simulated_machine.h"

// No port hooks on the EFI roads: the entropy's timer reads go to the
// simulated machine's ports.
port_io_hook_table port_io_hooks;

extern "C" {
// The image's payload facts: those of the build's own test kernel.
extern const uint32_t kernel_unpacked_size = 0x63fdfc;
// Smaller than the unpacked size, so in these tests the unpacked size decides how much memory is
// reserved, while the footprint still bounds the virtual address.
extern const uint64_t kernel_footprint_size = 0x43a000;
extern const uint64_t kernel_code_span = 0x5000;
}

namespace {

// The larger value is 0x63fdfc, which lies between 0x600000 and 0x800000 and so rounds up to
// 0x800000. It must be changed together with the two sizes above.
constexpr uint64_t reservation = 0x800000;  // max(unpacked, footprint) in 2 MiB
// The test's unpacker returns this as the entry's distance from the output address, so the kernel
// must be entered at the output address plus 0x100.
constexpr uint64_t entry_offset = 0x100;

// Thrown by the test's enter_kernel_proper and caught in StubFlow::run. The exception stands in
// for a jump that does not come back, and carries the jump's two arguments to the checks.
struct kernel_entered {
  uint64_t entry;
  boot_parameter_block* block;
};

struct unpack_call {
  uint64_t output, virt;
};
// Filled by the unpacker, one element per call. An empty list after a run shows that the stub gave
// up before unpacking.
std::vector<unpack_call> unpack_calls;
const char* unpack_error = nullptr;  // reported, then ~0 returned

// The parsed options are globals of the stub and outlive a run. Without this reset a "nokaslr" or
// "quiet" from one test would still hold in the next.
void reset_options() {
  no_kaslr = no_initrd = no_5lvl = no_chunk = no_vamap = no_soft_reserve = disable_early_pci_dma = 0;
  mem_encrypt_choice = 0;
  stub_message_threshold = default_message_threshold;
}

}  // namespace

extern "C" uint64_t unpack_kernel_payload(uint64_t output, uint64_t virt, error_callback callback) {
  // Recorded before the failure is considered, so a refused unpack counts as a call too.
  unpack_calls.push_back({output, virt});
  if (unpack_error) {
    // The text goes out through the callback first, and ~0 then tells the caller that there is no
    // entry offset.
    callback(unpack_error);
    return ~0ull;
  }
  return entry_offset;
}

extern "C" void enter_kernel_proper(uint64_t entry, boot_parameter_block* block) {
  throw kernel_entered{entry, block};
}

namespace {

// The parameter is the firmware's width, so each TEST_P body runs once against 64-bit tables and
// once against 32-bit ones.
class StubFlow : public ::testing::TestWithParam<firmware_width> {
 protected:
  // Everything the stub keeps in globals is put back here, because fw is new for each test but
  // those globals are not. Tests that need another starting value set it after this has run.
  void SetUp() override {
    reset_simulated_machine();
    reset_options();
    unpack_calls.clear();
    unpack_error = nullptr;
    stub_loaded_image = nullptr;
    dxe_services_table = memory_attribute_protocol = nullptr;
    kaslr_blocking_option = nullptr;
    fw.add_rng_protocol();
    // Fixed bytes, so the firmware's share of the seed is the same in each run and the tests can
    // expect a slot other than the first.
    fw.rng_bytes = {0x13, 0x57, 0x9b, 0xdf, 0x24, 0x68, 0xac, 0xe0};
  }
  simulated_firmware fw{GetParam()};
  bool mixed() const { return !fw.is_64(); }

  // The outcome of one run: the kernel entered, an Exit, or a halt.
  struct outcome {
    // One run sets one of these three. If all are unset the stub returned, and run has already
    // recorded a failure for that.
    std::optional<kernel_entered> kernel;
    std::optional<efi_status> exit_status;
    bool halted = false;
  };
  outcome run(const std::function<void()>& entry) {
    outcome o;
    // The catches sit inside the lambda, on the low stack itself, so that no expected exception
    // has to unwind through run_on_low_stack.
    fw.run_on_low_stack([&] {
      try {
        entry();
        ADD_FAILURE() << "the stub returned";
      } catch (const kernel_entered& k) {
        o.kernel = k;
      } catch (const firmware_exit& e) {
        o.exit_status = e.status;
      } catch (const machine_halted&) {
        o.halted = true;
      }
    });
    return o;
  }
  outcome run_pe(const std::u16string& load_options) {
    fw.set_load_options(load_options);
    // The block is not passed in on this road; the tests get at it through the kernel_entered
    // exception.
    return run([&] { firmware_image_entry_body(fw.image_handle(), fw.system_table()); });
  }
  // A loader's block in firmware memory, with its command line.
  boot_parameter_block* loader_block(const char* command_line) {
    // The block is page-aligned and in the firmware's memory. Only the low half of the command
    // line's address is filled in below, so the line has to lie below 4 GiB.
    auto* block = static_cast<boot_parameter_block*>(fw.firmware_allocate(sizeof(boot_parameter_block), 4096));
    if (command_line) {
      char* line = static_cast<char*>(fw.firmware_allocate(std::strlen(command_line) + 1));
      std::strcpy(line, command_line);
      block->header_copy.command_line_low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(line));
    }
    return block;
  }
  outcome run_handover(boot_parameter_block* block) {
    return run([&] { efi_stub_entry(fw.image_handle(), fw.system_table(), block); });
  }
  // The lowest 2 MiB boundary at or above 16 MiB in the default map.
  static constexpr uint64_t first_slot = simulated_firmware::arena_base + simulated_firmware::firmware_area_size;
  void expect_physical_randomisation_off(const std::u16string& options, const std::string& console);
  bool reserved_as_loader_code(uint64_t base) const {
    // The match is exact: 0x800000 / 4096 = 0x800 pages starting at the base. A larger or a split
    // region of the same type does not count.
    for (const memory_region& r : fw.regions)
      if (r.type == EfiLoaderCode && r.start == base && r.pages == reservation / 4096) return true;
    return false;
  }
};

TEST_P(StubFlow, PeRoadEntersTheKernelWithTheHandOffInTheBlock) {
  outcome o = run_pe(u"console=ttyS0");
  ASSERT_TRUE(o.kernel) << fw.console_utf8();
  boot_parameter_block* block = o.kernel->block;
  // An assertion rather than an expectation, since the next lines index the first call.
  ASSERT_EQ(unpack_calls.size(), 1u);
  const uint64_t base = unpack_calls[0].output;
  EXPECT_EQ(o.kernel->entry, base + entry_offset);
  EXPECT_EQ(base % 0x200000, 0u);
  EXPECT_GE(base, 0x1000000u);
  EXPECT_TRUE(reserved_as_loader_code(base));
  const uint64_t virt = unpack_calls[0].virt;
  EXPECT_EQ(virt % 0x200000, 0u);
  // The bound is 1 GiB for the end of the footprint, not just for its start.
  EXPECT_LT(virt + kernel_footprint_size, 0x40000000u);

  EXPECT_EQ(active_boot_block, block);
  EXPECT_TRUE(fw.boot_services_exited);
  // Four bytes are compared because the tag in the block has no terminating zero. Its text tells
  // the kernel which width of firmware tables it will find.
  EXPECT_EQ(std::memcmp(&block->efi_loader.loader_tag, mixed() ? "EL32" : "EL64", 4), 0);
  EXPECT_EQ(join_halves(block->efi_loader.system_table_low, block->efi_loader.system_table_high),
            reinterpret_cast<uintptr_t>(fw.system_table()));
  // 0x8000 KiB is 32 MiB, far less than the simulated map holds, so this is a fixed value and not
  // a sum over the map.
  EXPECT_EQ(block->e801_memory_kib, 0x8000u);
  EXPECT_GT(block->memory_map_count, 0);
  // Masked, because the loader flags hold other bits that this test says nothing about.
  EXPECT_EQ(block->header_copy.loader_flag_bits & loader_flag_randomised, loader_flag_randomised);
  EXPECT_EQ(block->header_copy.image_capability_flags, 0);
  EXPECT_EQ(block->secure_boot_finding, secure_boot_disabled) << "no SecureBoot variable";
  // No graphics device was added to the firmware, so the whole display record has to stay zero.
  // Going byte by byte names the first place that does not.
  const uint8_t* display = reinterpret_cast<const uint8_t*>(&block->display);
  for (size_t i = 0; i < sizeof block->display; i++) EXPECT_EQ(display[i], 0) << "display byte " << i;
  EXPECT_STREQ(reinterpret_cast<const char*>(
                   join_halves(block->header_copy.command_line_low, block->command_line_high)),
               "console=ttyS0");
  EXPECT_EQ(fw.console_utf8(), "") << "a good boot prints nothing";
  EXPECT_EQ(fw.rng_calls.size(), 2u) << "the placement seed, then the seed table";
  // The placement seed is one 64-bit value, which tells its request apart from the seed table's by
  // size.
  EXPECT_EQ(fw.rng_calls[0].size, 8u);
}

TEST_P(StubFlow, NokaslrTakesTheFirstSlotAndTheLinkAddressWithoutAskingForRandomness) {
  outcome o = run_pe(u"nokaslr");
  ASSERT_TRUE(o.kernel) << fw.console_utf8();
  ASSERT_EQ(unpack_calls.size(), 1u);
  EXPECT_EQ(unpack_calls[0].output, first_slot);
  EXPECT_EQ(unpack_calls[0].virt, 0x1000000u);
  EXPECT_EQ(o.kernel->block->header_copy.loader_flag_bits & loader_flag_randomised, 0);
  // The seed table still asks for random bytes with nokaslr, so the list cannot be empty, and the
  // next line can index it.
  ASSERT_FALSE(fw.rng_calls.empty());
  EXPECT_NE(fw.rng_calls[0].size, 8u) << "no placement seed is drawn; only the seed table asks";
}

// One command line with a blocking word: the first slot, a random virtual
// address, the flag still set, and the console as given.
void StubFlow::expect_physical_randomisation_off(const std::u16string& options, const std::string& console) {
  outcome o = run_pe(options);
  ASSERT_TRUE(o.kernel) << fw.console_utf8();
  EXPECT_EQ(unpack_calls.back().output, first_slot) << "random value 0: the first slot";
  // Only the physical half of the randomisation is given up. The flag in the block therefore stays
  // set, unlike with nokaslr.
  EXPECT_NE(unpack_calls.back().virt, 0x1000000u) << "the virtual address stays random";
  EXPECT_EQ(o.kernel->block->header_copy.loader_flag_bits & loader_flag_randomised, loader_flag_randomised);
  EXPECT_EQ(fw.console_utf8(), console);
}

// The word still takes effect; quiet suppresses only the message, which is why the same checks run
// with an empty console.
TEST_P(StubFlow, ABlockingWordAfterQuietIsSilent) { expect_physical_randomisation_off(u"quiet mem=4G", ""); }

TEST_P(StubFlow, ABlockingWordIsNamed) {
  expect_physical_randomisation_off(
      u"mem=4G", "EFI stub: mem= detected on the kernel command line - disabling physical KASLR\r\n");
}

// "hugepages=" stands first on the line, but "memmap=" comes earlier in the table, so "memmap=" is
// the word that is named.
TEST_P(StubFlow, BlockingWordsAreTriedInTableOrder) {
  expect_physical_randomisation_off(
      u"hugepages=8 memmap=1G", "EFI stub: memmap= detected on the kernel command line - disabling physical KASLR\r\n");
}

TEST_P(StubFlow, WithoutABlockingWordThePhysicalSlotIsRandom) {
  // 252 MiB of conventional memory hold many 2 MiB slots; the seed's low half
  // from the RNG bytes and the entropy is not 0.
  outcome o = run_pe(u"xmem=1 mem=2G");
  ASSERT_TRUE(o.kernel) << fw.console_utf8();
  EXPECT_NE(unpack_calls[0].output, first_slot);
  EXPECT_EQ(kaslr_blocking_option, nullptr);
}

TEST_P(StubFlow, OldAmiFirmwareTurnsPhysicalRandomisationOffWithADebugLine) {
  // Revision 2.0 and the vendor text are both needed. efi=debug is on the command line because the
  // notice is a debug line, which a default run does not print.
  fw.set_revision(0x20000);
  fw.set_firmware_vendor(u"American Megatrends");
  outcome o = run_pe(u"efi=debug");
  ASSERT_TRUE(o.kernel) << fw.console_utf8();
  EXPECT_EQ(unpack_calls[0].output, first_slot);
  EXPECT_EQ(fw.console_utf8(),
            "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\r\n");
}

TEST_P(StubFlow, NewerAmiFirmwareKeepsRandomisation) {
  // Revision 2.1 is one step past the limit. Debug output is on here as well, so the empty console
  // shows that the vendor branch was not taken.
  fw.set_revision(0x20001);
  fw.set_firmware_vendor(u"American Megatrends");
  outcome o = run_pe(u"efi=debug");
  ASSERT_TRUE(o.kernel);
  EXPECT_NE(unpack_calls[0].output, first_slot);
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST_P(StubFlow, MemEncryptOnSetsTheCapabilityBit) {
  outcome o = run_pe(u"mem_encrypt=on");
  ASSERT_TRUE(o.kernel);
  EXPECT_EQ(o.kernel->block->header_copy.image_capability_flags, image_capability_encryption_requested);
}

TEST_P(StubFlow, HandoverRoadKeepsTheLoadersBlockAndReadsItsCommandLine) {
  boot_parameter_block* block = loader_block("nokaslr mem_encrypt=off");
  // These three fields get values the stub would not produce here by itself, so finding them again
  // after the run shows that they were left alone. mem_encrypt=off in particular must not clear
  // the 0x7f.
  block->secure_boot_finding = secure_boot_enabled;
  block->header_copy.image_capability_flags = 0x7f;
  block->header_copy.initrd_address_low = 0x12345000;
  outcome o = run_handover(block);
  ASSERT_TRUE(o.kernel) << fw.console_utf8();
  EXPECT_EQ(o.kernel->block, block);
  EXPECT_EQ(block->secure_boot_finding, secure_boot_enabled);
  std::vector<std::u16string> variables_read;
  // The record holds the name's address as the first argument, and the text is read from there
  // only now. The comparison below covers the order of the reads as well as their names.
  for (const firmware_call_record& c : fw.calls)
    if (c.service == "GetVariable")
      variables_read.emplace_back(reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(c.arguments[0])));
  EXPECT_EQ(variables_read, (std::vector<std::u16string>{u"MemoryOverwriteRequestControl", u"RandomSeed"}))
      << "the memory-overwrite request and the seed table's variable; Secure Boot is not asked";
  EXPECT_EQ(block->header_copy.image_capability_flags, 0x7f);
  EXPECT_EQ(block->header_copy.initrd_address_low, 0x12345000u) << "no initrd loaded: the loader's stays";
  EXPECT_EQ(unpack_calls[0].output, first_slot);
  EXPECT_EQ(fw.count_calls("HandleProtocol"), 0) << "no loaded image is asked for";
}

TEST_P(StubFlow, HandoverRoadWithoutACommandLineParsesAnEmptyOne) {
  outcome o = run_handover(loader_block(nullptr));
  ASSERT_TRUE(o.kernel) << fw.console_utf8();
  // An absent line has to behave like an empty one: no blocking word and full randomisation,
  // rather than a failure.
  EXPECT_EQ(kaslr_blocking_option, nullptr);
  EXPECT_NE(unpack_calls[0].output, first_slot) << "randomised";
  EXPECT_EQ(o.kernel->block->header_copy.loader_flag_bits & loader_flag_randomised, loader_flag_randomised);
}

TEST_P(StubFlow, ARefusedSystemTableHaltsBeforeAnyFirmwareCall) {
  boot_parameter_block* block = loader_block(nullptr);
  // Flipping one bit spoils the signature and flipping it again at the end restores it. With the
  // table refused there is no Exit to call, so a halt is the expected outcome.
  static_cast<efi_table_header*>(fw.system_table())->signature ^= 1;
  outcome o = run_handover(block);
  EXPECT_TRUE(o.halted);
  EXPECT_TRUE(fw.calls.empty());
  static_cast<efi_table_header*>(fw.system_table())->signature ^= 1;
}

TEST_P(StubFlow, UnsupportedSnpFeaturesLeaveWithoutTheGeneralLine) {
  machine().cpuid_table[{0x80000000, 0}] = {0x8000001f, 0, 0, 0};
  machine().cpuid_table[{0x8000001f, 0}] = {0x2, 0, 0, 0};
  // 0xf is the accepted 0x7 plus the unsupported 0x8, and only the 0x8 appears in the message. The
  // two CPUID leaves are needed first, or the MSR would not be read at all.
  machine().msrs[0xc0010131] = 0xf;
  outcome o = run_pe(u"");
  ASSERT_TRUE(o.exit_status);
  EXPECT_EQ(*o.exit_status, EFI_UNSUPPORTED);
  EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x8\r\n");
}

TEST_P(StubFlow, ADxeServicesTableWithAWrongSignatureIsIgnored) {
  // A bare table header is enough, because the signature is checked before a service of the table
  // would be used.
  auto* dxe = static_cast<efi_table_header*>(fw.firmware_allocate(sizeof(efi_table_header)));
  dxe->signature = 0x1234;
  fw.add_configuration_table(dxe_services_table_guid, reinterpret_cast<uintptr_t>(dxe));
  outcome o = run_pe(u"");
  ASSERT_TRUE(o.kernel);
  EXPECT_EQ(dxe_services_table, nullptr);
  EXPECT_EQ(fw.console_utf8(), "EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n");
}

TEST_P(StubFlow, ADxeServicesTableWithItsSignatureIsKept) {
  // The device simulation is a local, so it is gone before the fixture's fw, to which it holds a
  // reference.
  device_firmware devices{fw};
  void* dxe = devices.add_dxe_services();
  outcome o = run_pe(u"");
  ASSERT_TRUE(o.kernel);
  EXPECT_EQ(dxe_services_table, dxe);
  // Without a memory-attribute protocol the kernel's code is unprotected
  // through it.
  ASSERT_EQ(fw.count_calls("GetMemorySpaceDescriptor"), 1);
  for (const auto& c : fw.calls)
    if (c.service == "GetMemorySpaceDescriptor") EXPECT_EQ(c.arguments[0], o.kernel->entry - entry_offset);
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST_P(StubFlow, TheMemoryAttributeProtocolIsKeptForTheProtectionStep) {
  void* protocol = fw.add_memory_attribute_protocol();
  // 32-bit firmware writes only four bytes of the pointer. With this pattern a leftover upper half
  // would show: 0x12345678 would read as 0xaaaaaaaa12345678.
  memory_attribute_protocol = reinterpret_cast<void*>(0xaaaaaaaaaaaaaaaaull);
  outcome o = run_pe(u"");
  ASSERT_TRUE(o.kernel);
  EXPECT_EQ(memory_attribute_protocol, protocol) << "zero-extended on 32-bit firmware";
}

TEST_P(StubFlow, AFailingUnpackFreesTheReservationAndLeavesWithLoadError) {
  unpack_error = "Unknown frame descriptor";
  outcome o = run_pe(u"");
  ASSERT_TRUE(o.exit_status);
  // The status is the stub's own, since the unpacker gives only a text. The three lines come from
  // the innermost step outwards.
  EXPECT_EQ(*o.exit_status, EFI_LOAD_ERROR);
  EXPECT_EQ(fw.console_utf8(),
            "EFI stub: WARNING: Decompression failed: Unknown frame descriptor\r\n"
            "EFI stub: ERROR: Failed to decompress kernel\r\n"
            "EFI stub: ERROR: efi_stub_entry() failed!\r\n");
  for (const memory_region& r : fw.regions) EXPECT_NE(r.type, EfiLoaderCode) << "the reservation is freed";
}

TEST_P(StubFlow, NoRoomForTheKernelLeavesWithThePlacementStatus) {
  // Conventional memory only below 16 MiB... which the arena cannot hold;
  // instead only pieces too small for the reservation.
  fw.regions = {{EfiBootServicesData, simulated_firmware::arena_base, simulated_firmware::firmware_area_size / 4096},
                {EfiConventionalMemory, first_slot, 0x600000 / 4096},
                {EfiReservedMemoryType, first_slot + 0x600000, 0x200000 / 4096},
                {EfiConventionalMemory, first_slot + 0x800000, 0x600000 / 4096}};
  outcome o = run_pe(u"");
  ASSERT_TRUE(o.exit_status);
  EXPECT_EQ(*o.exit_status, EFI_OUT_OF_RESOURCES);
  // The line about decompression with a reason is absent, because the unpacker was not reached.
  EXPECT_EQ(fw.console_utf8(),
            "EFI stub: ERROR: Failed to decompress kernel\r\n"
            "EFI stub: ERROR: efi_stub_entry() failed!\r\n");
  EXPECT_TRUE(unpack_calls.empty());
}

TEST_P(StubFlow, AnOptionParsingFailureLeavesWithItsStatus) {
  // The status set here is the one that must reach Exit unchanged, through both error lines.
  fw.pool_failure = EFI_OUT_OF_RESOURCES;
  outcome o = run_handover(loader_block("nokaslr"));
  ASSERT_TRUE(o.exit_status);
  EXPECT_EQ(*o.exit_status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.console_utf8(),
            "EFI stub: ERROR: Failed to parse options\r\n"
            "EFI stub: ERROR: efi_stub_entry() failed!\r\n");
}

TEST_P(StubFlow, AnExitBootFailureBeforeTheExitIsReportedAndHandedToExit) {
  // An unaccepted-memory table of the firmware's in a version the stub does
  // not know: refused before the exit.
  fw.regions.push_back({EfiUnacceptedMemoryType, 0x100000000ull, 0x100});
  auto* bitmap = static_cast<uint32_t*>(fw.firmware_allocate(0x20));
  // The first word of the table is its version.
  bitmap[0] = 2;
  fw.add_configuration_table(acceptance_bitmap_guid, reinterpret_cast<uintptr_t>(bitmap));
  outcome o = run_pe(u"");
  ASSERT_TRUE(o.exit_status);
  EXPECT_EQ(*o.exit_status, EFI_UNSUPPORTED);
  // Boot services are still up at this point, which is why the lines can be printed and Exit can
  // be called.
  EXPECT_EQ(fw.count_calls("ExitBootServices"), 0);
  EXPECT_EQ(fw.console_utf8(),
            "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n"
            "EFI stub: ERROR: exit_boot() failed!\r\n"
            "EFI stub: ERROR: efi_stub_entry() failed!\r\n");
}

TEST_P(StubFlow, AFailedExitBootServicesHaltsWithoutAWordOrExit) {
  // Once ExitBootServices has been tried the firmware may be partly shut down, so the stub may use
  // neither the console nor Exit and can only halt.
  fw.exit_boot_answers = {EFI_DEVICE_ERROR};
  outcome o = run_pe(u"");
  EXPECT_TRUE(o.halted);
  EXPECT_EQ(fw.count_calls("Exit"), 0);
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST_P(StubFlow, AStaleMapKeyIsRetriedOnce) {
  // The prepared answer covers the first call. The status means that the map changed after its key
  // was taken, so a fresh map and a second call succeed.
  fw.exit_boot_answers = {EFI_INVALID_PARAMETER};
  outcome o = run_pe(u"");
  ASSERT_TRUE(o.kernel) << fw.console_utf8();
  EXPECT_EQ(fw.count_calls("ExitBootServices"), 2);
}

TEST_P(StubFlow, TheMemoryAcceptanceProtocolIsCalledWithItselfAndItsFailureOnlyReported) {
  void* acceptance = fw.add_acceptance_protocol();
  // A failure of this protocol is not fatal: the kernel is entered all the same, and one error
  // line is the only trace.
  fw.acceptance_status = EFI_DEVICE_ERROR;
  outcome o = run_pe(u"");
  ASSERT_TRUE(o.kernel) << fw.console_utf8();
  ASSERT_EQ(fw.count_calls("AllowUnacceptedMemory"), 1);
  for (const auto& c : fw.calls)
    if (c.service == "AllowUnacceptedMemory") EXPECT_EQ(c.arguments[0], reinterpret_cast<uintptr_t>(acceptance));
  EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Memory acceptance protocol failed\r\n");
}

TEST_P(StubFlow, AWorkingMemoryAcceptanceProtocolIsSilent) {
  fw.add_acceptance_protocol();
  outcome o = run_pe(u"");
  ASSERT_TRUE(o.kernel);
  EXPECT_EQ(fw.count_calls("AllowUnacceptedMemory"), 1);
  EXPECT_EQ(fw.console_utf8(), "");
}

// The lambda turns the width into the suffix of the test names, so a failing run shows which table
// layout it was for.
INSTANTIATE_TEST_SUITE_P(BothFirmwareKinds, StubFlow, ::testing::Values(firmware_width::w64, firmware_width::w32),
                         [](const auto& info) { return info.param == firmware_width::w64 ? "x64" : "ia32"; });

}  // namespace
