// The EFI stub's whole road on each simulated confidential guest, on the
// simulated firmware of both layouts: from the PE entry's SEV status check
// through the exit from boot services, where the firmware's unaccepted
// memory is recorded in the new bitmap table and its ragged ends accepted on
// the platform, to the jump into the kernel proper. The unpacker and the
// jump are the test's own; the jump takes a snapshot of the acceptance state.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <tuple>

#include "confidential_guests.h"
#include "coco/accept_memory.h"
#include "coco/sev_ghcb.h"
#include "coco/sev_guest_state.h"
#include "coco/sev_startup.h"
#include "coco/snp_cpuid_table.h"
#include "efistub/acceptance_bitmap.h"
#include "efistub/stub_entry.h"
#include "efistub/stub_globals.h"
#include "image/boot_parameter_block.h"
#include "lib/boot_globals.h"
#include "lib/diagnostics.h"
#include "lib/stub_options.h"
#include "lib/unpack/payload_unpack.h"
#include "console_capture.h"
#include "simulated_firmware.h"
#include "simulated_machine.h"

port_io_hook_table port_io_hooks;

extern "C" {
extern const uint32_t kernel_unpacked_size = 0x63fdfc;
extern const uint64_t kernel_footprint_size = 0x43a000;
extern const uint64_t kernel_code_span = 0x5000;
}

namespace {

using runs = std::vector<std::pair<uint64_t, uint64_t>>;
constexpr uint64_t MiB = 0x100000, reservation = 0x800000, entry_offset = 0x100;
constexpr uint64_t arena = simulated_firmware::arena_base;
// Unaccepted memory with ragged ends inside the arena: [64 MiB + 12 KiB, 200 MiB + 4 KiB).
constexpr uint64_t unaccepted_start = arena + 64 * MiB + 0x3000, unaccepted_end = arena + 200 * MiB + 0x1000;

const confidential_guest* running_guest;

struct kernel_entered {
  uint64_t entry;
  boot_parameter_block* block;
  runs accepted;  // the platform's acceptances at the jump
  bool boot_services_exited;
};
struct unpack_seen {
  uint64_t output;
  std::vector<uint64_t> unaccepted_pages;
};
std::optional<unpack_seen> unpacked;

}  // namespace

extern "C" uint64_t unpack_kernel_payload(uint64_t output, uint64_t, error_callback) {
  unpack_seen seen{output, {}};
  for (uint64_t a = output; a < output + reservation; a += 0x1000)
    if (!running_guest->accepted(a)) seen.unaccepted_pages.push_back(a);
  unpacked = seen;
  return entry_offset;
}

extern "C" void enter_kernel_proper(uint64_t entry, boot_parameter_block* block) {
  throw kernel_entered{entry, block, running_guest->accepted_runs(),
                       simulated_firmware::current().boot_services_exited};
}

namespace {

using flow_case = std::tuple<confidential_guest, firmware_width>;

class ConfidentialStubFlow : public ::testing::TestWithParam<flow_case> {
 protected:
  void SetUp() override {
    reset_simulated_machine();
    no_kaslr = no_initrd = no_5lvl = no_chunk = no_vamap = no_soft_reserve = disable_early_pci_dma = 0;
    mem_encrypt_choice = 0;
    stub_message_threshold = default_message_threshold;
    stub_loaded_image = nullptr;
    dxe_services_table = memory_attribute_protocol = nullptr;
    kaslr_blocking_option = nullptr;
    acceptance_bitmap_address = 0;
    guest_encryption_status = memory_encryption_mask = 0;
    negotiated_ghcb_version = 0;
    guest_vmpl = 0;
    svsm_calling_area = svsm_calling_area_address = 0;
    ghcb_page_pointer = nullptr;
    std::memset(&cpuid_page_copy, 0, sizeof cpuid_page_copy);
    snp_cpuid_std_max = snp_cpuid_hyp_max = snp_cpuid_ext_max = 0;
    tdx_probe_done = tdx_guest_cached = 0;
    snp_active_cached = 0;
    unpacked.reset();
    running_guest = &std::get<0>(GetParam());
    running_guest->become();
    running_guest->leave_unaccepted(unaccepted_start, unaccepted_end);
    if (running_guest->firmware_exception_handling) running_guest->firmware_exception_handling();
    fw.regions = {
        {EfiBootServicesData, arena, simulated_firmware::firmware_area_size / 4096},
        {EfiConventionalMemory, arena + simulated_firmware::firmware_area_size,
         (unaccepted_start - arena - simulated_firmware::firmware_area_size) / 4096},
        {EfiUnacceptedMemoryType, unaccepted_start, (unaccepted_end - unaccepted_start) / 4096},
        {EfiConventionalMemory, unaccepted_end, (arena + 256 * MiB - unaccepted_end) / 4096},
    };
  }
  simulated_firmware fw{std::get<1>(GetParam())};
  std::optional<std::string> stopped;  // the fatal stop after the exit, if any

