// SEV start-up against the simulated SEV processor and hypervisor, entered
// as the 64-bit boot-protocol entry enters it (its first interrupt table,
// #VC only, loaded), with the real console on a simulated UART: the blob
// found through an EFI table or a boot data node, the checks of the blob,
// the CPUID page and the secrets page, the hypervisor's answers, every
// termination and both fatal stops.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coco/cc_blob.h"
#include "coco/sev_features.h"
#include "coco/sev_ghcb.h"
#include "coco/sev_guest_state.h"
#include "coco/sev_startup.h"
#include "coco/sev_status_read.h"
#include "coco/snp_cpuid_table.h"
#include "decompressor/boot_idt.h"
#include "decompressor/console.h"
#include "fake_firmware.h"
#include "image/boot_data_node.h"
#include "lib/boot_data_walk.h"
#include "lib/boot_globals.h"
#include "simulated_machine.h"
#include "simulated_uart.h"

namespace {

constexpr uint32_t cbit_position = 47;
constexpr uint64_t cbit = 1ull << cbit_position;
constexpr guid_bytes blob_guid_bytes = {0x5f, 0x1f, 0x7b, 0x06, 0x26, 0xcf, 0xc5, 0x44,
                                        0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42};
constexpr guid_bytes other_guid_bytes = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                         0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
constexpr uint32_t svsm_calling_area_msr = 0xc001f000;

// Guest memory the firmware filled, below 2 GiB so that a node's 32-bit
// payload can name it: blob, CPUID page, secrets page, SVSM calling area,
// boot data nodes, a spare page.
enum page_index : size_t { blob_page, cpuid_page, secrets_page, calling_area_page, nodes_page, spare_page, page_count };

struct table_entry {
  uint32_t function, subfunction, eax, ebx, ecx, edx;
};

// What a sound SNP firmware's CPUID page holds for the leaves read here.
const std::vector<table_entry> sound_cpuid_table = {
    {0x0, 0, 0x10, 0x68747541, 0x444d4163, 0x69746e65},
    {0x1, 0, 0x00a00f11, 0x00000800, 0xfef83203, 0x178bfbff},
    {0x40000000, 0, 0x40000001, 0, 0, 0},
    {0x80000000, 0, 0x80000021, 0x68747541, 0x444d4163, 0x69746e65},
    {0x8000001f, 0, 0x1f, cbit_position | 4u << 12, 0, 0},
};

class sev_startup : public testing::Test {
 protected:
  void SetUp() override {
    reset_simulated_machine();
    machine().sev.cbit_position = cbit_position;
    guest_encryption_status = memory_encryption_mask = 0;
    negotiated_ghcb_version = 0;
    guest_vmpl = 0;
    svsm_calling_area = svsm_calling_area_address = 0;
    cc_blob_address = 0;
    snp_active_cached = 0;
    std::memset(&cpuid_page_copy, 0, sizeof(cpuid_page_copy));
    snp_cpuid_std_max = snp_cpuid_hyp_max = snp_cpuid_ext_max = 0;
    ghcb_page_pointer = nullptr;
    std::memset(boot_data_limit_reported, 0, sizeof(boot_data_limit_reported));
    uart = attach_simulated_uart(0x3f8);
    early_console_state = {};
    early_console_state.console_serial_port = 0x3f8;
    port_io_hooks = {port_in_byte, port_out_byte, port_out_word};
    std::memset(memory.at(0), 0, page_count * 4096);
    nodes_used = 0;
    firmware.reset();
    std::memset(&block, 0, sizeof(block));
    active_boot_block = &block;
  }
  void TearDown() override {
    active_boot_block = nullptr;
    early_console_state = {};
    port_io_hooks = {};
  }

  uint8_t* page(page_index i) { return memory.at(i * 4096); }
  uint64_t address(page_index i) const { return memory.address(i * 4096); }

  // The processor of an SEV guest with this status, CPUID offering SEV, and
  // a hypervisor whose features fit the VMPL it runs the guest at.
  void sev_guest(uint64_t status, int vmpl = 0) {
    simulate_sev_guest(status, vmpl);
    machine().cpuid_table[{0x80000000, 0}] = {0x80000021, 0, 0, 0};
    machine().sev.features = vmpl ? 0x21 : 0x1;
  }

