// The early console of an SEV-ES guest: every port access of the real
// console code raises #VC, the full handler emulates it through the GHCB
// page, and the simulated UART receives exactly what was printed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "coco/sev_ghcb.h"
#include "coco/sev_guest_state.h"
#include "coco/snp_cpuid_table.h"
#include "decompressor/boot_idt.h"
#include "decompressor/console.h"
#include "decompressor/page_tables.h"
#include "lib/boot_globals.h"
#include "simulated_machine.h"
#include "simulated_uart.h"

namespace {

struct zeroed_page {
  zeroed_page() : bytes(static_cast<uint8_t*>(std::aligned_alloc(4096, 4096))) { std::memset(bytes, 0, 4096); }
  ~zeroed_page() { std::free(bytes); }
  uint64_t address() const { return reinterpret_cast<uint64_t>(bytes); }
  uint8_t* bytes;
};

class vc_console : public ::testing::Test {
 public:
  void SetUp() override { start(0x3); }
  void TearDown() override {
    port_io_hooks = {};
    early_console_state = {};
  }
  // A guest with this status after the relocated entry: identity tables in
  // which the GHCB page can be shared, the console on the UART at 0x3f8.
  void start(uint64_t status) {
    reset_simulated_machine();
    ghcb_page_pointer = nullptr;
    std::memset(decompressor_ghcb_page, 0, sizeof(decompressor_ghcb_page));
    std::memset(&cpuid_page_copy, 0, sizeof(cpuid_page_copy));
    decompressor_idt = {};
    ident_top_table = 0;
    boot_map_params = {};
    table_page_pool = {};
    active_boot_block = nullptr;
    entry_address_mask = 0x000fffffffffffffull;
    // 5-level: the host's pages may lie anywhere below 2^48.
    five_level_paging = 1;
    top_level_shift = 48;
    level4_entry_count = 512;

    simulate_sev_guest(status);
    guest_encryption_status = status;
    negotiated_ghcb_version = 2;
    memory_encryption_mask = uint64_t{1} << machine().sev.cbit_position;
    machine().cr3 = loader_tables.address();
    machine().rdrand_values = {0x1122334455667788};  // the C-bit round trip
    construct_boot_page_tables(reinterpret_cast<boot_parameter_block*>(block.bytes));
    uint64_t ghcb = reinterpret_cast<uint64_t>(decompressor_ghcb_page);
    map_identity_range(ghcb, ghcb + 4096);

    uart = attach_simulated_uart(0x3f8);
    early_console_state = {};
    early_console_state.console_serial_port = 0x3f8;
    port_io_hooks = {port_in_byte, port_out_byte, port_out_word};
  }

  zeroed_page loader_tables, block;
  std::shared_ptr<simulated_uart> uart;
};

size_t port_exits() {
  size_t n = 0;
  for (uint64_t code : machine().sev.vc_exceptions) n += code == 0x7b;
  return n;
}

TEST_F(vc_console, printed_text_reaches_the_uart_through_vc) {
  for (uint64_t status : {0x3, 0x7}) {
    SCOPED_TRACE(status);
    start(status);
    install_boot_idt();
    uart_setup(0x3f8, 115200);
    EXPECT_EQ(uart->baud(), 115200);
    EXPECT_EQ(uart->line_control, 0x03);
    const char text[] = "Unpacking the kernel... Parsing ELF... done.\nBooting the kernel (entry_offset: 0x0000000000000000).\n";
    console_emit_text(text);
    EXPECT_EQ(uart->transmitted,
              "Unpacking the kernel... Parsing ELF... done.\r\nBooting the kernel (entry_offset: 0x0000000000000000).\r\n");
    // Each byte: at least one status read and the write, each a #VC.
    EXPECT_GE(port_exits(), 2 * uart->transmitted.size());
    EXPECT_EQ(port_exits(), machine().sev.vc_exceptions.size());
    EXPECT_EQ(machine().sev.ghcb_exit_codes.size(), machine().sev.vc_exceptions.size());
  }
}

TEST_F(vc_console, fatal_stop_text_arrives_before_the_halt) {
  install_boot_idt();
  EXPECT_THROW(fatal_halt("Can't map GHCB page encrypted"), machine_halted);
  EXPECT_EQ(uart->transmitted, "\r\n\r\nCan't map GHCB page encrypted\r\n\r\n -- System halted");
  EXPECT_TRUE(machine().sev.terminations.empty());
}

TEST_F(vc_console, numbers_and_a_busy_transmitter) {
  install_boot_idt();
  uart->busy_status_reads = 3;
  console_emit_hex64(0x0123456789abcdef);
  console_emit_text(" ");
  console_emit_decimal(18446744073709551615u);
  EXPECT_EQ(uart->transmitted, "0123456789abcdef 18446744073709551615");
  EXPECT_GE(uart->status_reads, 3 + static_cast<int>(uart->transmitted.size()));
}

// Before the full table is in force only CPUID is served: console output
// from the early table ends the guest at its first port access.
TEST_F(vc_console, early_table_ends_the_guest_at_console_output) {
  install_vc_idt();
  EXPECT_THROW(console_emit_text("x"), machine_halted);
  EXPECT_EQ(machine().sev.terminations, (std::vector<termination>{{0, 0}}));
  EXPECT_EQ(uart->transmitted, "");
  EXPECT_EQ(machine().sev.vc_exceptions, std::vector<uint64_t>{0x7b});
}

}  // namespace
