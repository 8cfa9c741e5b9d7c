// The boot-protocol road on each simulated confidential guest, the C steps
// of the 64-bit and relocated entries in their order: the #VC-only table and
// SEV start-up, the paging-level step, the full early table, the page-table
// set-up and the extraction driver, to the kernel's entry. A loader's block
// names EFI configuration tables holding an unaccepted-memory bitmap, the
// console speaks through the guest's port path (TDVMCALL, or #VC and the
// GHCB page) to the simulated UART, and the kernel's reservation is
// accepted before the (stand-in) unpacker writes into it. Only the unpacker
// is the test's own, and the GHCB page, which the page-fault handler would
// map on its first touch, is mapped by the row.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "coco/accept_memory.h"
#include "coco/sev_ghcb.h"
#include "coco/sev_guest_state.h"
#include "coco/sev_startup.h"
#include "coco/snp_cpuid_table.h"
#include "confidential_guests.h"
#include "decompressor/boot_idt.h"
#include "decompressor/console.h"
#include "decompressor/extraction.h"
#include "decompressor/page_tables.h"
#include "decompressor/paging_levels.h"
#include "fake_firmware.h"
#include "image/boot_data_node.h"
#include "lib/boot_globals.h"
#include "lib/unpack/bump_heap.h"
#include "lib/unpack/payload_unpack.h"
#include "simulated_machine.h"
#include "simulated_uart.h"

extern "C" {
extern const uint8_t kernel_payload_start[16] = {};
extern const uint32_t kernel_unpacked_size = 0x63fdfc;
extern const uint64_t kernel_footprint_size = 0x43a000;
extern uint8_t top_table_page[];
}

namespace {

constexpr uint64_t MiB2 = 0x200000;
constexpr uint64_t reservation = 0x800000;  // the payload's sizes in whole 2 MiB blocks
constexpr uint64_t output = 0x2000000;
constexpr uint64_t entry_offset = 0x1000;
// The bitmap: base 0, 2 MiB units, 256 MiB covered; 16 MiB to 128 MiB unaccepted.
constexpr uint64_t unaccepted_start = 0x1000000, unaccepted_end = 0x8000000;

const confidential_guest* running_guest;
struct unpack_seen {
  uint64_t output, virt;
  std::vector<uint64_t> unaccepted_pages;  // pages of the reservation still unaccepted
};
std::optional<unpack_seen> unpacked;

}  // namespace

// The unpacker writes the whole reservation: it may only do so once every
// page of it is accepted.
extern "C" uint64_t unpack_kernel_payload(uint64_t out, uint64_t virt, error_callback) {
  unpack_seen seen{out, virt, {}};
  for (uint64_t a = out; a < out + reservation; a += 0x1000)
    if (!running_guest->accepted(a)) seen.unaccepted_pages.push_back(a);
  unpacked = seen;
  return entry_offset;
}

namespace {

class confidential_road : public testing::TestWithParam<confidential_guest> {
 protected:
  void SetUp() override {
    reset_simulated_machine();
    running_guest = &GetParam();
    unpacked.reset();
    std::memset(&block, 0, sizeof block);
    active_boot_block = nullptr;
    early_console_state = {};
    port_io_hooks = {};
    bump_heap = {};
    early_nmi_count = 0;
    decompressor_idt = {};
    guest_encryption_status = memory_encryption_mask = 0;
    entry_address_mask = 0x000fffffffffffffull;
    five_level_paging = 0, top_level_shift = 39, level4_entry_count = 1;
    acceptance_bitmap_address = 0;
    tdx_probe_done = tdx_guest_cached = 0;
    ghcb_page_pointer = nullptr;
    std::memset(decompressor_ghcb_page, 0, sizeof decompressor_ghcb_page);
    ident_top_table = 0;
    boot_map_params = {};
    table_page_pool = {};
    negotiated_ghcb_version = 0;
    guest_vmpl = 0;
    svsm_calling_area = svsm_calling_area_address = 0;
    std::memset(&cpuid_page_copy, 0, sizeof cpuid_page_copy);
    snp_cpuid_std_max = snp_cpuid_hyp_max = snp_cpuid_ext_max = 0;
    snp_active_cached = 0;

    uart = attach_simulated_uart(0x3f8);
    GetParam().become();
    GetParam().leave_unaccepted(unaccepted_start, unaccepted_end);

    // The loader's EFI firmware: its tables hold the bitmap.
    bitmap.put<uint32_t>(0, 1);
    bitmap.put<uint32_t>(4, MiB2);
    bitmap.put<uint64_t>(8, 0);
    bitmap.put<uint64_t>(0x10, 16);
    for (uint64_t unit = unaccepted_start / MiB2; unit < unaccepted_end / MiB2; unit++)
      bitmap.at(0x18)[unit / 8] |= static_cast<uint8_t>(1u << (unit % 8));
    firmware.describe_in(block);
    if (GetParam().prepare_block) GetParam().prepare_block(block);
    block.acpi_root_pointer = 0x7fe14000;
    command_line = "earlyprintk=serial,0x3f8,115200 nokaslr";
    const uint64_t line = reinterpret_cast<uint64_t>(command_line.c_str());
    block.header_copy.command_line_low = static_cast<uint32_t>(line);
    block.command_line_high = static_cast<uint32_t>(line >> 32);
  }

  // The entries' C steps in their order; the address the road jumps to.
  uint64_t run_road() {
    install_vc_idt();
    sev_guest_startup(&block);
    set_paging_levels(&block, reinterpret_cast<uint64_t>(top_table_page));
    install_boot_idt();
    construct_boot_page_tables(&block);
    if (GetParam().after_page_tables) GetParam().after_page_tables();
    return extraction_main(&block, output);
  }