  void write_cpuid_page(const std::vector<table_entry>& entries, uint32_t count) {
    auto* table = reinterpret_cast<snp_cpuid_page*>(page(cpuid_page));
    std::memset(table, 0, sizeof(*table));
    table->count = count;
    for (size_t i = 0; i < entries.size(); i++) {
      cpuid_table_entry& e = table->entries[i];
      e.function = entries[i].function;
      e.subfunction = entries[i].subfunction;
      e.eax = entries[i].eax;
      e.ebx = entries[i].ebx;
      e.ecx = entries[i].ecx;
      e.edx = entries[i].edx;
    }
  }
  void write_cpuid_page(const std::vector<table_entry>& entries) {
    write_cpuid_page(entries, static_cast<uint32_t>(entries.size()));
  }

  // A sound blob at blob_at with its CPUID page and, for a guest below
  // VMPL0, a secrets page naming the SVSM at VMPL vmpl.
  cc_blob* write_blob(uint8_t* blob_at, uint8_t vmpl = 0) {
    auto* blob = reinterpret_cast<cc_blob*>(blob_at);
    std::memset(blob, 0, sizeof(*blob));
    blob->blob_magic = cc_blob_magic;
    blob->cpuid_page_address = address(cpuid_page);
    blob->cpuid_page_length = 4096;
    write_cpuid_page(sound_cpuid_table);
    if (vmpl) {
      blob->secrets_page_address = address(secrets_page);
      blob->secrets_page_length = 4096;
      secrets().secrets_svsm_size = 0x400000;
      secrets().secrets_svsm_calling_area = address(calling_area_page);
      secrets().secrets_svsm_guest_vmpl = vmpl;
    }
    return blob;
  }
  cc_blob* write_blob(uint8_t vmpl = 0) { return write_blob(page(blob_page), vmpl); }
  snp_secrets_svsm_fields& secrets() {
    return *reinterpret_cast<snp_secrets_svsm_fields*>(page(secrets_page) + snp_secrets_svsm_fields_at);
  }

  // Appends a node_cc_blob_pointer node naming address (32 bits), which
  // says its payload is payload_bytes long.
  void add_blob_node(uint32_t address, uint32_t payload_bytes = 4) {
    auto* node = reinterpret_cast<boot_data_node*>(page(nodes_page) + nodes_used * 32);
    node->node_type = node_cc_blob_pointer;
    node->node_payload_bytes = payload_bytes;
    std::memcpy(node->node_payload, &address, 4);
    node->next_node = 0;
    if (nodes_used == 0) {
      block.header_copy.boot_data_list = reinterpret_cast<uint64_t>(node);
    } else {
      reinterpret_cast<boot_data_node*>(page(nodes_page) + (nodes_used - 1) * 32)->next_node =
          reinterpret_cast<uint64_t>(node);
    }
    nodes_used++;
  }
  // 64-bit firmware whose configuration tables hold these entries.
  void efi_tables(const std::vector<fake_config_entry>& entries) {
    firmware = std::make_unique<fake_firmware>(efi_loader_64, entries);
    firmware->describe_in(block);
  }

  // As boot_entry_64 does it.
  void run_startup(boot_parameter_block* b) {
    install_vc_idt();
    sev_guest_startup(b);
  }
  void run_startup() { run_startup(&block); }

  const std::vector<termination>& terminations() { return machine().sev.terminations; }

  // A GHCB page as the full table's #VC handler leaves it after its first
  // use: shared and, on SNP, registered; the version agreed before.
  void use_shared_ghcb() {
    negotiated_ghcb_version = 2;
    uint64_t ghcb = address(spare_page);
    machine().sev.page(ghcb) = {false, false};
    machine().sev.registered_ghcb_frame = ghcb >> 12;
    ghcb_page_pointer = page(spare_page);
  }