  std::optional<kernel_entered> run_pe(const std::u16string& options) {
    fw.set_load_options(options);
    std::optional<kernel_entered> kernel;
    fw.run_on_low_stack([&] {
      try {
        firmware_image_entry_body(fw.image_handle(), fw.system_table());
        ADD_FAILURE() << "the stub returned";
      } catch (const kernel_entered& k) {
        kernel = k;
      } catch (const firmware_exit& e) {
        ADD_FAILURE() << "Exit with status " << std::hex << e.status << ": " << fw.console_utf8();
      } catch (const machine_halted&) {
        ADD_FAILURE() << "halted";
      } catch (const fatal_stop& stop) {
        stopped = stop.message;
      }
    });
    return kernel;
  }
};

TEST_P(ConfidentialStubFlow, TheRaggedEndsAreAcceptedAndTheRestRecordedForTheKernel) {
  std::optional<kernel_entered> k = run_pe(u"nokaslr");
  if (!running_guest->accepts_memory) {
    // Unaccepted memory on a guest that cannot accept: the conversion stops.
    EXPECT_FALSE(k);
    EXPECT_EQ(stopped, std::string("Cannot accept memory: unknown platform\n"));
    EXPECT_TRUE(fw.boot_services_exited);
    return;
  }
  ASSERT_TRUE(k);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(k->entry, unpacked->output + entry_offset);
  EXPECT_EQ(unpacked->unaccepted_pages, std::vector<uint64_t>{});
  EXPECT_TRUE(k->boot_services_exited);
  EXPECT_EQ(fw.console_utf8(), "") << "a good boot prints nothing";

  // Accepted at once: only the parts below the first and above the last
  // whole 2 MiB unit.
  const uint64_t first_unit = arena + 66 * MiB, last_unit_end = arena + 200 * MiB;
  EXPECT_EQ(k->accepted, (runs{{unaccepted_start, first_unit}, {last_unit_end, unaccepted_end}}));

  // The table the kernel receives: installed, covering the range in 2 MiB
  // units from 64 MiB, with exactly the whole units in between marked.
  uint64_t installed = 0;
  for (const auto& entry : fw.configuration_tables)
    if (entry.guid == acceptance_bitmap_guid) installed = entry.table;
  ASSERT_NE(installed, 0u);
  EXPECT_EQ(installed, acceptance_bitmap_address);
  const auto* table = reinterpret_cast<const acceptance_bitmap*>(installed);
  EXPECT_EQ(table->version, 1u);
  EXPECT_EQ(table->unit_size, 0x200000u);
  EXPECT_EQ(table->base, arena + 64 * MiB);
  EXPECT_EQ(table->bitmap_bytes, 9u);  // 69 units
  for (uint32_t unit = 0; unit < 72; unit++) {
    const uint64_t at = table->base + uint64_t{unit} * 0x200000;
    EXPECT_EQ((table->bitmap[unit / 8] >> (unit % 8)) & 1, at >= first_unit && at < last_unit_end) << "unit " << unit;
  }

  // The block's map shows the unaccepted memory as RAM.
  const boot_parameter_block* block = k->block;
  bool covered = false;
  for (uint32_t i = 0; i < block->memory_map_count; i++) {
    const memory_map_entry& e = block->memory_map_table[i];
    if (e.range_start <= unaccepted_start && e.range_start + e.range_length >= unaccepted_end)
      covered = e.range_kind == map_kind_ram;
  }
  EXPECT_TRUE(covered);
  EXPECT_EQ(block->cc_blob_handoff, 0u);
  EXPECT_EQ(active_boot_block, block);
  EXPECT_EQ(memory_encryption_mask, running_guest->encryption_mask);
  // Below VMPL0 the SVSM validated the ends; its VMPL came from no blob but
  // from the processor's report and the calling area's MSR.
  if (running_guest->vmpl) {
    EXPECT_EQ(guest_vmpl, 0xff);
    EXPECT_GT(machine().sev.svsm_calls, 0);
  }
}

class ConfidentialStubFlowAccepting : public ConfidentialStubFlow {};

TEST_P(ConfidentialStubFlowAccepting, AShortRangeIsAcceptedWhole) {
  // 3 MiB from a 2 MiB boundary: shorter than two units, so never recorded.
  const uint64_t start = arena + 64 * MiB, end = start + 3 * MiB;
  fw.regions[1].pages = (start - fw.regions[1].start) / 4096;
  fw.regions[2] = {EfiUnacceptedMemoryType, start, (end - start) / 4096};
  fw.regions[3] = {EfiConventionalMemory, end, (arena + 256 * MiB - end) / 4096};
  running_guest->become();
  running_guest->leave_unaccepted(start, end);
  if (running_guest->firmware_exception_handling) running_guest->firmware_exception_handling();
  std::optional<kernel_entered> k = run_pe(u"nokaslr");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->accepted, (runs{{start, end}}));
  const auto* table = reinterpret_cast<const acceptance_bitmap*>(acceptance_bitmap_address);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->bitmap_bytes, 1u);
  EXPECT_EQ(table->bitmap[0], 0);
}

std::string flow_case_name(const ::testing::TestParamInfo<flow_case>& info) {
  return row_name(std::get<0>(info.param)) + (std::get<1>(info.param) == firmware_width::w64 ? "_x64" : "_ia32");
}

INSTANTIATE_TEST_SUITE_P(Guests, ConfidentialStubFlow,
                         ::testing::Combine(::testing::ValuesIn(confidential_guests()),
                                            ::testing::Values(firmware_width::w64, firmware_width::w32)),
                         flow_case_name);
INSTANTIATE_TEST_SUITE_P(AcceptingGuests, ConfidentialStubFlowAccepting,
                         ::testing::Combine(::testing::ValuesIn(accepting_guests()),
                                            ::testing::Values(firmware_width::w64, firmware_width::w32)),
                         flow_case_name);

}  // namespace