  const guid_bytes bitmap_guid = {0x3c, 0xde, 0xd1, 0xd5, 0x5c, 0x10, 0xf9, 0x44,
                                  0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31};
  mapped_memory bitmap{4096};
  fake_firmware firmware{efi_loader_64, {{bitmap_guid, bitmap.address(0)}}};
  boot_parameter_block block;
  std::string command_line;
  std::shared_ptr<simulated_uart> uart;
};

const char kaslr_warning[] = "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n";

TEST_P(confidential_road, reaches_the_kernel_with_its_memory_accepted) {
  if (!GetParam().accepts_memory) {
    // A table of unaccepted memory on a guest that cannot accept: stopped
    // before anything is unpacked.
    EXPECT_THROW(run_road(), machine_halted);
    EXPECT_FALSE(unpacked);
    EXPECT_EQ(uart->transmitted,
              std::string(kaslr_warning) + "\r\n\r\nCannot accept memory: unknown platform\r\n\r\n\r\n -- System halted");
    return;
  }
  const uint64_t entry = run_road();

  EXPECT_EQ(entry, output + entry_offset);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(unpacked->output, output);
  EXPECT_EQ(unpacked->virt, kernel_link_base);
  EXPECT_EQ(unpacked->unaccepted_pages, std::vector<uint64_t>{}) << "the unpacker would touch unaccepted memory";

  // Exactly the reservation's units were accepted, and only their bits cleared.
  EXPECT_EQ(GetParam().accepted_runs(), (std::vector<std::pair<uint64_t, uint64_t>>{{output, output + reservation}}));
  EXPECT_EQ(acceptance_bitmap_address, bitmap.address(0));
  const uint8_t* bits = bitmap.at(0x18);
  for (uint64_t unit = 0; unit < 128; unit++) {
    const bool unaccepted = unit * MiB2 >= unaccepted_start && unit * MiB2 < unaccepted_end &&
                            !(unit * MiB2 >= output && unit * MiB2 < output + reservation);
    EXPECT_EQ((bits[unit / 8] >> (unit % 8)) & 1, unaccepted ? 1 : 0) << "unit " << unit;
    EXPECT_EQ(GetParam().accepted(unit * MiB2), !unaccepted) << "unit " << unit;
  }

  // The console's text went through the guest's port path to the UART.
  EXPECT_EQ(uart->transmitted, "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n");
  EXPECT_EQ(uart->baud(), 115200);

  // The block handed on.
  EXPECT_EQ(active_boot_block, &block);
  // The blob a loader's node named, below 4 GiB, is published; else none.
  uint32_t blob = 0;
  if (block.header_copy.boot_data_list)
    std::memcpy(&blob, reinterpret_cast<const boot_data_node*>(block.header_copy.boot_data_list)->node_payload, 4);
  EXPECT_EQ(block.cc_blob_handoff, blob);
  EXPECT_EQ(block.acpi_root_pointer, 0x7fe14000u);
  EXPECT_EQ(block.header_copy.loader_flag_bits & loader_flag_randomised, 0);
  EXPECT_EQ(memory_encryption_mask, GetParam().encryption_mask);
  EXPECT_EQ(guest_vmpl, GetParam().vmpl);
  EXPECT_EQ(machine().idt.limit, 0) << "the interrupt table is retired before the jump";
}

TEST_P(confidential_road, without_a_table_nothing_is_accepted) {
  fake_firmware plain_firmware{efi_loader_64, {}};
  plain_firmware.describe_in(block);
  EXPECT_EQ(run_road(), output + entry_offset);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(uart->transmitted, kaslr_warning);
  EXPECT_EQ(memory_encryption_mask, GetParam().encryption_mask);
  EXPECT_EQ(GetParam().accepted_runs(), (std::vector<std::pair<uint64_t, uint64_t>>{}));
  EXPECT_EQ(acceptance_bitmap_address, 0u);
}

TEST_P(confidential_road, a_table_of_another_version_stops_on_the_console) {
  bitmap.put<uint32_t>(0, 2);
  EXPECT_THROW(run_road(), machine_halted);
  EXPECT_FALSE(unpacked);
  EXPECT_EQ(uart->transmitted,
            "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n"
            "\r\n\r\nUnknown version of unaccepted memory table\r\n\r\n\r\n -- System halted");
}

class confidential_road_refusal : public confidential_road {};

TEST_P(confidential_road_refusal, a_page_the_platform_refuses_stops_before_unpacking) {
  GetParam().refuse_acceptance(output + 0x3000);
  EXPECT_THROW(run_road(), machine_halted);
  EXPECT_FALSE(unpacked);
  const std::string warning = kaslr_warning;
  if (GetParam().refusal_stop) {
    EXPECT_EQ(uart->transmitted, warning + "\r\n\r\n" + GetParam().refusal_stop + "\r\n\r\n -- System halted");
    EXPECT_TRUE(machine().sev.terminations.empty());
  } else {
    EXPECT_EQ(uart->transmitted, warning);
    EXPECT_EQ(machine().sev.terminations, (std::vector<termination>{{GetParam().refusal_set, GetParam().refusal_code}}));
  }
  // What lies before the refused page was accepted, nothing after it.
  EXPECT_EQ(GetParam().accepted_runs(), (std::vector<std::pair<uint64_t, uint64_t>>{{output, output + 0x3000}}));
}

INSTANTIATE_TEST_SUITE_P(guests, confidential_road, testing::ValuesIn(confidential_guests()),
                         [](const testing::TestParamInfo<confidential_guest>& info) { return row_name(info.param); });
INSTANTIATE_TEST_SUITE_P(accepting_guests, confidential_road_refusal, testing::ValuesIn(accepting_guests()),
                         [](const testing::TestParamInfo<confidential_guest>& info) { return row_name(info.param); });

}  // namespace