  mapped_memory memory{page_count * 4096};
  std::unique_ptr<fake_firmware> firmware;
  size_t nodes_used = 0;
  boot_parameter_block block;
  std::shared_ptr<simulated_uart> uart;
};

uint32_t table_eax(uint32_t function) {
  for (uint32_t i = 0; i < cpuid_page_copy.count; i++)
    if (cpuid_page_copy.entries[i].function == function) return cpuid_page_copy.entries[i].eax;
  return 0;
}

// --- Guests that boot -------------------------------------------------

struct guest_case {
  const char* name;
  uint64_t status;
  int vmpl;      // where the hypervisor runs the guest
  bool blob;     // the firmware left one (the SVSM's, below VMPL0)
  uint16_t version;
  std::vector<uint32_t> msr_requests;  // GHCB MSR protocol codes beyond CPUID
};

class guests_that_boot : public sev_startup, public testing::WithParamInterface<guest_case> {};

TEST_P(guests_that_boot, leave_mask_status_version_and_vmpl) {
  const guest_case& c = GetParam();
  sev_guest(c.status, c.vmpl);
  if (c.blob) {
    write_blob(static_cast<uint8_t>(c.vmpl));
    add_blob_node(static_cast<uint32_t>(address(blob_page)));
  }
  run_startup();

  EXPECT_TRUE(terminations().empty());
  EXPECT_EQ(guest_encryption_status, c.status);
  EXPECT_EQ(memory_encryption_mask, cbit);
  EXPECT_EQ(negotiated_ghcb_version, c.version);
  EXPECT_EQ(guest_vmpl, c.vmpl);
  EXPECT_EQ(svsm_calling_area_address, c.vmpl ? address(calling_area_page) : 0);
  EXPECT_EQ(svsm_calling_area, svsm_calling_area_address);
  EXPECT_EQ(block.cc_blob_handoff, c.blob ? static_cast<uint32_t>(address(blob_page)) : 0u);
  EXPECT_EQ(cc_blob_address, c.blob ? address(blob_page) : 0);
  std::vector<uint32_t> requests;
  for (uint64_t value : machine().vmgexits)
    if ((value & 0xfff) != 0x004) requests.push_back(value & 0xfff);
  EXPECT_EQ(requests, c.msr_requests);
  // The VMPL test: RMPADJUST of the GHCB page, 4 KiB, target VMPL 1 without
  // permissions; only on SNP, once per look at the blob and once after.
  size_t adjusts = c.status & 0x4 ? (c.blob ? 2 : 1) : 0;
  EXPECT_EQ(machine().sev.rmpadjusts,
            (std::vector<std::pair<uint64_t, uint64_t>>(adjusts, {reinterpret_cast<uint64_t>(decompressor_ghcb_page), 1})));
  if (c.blob) {
    EXPECT_EQ(cpuid_page_copy.count, sound_cpuid_table.size());
    EXPECT_EQ(snp_cpuid_std_max, 0x10u);
    EXPECT_EQ(snp_cpuid_hyp_max, 0x40000001u);
    EXPECT_EQ(snp_cpuid_ext_max, 0x80000021u);
    // Below VMPL0 the guest's own CPUID now reports the SVSM.
    EXPECT_EQ(table_eax(0x8000001f), 0x1fu | (c.vmpl ? 1u << 28 : 0));
    EXPECT_EQ(std::memcmp(&cpuid_page_copy.entries[1], page(cpuid_page) + 16 + 48, 48), 0);
  } else {
    EXPECT_EQ(cpuid_page_copy.count, 0u);
  }
  EXPECT_EQ(uart->transmitted, "");
}

const guest_case guests[] = {
    {"sev_without_es", 0x1, 0, false, 0, {}},
    {"sev_es", 0x3, 0, false, 2, {0x002}},
    {"snp_at_vmpl0_without_blob", 0x7, 0, false, 2, {0x002, 0x080}},
    {"snp_at_vmpl0", 0x7, 0, true, 2, {0x002, 0x080}},
    {"snp_under_svsm_at_vmpl2", 0x7, 2, true, 2, {0x002, 0x080}},
};
INSTANTIATE_TEST_SUITE_P(cases, guests_that_boot, testing::ValuesIn(guests),
                         [](const testing::TestParamInfo<guest_case>& info) { return info.param.name; });

// Once the table is copied, the position comes from it: a hypervisor that
// names another C-bit is not believed. Without a blob its word is all there is.
TEST_F(sev_startup, cbit_position_comes_from_the_table_once_there_is_one) {
  for (bool blob : {true, false}) {
    SCOPED_TRACE(blob);
    SetUp();
    sev_guest(0x7);
    machine().sev.hypervisor_cpuid[{0x8000001f, 0}] = {0x1f, 51 | 4u << 12, 0, 0};
    if (blob) {
      write_blob();
      add_blob_node(static_cast<uint32_t>(address(blob_page)));
    }
    run_startup();
    EXPECT_TRUE(terminations().empty());
    EXPECT_EQ(memory_encryption_mask, blob ? cbit : 1ull << 51);
  }
}

// --- Every termination ------------------------------------------------

struct termination_case {
  const char* cause;
  std::function<void()> arrange;
  termination expected;
  bool through_feature_check = false;  // stop_on_unsupported_features, not the start-up
};

TEST_F(sev_startup, every_termination_with_its_reason) {
  auto snp = [this](int vmpl = 0) { sev_guest(0x7, vmpl); };
  auto blob_by_node = [this](uint8_t vmpl = 0) {
    write_blob(vmpl);
    add_blob_node(static_cast<uint32_t>(address(blob_page)));
  };
  auto blob = [this] { return reinterpret_cast<cc_blob*>(page(blob_page)); };
  auto count = [&](uint32_t n) {
    return [=, this] {
      snp();
      blob_by_node();
      std::vector<table_entry> entries(n > 64 ? 64 : n, sound_cpuid_table[0]);
      write_cpuid_page(entries, n);
    };
  };
  auto unsupported_feature = [](uint64_t status, uint16_t version) {
    guest_encryption_status = status;
    simulate_sev_guest(status);
    negotiated_ghcb_version = version;
  };
  const termination_case rows[] = {
      {"SEV-information reply with the wrong code",
       [&] {
         sev_guest(0x3);
         machine().sev.scripted_msr_replies[0x002] = {0x003 | 2ull << 48 | 1ull << 32};
       },
       {0, 1}},
      {"SEV-information reply with maximum version 0",
       [&] {
         sev_guest(0x3);
         machine().sev.highest_version = 0;
       },
       {0, 1}},
      {"SEV-information reply with minimum version 3",
       [&] {
         sev_guest(0x3);
         machine().sev.lowest_version = 3;
         machine().sev.highest_version = 4;
       },
       {0, 1}},
      {"SEV-information minimum 0x100: its whole 16 bits count",
       [&] {
         sev_guest(0x3);
         machine().sev.scripted_msr_replies[0x002] = {0x001 | 2ull << 48 | 0x0100ull << 32};
       },
       {0, 1}},
      {"bad blob magic",
       [&] {
         snp();
         blob_by_node();
         blob()->blob_magic = 0x45444d42;
       },
       {0, 2}},
      {"SNP with GHCB version 1",
       [&] {
         snp();
         machine().sev.highest_version = 1;
       },
       {0, 2}},
      {"hypervisor-features reply with the wrong code",
       [&] {
         snp();
         machine().sev.scripted_msr_replies[0x080] = {0x082 | 0x21ull << 12};
       },
       {0, 2}},
      {"hypervisor features without SEV-SNP",
       [&] {
         snp();
         machine().sev.features = 0x20;
       },
       {0, 2}},
      {"unsupported feature, GHCB version 1", [&] { unsupported_feature(0x7 | 0x8, 1); }, {0, 2}, true},
      // The host's GHCB page lies beyond what 4-level identity tables reach,
      // so its mapping cannot be changed.
      {"unsupported feature, no GHCB page to be had", [&] { unsupported_feature(0x7 | 0x8, 2); }, {0, 2}, true},
      {"unsupported feature named through the GHCB page",
       [&] {
         unsupported_feature(0x7 | 0x8 | 1ull << 40, 2);
         use_shared_ghcb();
       },
       {0, 2, 0x8 | 1ull << 40},
       true},
      {"SNP at VMPL2 without a blob", [&] { snp(2); }, {1, 3}},
      {"SNP at VMPL2 without hypervisor feature bit 5",
       [&] {
         snp(2);
         blob_by_node(2);
         machine().sev.features = 0x1;
       },
       {1, 3}},
      {"CPUID page missing",
       [&] {
         snp();
         blob_by_node();
         blob()->cpuid_page_address = 0;
       },
       {1, 4}},
      {"CPUID page shorter than 4096 bytes",
       [&] {
         snp();
         blob_by_node();
         blob()->cpuid_page_length = 4095;
       },
       {1, 4}},
      {"CPUID page count 0", count(0), {1, 4}},
      {"CPUID page count 65", count(65), {1, 4}},
      {"secrets page missing below VMPL0",
       [&] {
         snp(2);
         blob_by_node(2);
         blob()->secrets_page_address = 0;
       },
       {1, 6}},
      {"secrets page length 8192",
       [&] {
         snp(2);
         blob_by_node(2);
         blob()->secrets_page_length = 8192;
       },
       {1, 6}},
      {"SVSM size 0",
       [&] {
         snp(2);
         blob_by_node(2);
         secrets().secrets_svsm_size = 0;
       },
       {1, 7}},
      {"SVSM guest VMPL 0",
       [&] {
         snp(2);
         blob_by_node(2);
         secrets().secrets_svsm_guest_vmpl = 0;
       },
       {1, 8}},
      {"SVSM calling area not 4 KiB aligned",
       [&] {
         snp(2);
         blob_by_node(2);
         secrets().secrets_svsm_calling_area += 0x800;
       },
       {1, 9}},
  };
  for (const termination_case& row : rows) {
    SCOPED_TRACE(row.cause);
    SetUp();
    row.arrange();
    if (row.through_feature_check) {
      EXPECT_THROW(stop_on_unsupported_features(), machine_halted);
    } else {
      EXPECT_THROW(run_startup(), machine_halted);
      EXPECT_EQ(memory_encryption_mask, 0u) << "the guest ended before the mask was set";
    }
    EXPECT_EQ(terminations(), std::vector<termination>{row.expected});
    EXPECT_EQ(uart->transmitted, "") << "a termination prints nothing";
  }
}

// --- The two fatal stops ----------------------------------------------
//
// On the boot-protocol road the start-up runs before the console is set up,
// so these stops halt without a word; the console is set up here to read
// the texts. Only a guest without SEV-ES can show them: with SEV-ES the
// console's port I/O raises #VC, which the first table's handler (CPUID
// only) answers by ending the guest.

TEST_F(sev_startup, blob_without_snp_in_the_status_stops_with_its_message) {
  sev_guest(0x1);
  write_blob(2);  // even a blob that describes an SVSM: RMPADJUST would raise #UD
  add_blob_node(static_cast<uint32_t>(address(blob_page)));
  EXPECT_THROW(run_startup(), machine_halted);
  EXPECT_EQ(uart->transmitted,
            "\r\n\r\nSEV-SNP supported indicated by CC blob, but not SEV status MSR.\r\n\r\n -- System halted");
  EXPECT_TRUE(machine().sev.rmpadjusts.empty());
  EXPECT_TRUE(terminations().empty());
  EXPECT_EQ(memory_encryption_mask, 0u);
}

TEST_F(sev_startup, sev_es_guest_with_a_blob_but_no_snp_halts_silently) {
  early_console_state = {};  // as on the boot-protocol road at this point
  sev_guest(0x3);
  write_blob(2);
  add_blob_node(static_cast<uint32_t>(address(blob_page)));
  EXPECT_THROW(run_startup(), machine_halted);
  EXPECT_EQ(machine().halts, 1);
  EXPECT_TRUE(machine().sev.rmpadjusts.empty());
  EXPECT_TRUE(terminations().empty());
  EXPECT_EQ(negotiated_ghcb_version, 2) << "the version was agreed before the stop";
  EXPECT_EQ(memory_encryption_mask, 0u);
  EXPECT_EQ(uart->transmitted, "");
}

// Without SEV-ES the hypervisor answers CPUID itself and may take back what
// it said before the blob was read.
TEST_F(sev_startup, cpuid_taking_back_sev_after_the_blob_stops_with_its_message) {
  struct row {
    const char* name;
    std::pair<uint32_t, uint32_t> leaf;
    cpuid_result first, second;
  };
  const row rows[] = {
      {"leaf 0x8000001f without SEV", {0x8000001f, 0}, {0x1f, cbit_position, 0, 0}, {0x1d, cbit_position, 0, 0}},
      {"extended range ends before 0x8000001f", {0x80000000, 0}, {0x80000021, 0, 0, 0}, {0x8000001e, 0, 0, 0}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    sev_guest(0x1);
    machine().scripted_cpuid[r.leaf] = {r.first, r.second};
    write_blob();
    add_blob_node(static_cast<uint32_t>(address(blob_page)));
    EXPECT_THROW(run_startup(), machine_halted);
    EXPECT_EQ(uart->transmitted,
              "\r\n\r\nSEV-SNP support indicated by CC blob, but not CPUID.\r\n\r\n -- System halted");
    EXPECT_TRUE(terminations().empty());
    EXPECT_EQ(guest_encryption_status, 0u) << "stopped before the status was read";
  }
}

// With SEV-ES the CPUIDs after the copy are answered from the table; one
// that denies SEV ends the guest in the #VC handler, before the start-up
// sees the answer.
TEST_F(sev_startup, table_denying_sev_ends_the_guest_in_the_vc_handler) {
  sev_guest(0x7);
  write_blob();
  std::vector<table_entry> table = sound_cpuid_table;
  table[4].eax = 0x1d;
  write_cpuid_page(table);
  add_blob_node(static_cast<uint32_t>(address(blob_page)));
  EXPECT_THROW(run_startup(), machine_halted);
  EXPECT_EQ(terminations(), (std::vector<termination>{{0, 0}}));
  EXPECT_EQ(uart->transmitted, "");
  EXPECT_EQ(guest_encryption_status, 0u);
}

// --- Where the blob comes from -----------------------------------------

TEST_F(sev_startup, efi_table_wins_over_the_node) {
  sev_guest(0x7);
  write_blob();
  efi_tables({{other_guid_bytes, 0x1234}, {blob_guid_bytes, address(blob_page)}});
  add_blob_node(static_cast<uint32_t>(address(spare_page)));  // no blob there: would end the guest
  run_startup();
  EXPECT_TRUE(terminations().empty());
  EXPECT_EQ(cc_blob_address, address(blob_page));
  EXPECT_EQ(block.cc_blob_handoff, static_cast<uint32_t>(address(blob_page)));
}

TEST_F(sev_startup, efi_tables_without_the_guid_and_a_zero_node_mean_no_blob) {
  sev_guest(0x7);
  efi_tables({{other_guid_bytes, address(blob_page)}});
  write_blob();  // a blob exists, but nothing names it
  add_blob_node(0);
  block.cc_blob_handoff = 0x5a5a5a5a;
  run_startup();
  EXPECT_TRUE(terminations().empty());
  EXPECT_EQ(cc_blob_address, 0u);
  EXPECT_EQ(block.cc_blob_handoff, 0u);
  EXPECT_EQ(cpuid_page_copy.count, 0u);
  EXPECT_EQ(memory_encryption_mask, cbit);
}

TEST_F(sev_startup, only_the_first_blob_node_counts) {
  sev_guest(0x7);
  write_blob();
  add_blob_node(static_cast<uint32_t>(address(blob_page)));
  add_blob_node(static_cast<uint32_t>(address(spare_page)));  // a bad magic: would end the guest
  run_startup();
  EXPECT_TRUE(terminations().empty());
  EXPECT_EQ(cc_blob_address, address(blob_page));
}

// A node too short for its address is skipped: its bytes past the payload
// (here an address whose page holds no blob) are not read.
TEST_F(sev_startup, blob_node_shorter_than_an_address_is_skipped) {
  for (uint32_t short_bytes : {0u, 1u, 3u}) {
    SCOPED_TRACE(short_bytes);
    SetUp();
    sev_guest(0x7);
    write_blob();
    add_blob_node(static_cast<uint32_t>(address(spare_page)), short_bytes);  // a bad magic: would end the guest
    add_blob_node(static_cast<uint32_t>(address(blob_page)));
    run_startup();
    EXPECT_TRUE(terminations().empty());
    EXPECT_EQ(cc_blob_address, address(blob_page));
  }
}

// The block's field has 32 bits: a blob above 4 GiB is used at its full
// address and none is published, rather than a truncated one naming other
// memory.
TEST_F(sev_startup, blob_above_4gib_is_used_and_not_published) {
  // Low 32 bits that name memory of their own (the guest's blob page).
  void* wanted = reinterpret_cast<void*>(0x7e0000000000 + address(blob_page));
  void* p = mmap(wanted, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(p, wanted);
  auto* high = static_cast<uint8_t*>(p);
  uint64_t high_address = reinterpret_cast<uint64_t>(high);
  sev_guest(0x7);
  write_blob(high);
  efi_tables({{blob_guid_bytes, high_address}});
  block.cc_blob_handoff = 0x5a5a5a5a;
  run_startup();
  EXPECT_TRUE(terminations().empty());
  EXPECT_EQ(cc_blob_address, high_address);
  EXPECT_EQ(block.cc_blob_handoff, 0u);
  EXPECT_EQ(cpuid_page_copy.count, sound_cpuid_table.size());
  munmap(high, 4096);
}

TEST_F(sev_startup, null_block_looks_for_no_blob) {
  sev_guest(0x7);
  run_startup(nullptr);
  EXPECT_TRUE(terminations().empty());
  EXPECT_EQ(cc_blob_address, 0u);
  EXPECT_EQ(memory_encryption_mask, cbit);
}

// --- The CPUID page ----------------------------------------------------

TEST_F(sev_startup, full_cpuid_page_and_the_last_of_two_maxima) {
  sev_guest(0x7);
  write_blob();
  std::vector<table_entry> table(64, {0x7, 0, 0, 0, 0, 0});
  table[0] = sound_cpuid_table[0];
  table[1] = {0x80000000, 0, 0x8000001f, 0, 0, 0};
  table[2] = sound_cpuid_table[4];
  table[3] = {0x40000000, 0, 0x40000010, 0, 0, 0};
  table[62] = {0x80000000, 1, 0x80000021, 0, 0, 0};  // another subfunction: still leaf 0x80000000
  table[63] = {0x12345678, 0, 0, 0, 0, 0};
  write_cpuid_page(table);
  add_blob_node(static_cast<uint32_t>(address(blob_page)));
  run_startup();
  EXPECT_TRUE(terminations().empty());
  EXPECT_EQ(cpuid_page_copy.count, 64u);
  EXPECT_EQ(cpuid_page_copy.entries[63].function, 0x12345678u);
  EXPECT_EQ(snp_cpuid_ext_max, 0x80000021u);
  EXPECT_EQ(snp_cpuid_hyp_max, 0x40000010u);
  EXPECT_EQ(snp_cpuid_std_max, 0x10u);
}

TEST_F(sev_startup, maximum_without_an_entry_keeps_its_value) {
  snp_cpuid_hyp_max = 0x40000005;
  sev_guest(0x7);
  write_blob();
  add_blob_node(static_cast<uint32_t>(address(blob_page)));
  std::vector<table_entry> table = sound_cpuid_table;
  table.erase(table.begin() + 2);  // no leaf 0x40000000
  write_cpuid_page(table);
  run_startup();
  EXPECT_EQ(snp_cpuid_hyp_max, 0x40000005u);
}

TEST_F(sev_startup, vmpl0_guest_needs_no_secrets_page) {
  sev_guest(0x7);
  cc_blob* blob = write_blob();
  blob->secrets_page_address = 0;
  blob->secrets_page_length = 0;
  add_blob_node(static_cast<uint32_t>(address(blob_page)));
  run_startup();
  EXPECT_TRUE(terminations().empty());
  EXPECT_EQ(guest_vmpl, 0);
  EXPECT_EQ(memory_encryption_mask, cbit);
}

// --- Version negotiation and detection --------------------------------

TEST_F(sev_startup, ghcb_version_is_the_hypervisor_maximum_up_to_2) {
  struct row {
    uint16_t highest, lowest, agreed;
  };
  for (row r : {row{5, 1, 2}, row{2, 2, 2}, row{1, 1, 1}, row{7, 0, 2}}) {
    SCOPED_TRACE(r.highest);
    SetUp();
    sev_guest(0x3);
    machine().sev.highest_version = r.highest;
    machine().sev.lowest_version = r.lowest;
    run_startup();
    EXPECT_TRUE(terminations().empty());
    EXPECT_EQ(negotiated_ghcb_version, r.agreed);
  }
}

TEST_F(sev_startup, capability_check_decides_before_any_msr) {
  struct row {
    const char* name;
    uint32_t highest_extended, leaf_eax;
    uint64_t status;
    uint64_t cached, mask;
  };
  const row rows[] = {
      {"range ends below the leaf", 0x8000001e, 0x1f, 0x7, 0, 0},
      {"range ends at the leaf", 0x8000001f, 0x1f, 0x1, 0x1, cbit},
      {"leaf without SEV", 0x80000021, 0x1d, 0x7, 0, 0},
      {"SEV offered but not active", 0x80000021, 0x1f, 0x10, 0x10, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    machine().cpuid_table[{0x80000000, 0}] = {r.highest_extended, 0, 0, 0};
    machine().cpuid_table[{0x8000001f, 0}] = {r.leaf_eax, cbit_position, 0, 0};
    machine().msrs[0xc0010131] = r.status;
    block.cc_blob_handoff = 0x5a5a5a5a;
    run_startup();  // an MSR read where CPUID denies SEV fails the test
    EXPECT_EQ(guest_encryption_status, r.cached);
    EXPECT_EQ(memory_encryption_mask, r.mask);
    EXPECT_EQ(block.cc_blob_handoff, 0u);
    EXPECT_EQ(sev_status_msr_read(), r.cached);
  }
}

// --- The cached SNP probe ---------------------------------------------

TEST_F(sev_startup, snp_probe_without_snp_caches_nothing) {
  for (uint64_t status : {0x0ull, 0x3ull}) {
    SetUp();
    if (status) sev_guest(status);
    guest_encryption_status = status;
    use_shared_ghcb();
    install_boot_idt();
    EXPECT_FALSE(snp_probe_cached());
    EXPECT_EQ(snp_active_cached, 0);
  }
}

TEST_F(sev_startup, snp_probe_learns_an_svsm_the_start_up_did_not_see) {
  struct row {
    const char* name;
    bool table_reports_svsm;
    uint8_t vmpl_before;
    uint8_t vmpl_after;
    uint64_t area_after;
  };
  const row rows[] = {
      {"no SVSM", false, 0, 0, 0},
      {"SVSM reported, VMPL unknown", true, 0, 0xff, 0x7ff000},
      {"SVSM already known", true, 2, 2, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    sev_guest(0x7, r.table_reports_svsm ? 2 : 0);
    machine().msrs[svsm_calling_area_msr] = 0x7ff000;
    write_blob();
    std::vector<table_entry> table = sound_cpuid_table;
    if (r.table_reports_svsm) table[4].eax |= 1u << 28;
    write_cpuid_page(table);
    std::memcpy(&cpuid_page_copy, page(cpuid_page), sizeof(cpuid_page_copy));
    guest_encryption_status = 0x7;
    guest_vmpl = r.vmpl_before;
    use_shared_ghcb();
    install_boot_idt();
    EXPECT_TRUE(snp_probe_cached());
    EXPECT_EQ(snp_active_cached, 1);
    EXPECT_EQ(guest_vmpl, r.vmpl_after);
    EXPECT_EQ(svsm_calling_area_address, r.area_after);
    EXPECT_EQ(svsm_calling_area, r.area_after);
    // Once cached, the processor is not asked again.
    machine().cpuid_table.clear();
    machine().msrs[0xc0010131] = 0;
    EXPECT_TRUE(snp_probe_cached());
  }
}

TEST_F(sev_startup, snp_bit_in_status_is_bit_2) {
  for (uint64_t status : {0x0ull, 0x3ull, 0x4ull, 0x7ull, 0xfbull}) {
    guest_encryption_status = status;
    EXPECT_EQ(snp_bit_in_status(), (status & 4) != 0) << status;
  }
}

}  // namespace
