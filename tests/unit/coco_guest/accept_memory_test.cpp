// Memory acceptance against the simulated platforms: the dispatch to TDX
// acceptance or SNP validation with its stops, the boot-protocol road's
// search for the loader's bitmap table, and the bitmap's accept-range
// operation wired through the dispatch to the platform.
#include <cstring>
#include <optional>

#include "arch/cpu_identity.h"
#include "coco/accept_memory.h"
#include "coco/sev_startup.h"
#include "decompressor/boot_idt.h"
#include "coco/sev_guest_state.h"
#include "coco_guest_support.h"
#include "console_capture.h"
#include "fake_firmware.h"
#include "lib/boot_globals.h"

namespace {

using ev = memory_event;
constexpr uint64_t MiB2 = 0x200000, GiB = 0x40000000;

// Turns the reset machine into one kind of guest.
enum class guest { plain, sev, sev_es, tdx, snp, snp_svsm, snp_svsm_unlearned };

struct acceptance : ::testing::Test {
  void SetUp() override { become(guest::plain); }
  void become(guest kind) {
    reset_guest();
    tdx_probe_done = tdx_guest_cached = 0;
    snp_active_cached = 0;
    acceptance_bitmap_address = 0;
    captured_warnings().clear();
    // Validated pages need no read-back, so SNP rows may name any address.
    cpu_identity_record.filled = 1;
    cpu_identity_record.feature_words[cpu_feature_coherent_page_state / 32] =
        1u << (cpu_feature_coherent_page_state % 32);
    switch (kind) {
      case guest::plain: break;
      case guest::sev: simulate_sev_guest(0x1); break;
      case guest::sev_es: simulate_sev_guest(0x3); break;
      case guest::tdx: simulate_tdx_guest(); break;
      case guest::snp: simulate_sev_guest(0x7); break;
      case guest::snp_svsm:
        simulate_sev_guest(0x7, 2);
        attach_svsm(calling_area.address());
        guest_vmpl = 2;
        svsm_calling_area = svsm_calling_area_address = calling_area.address();
        break;
      case guest::snp_svsm_unlearned:
        // An SVSM that start-up has not seen (the EFI road): CPUID and its MSR tell.
        simulate_sev_guest(0x7, 2);
        attach_svsm(calling_area.address());
        machine().cpuid_table[{0x8000001f, 0}].eax |= 1u << 28;
        machine().msrs[0xc001f000] = calling_area.address();
        break;
    }
    if (kind >= guest::snp) {
      guest_encryption_status = 0x7;
      negotiated_ghcb_version = 2;
    }
    // CPUID of an SEV-ES guest raises #VC: the early table answers it.
    if (kind == guest::sev_es || kind >= guest::snp) install_vc_idt();
  }
  // The message of the stop accept_range_on_platform ends in, or nothing.
  std::optional<std::string> stop_of(uint64_t start, uint64_t end) {
    try {
      accept_range_on_platform(start, end);
    } catch (const fatal_stop& stop) {
      return stop.message;
    }
    return std::nullopt;
  }
  host_pages calling_area{1};
};

// What each platform shows of one call.
struct dispatch_row {
  const char* what;
  guest kind;
  uint64_t start, end;
  const char* stop;                      // null: returns
  std::vector<ev> tdx_accepts;           // in order
  std::vector<ev> sev_events;            // in order
};

TEST_F(acceptance, dispatch_per_platform) {
  const uint64_t top = ~uint64_t{0} - 0x1fff;  // the last two pages of the address space
  const dispatch_row rows[] = {
      {"no confidential platform", guest::plain, MiB2, 2 * MiB2, "Cannot accept memory: unknown platform\n", {}, {}},
      {"no platform, empty range", guest::plain, MiB2, MiB2, "Cannot accept memory: unknown platform\n", {}, {}},
      {"SEV without SNP", guest::sev, MiB2, 2 * MiB2, "Cannot accept memory: unknown platform\n", {}, {}},
      {"SEV-ES without SNP", guest::sev_es, MiB2, 2 * MiB2, "Cannot accept memory: unknown platform\n", {}, {}},
      {"TDX: largest pages", guest::tdx, GiB - MiB2, 2 * GiB + 0x1000, nullptr,
       {{ev::accepted, GiB - MiB2, 1}, {ev::accepted, GiB, 2}, {ev::accepted, 2 * GiB, 0}}, {}},
      {"TDX: empty range", guest::tdx, 0x5000, 0x5000, nullptr, {}, {}},
      {"TDX: reversed range", guest::tdx, 0x6000, 0x5000, nullptr, {}, {}},
      {"TDX: end inside a page", guest::tdx, 0x10000, 0x11800, "TDX: Failed to accept memory",
       {{ev::accepted, 0x10000, 0}}, {}},
      {"TDX: start inside a page", guest::tdx, 0x10800, 0x12000, "TDX: Failed to accept memory", {}, {}},
      {"SNP at VMPL0: each page changed, then validated", guest::snp, 0x1000, 0x3000, nullptr, {},
       {{ev::made_private, 0x1000}, {ev::validated, 0x1000}, {ev::made_private, 0x2000}, {ev::validated, 0x2000}}},
      {"SNP: empty range", guest::snp, 0x3000, 0x3000, nullptr, {}, {}},
      {"SNP: end inside a page takes the whole page", guest::snp, 0x1000, 0x1800, nullptr, {},
       {{ev::made_private, 0x1000}, {ev::validated, 0x1000}}},
      {"SNP: the top of the address space ends the walk", guest::snp, top, ~uint64_t{0}, nullptr, {},
       {{ev::made_private, top & 0x000ffffffffff000},
        {ev::validated, top},
        {ev::made_private, (top + 0x1000) & 0x000ffffffffff000},
        {ev::validated, top + 0x1000}}},
      {"SNP under an SVSM", guest::snp_svsm, 0x7000, 0x9000, nullptr, {},
       {{ev::made_private, 0x7000}, {ev::svsm_validated, 0x7000}, {ev::made_private, 0x8000},
        {ev::svsm_validated, 0x8000}}},
      {"SNP under an SVSM found through its MSR", guest::snp_svsm_unlearned, 0x7000, 0x8000, nullptr, {},
       {{ev::made_private, 0x7000}, {ev::svsm_validated, 0x7000}}},
  };
  for (const dispatch_row& r : rows) {
    SCOPED_TRACE(r.what);
    become(r.kind);
    // Unaccepted SNP memory: assigned to the guest, not validated.
    for (uint64_t a = r.start & ~uint64_t{0xfff}; a < r.end; a += 0x1000) {
      machine().sev.page(a) = {true, false};
      if (a > ~uint64_t{0} - 0x1000) break;
    }
    std::optional<std::string> stop = stop_of(r.start, r.end);
    if (r.stop) {
      EXPECT_EQ(stop, std::string(r.stop));
    } else {
      EXPECT_EQ(stop, std::nullopt);
    }
    EXPECT_EQ(machine().tdx.accepts, r.tdx_accepts);
    EXPECT_EQ(machine().sev.memory_events, r.sev_events);
    EXPECT_TRUE(machine().sev.terminations.empty());
  }
}

TEST_F(acceptance, the_platform_is_probed_once) {
  become(guest::tdx);
  EXPECT_EQ(stop_of(0, 0x1000), std::nullopt);
  EXPECT_EQ(tdx_probe_done, 1);
  EXPECT_EQ(tdx_guest_cached, 1);
  // A second call keeps the first answer: leaf 0x21 is not asked again.
  machine().cpuid_table.erase({0x21, 0});
  EXPECT_EQ(stop_of(0x1000, 0x2000), std::nullopt);
  EXPECT_EQ(machine().tdx.accepts.size(), 2u);

  // The same for the answer "no TDX": a later TDX leaf is not seen, and the
  // SNP path serves.
  become(guest::snp);
  EXPECT_EQ(stop_of(0x1000, 0x2000), std::nullopt);
  EXPECT_EQ((std::pair{tdx_probe_done, tdx_guest_cached}), (std::pair<uint8_t, uint8_t>{1, 0}));
  simulate_tdx_guest();
  EXPECT_EQ(stop_of(0x2000, 0x3000), std::nullopt);
  EXPECT_TRUE(machine().tdx.accepts.empty());
  EXPECT_EQ(machine().sev.memory_events.size(), 4u);
}

TEST_F(acceptance, tdx_vendor_text_must_be_exact) {
  struct row {
    const char* what;
    cpuid_result leaf;
  };
  const row rows[] = {
      {"eight letters then a non-blank", {0, 0x65746e49, 0x20202021, 0x5844546c}},
      {"EDX and ECX swapped", {0, 0x65746e49, 0x5844546c, 0x20202020}},
      {"no leaf 0x21", {0, 0, 0, 0}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    become(guest::plain);
    machine().tdx.present = true;  // a TDCALL would be served: the probe alone must refuse
    machine().cpuid_table[{0x21, 0}] = r.leaf;
    EXPECT_EQ(stop_of(0, 0x1000), std::string("Cannot accept memory: unknown platform\n"));
    EXPECT_EQ(machine().tdx.accept_attempts, 0);
  }
}

TEST_F(acceptance, a_refused_tdx_page_size_falls_back_and_a_refused_page_stops) {
  become(guest::tdx);
  machine().tdx.refused_accept_levels = {1};
  EXPECT_EQ(stop_of(0, MiB2), std::nullopt);
  EXPECT_EQ(machine().tdx.accepts.size(), 512u);
  machine().tdx.refused_accepts = {{MiB2 + 0x3000, 0}};
  EXPECT_EQ(stop_of(MiB2, 2 * MiB2), std::string("TDX: Failed to accept memory"));
  EXPECT_EQ(machine().tdx.accepts.size(), 512u + 3);
}

TEST_F(acceptance, snp_validation_failure_terminates) {
  become(guest::snp);
  machine().sev.scripted_pvalidate = {{0, true}};  // success reported, but nothing changed
  EXPECT_EQ(terminations_of([] { accept_range_on_platform(0x1000, 0x2000); }), (std::vector<termination>{{1, 2}}));
}

// The boot-protocol road's search for a loader's table.
struct search_row {
  const char* what;
  int firmware;           // efi_loader_64, efi_loader_32, or efi_loader_none (tag "EL16")
  bool system_table;      // the block names one
  bool bitmap;            // among the configuration tables
  uint32_t version;
  bool found;
  const char* warning;    // null: none
  const char* stop;       // null: returns
};

TEST_F(acceptance, finding_the_loaders_table) {
  const search_row rows[] = {
      {"no EFI boot", efi_loader_none, true, true, 1, false, nullptr, nullptr},
      {"64-bit firmware", efi_loader_64, true, true, 1, true, nullptr, nullptr},
      {"32-bit firmware", efi_loader_32, true, true, 1, true, nullptr, nullptr},
      {"no bitmap among the tables", efi_loader_64, true, false, 1, false, nullptr, nullptr},
      {"no system table", efi_loader_64, false, true, 1, false, "EFI config table not found.", nullptr},
      {"version 2", efi_loader_64, true, true, 2, false, nullptr, "Unknown version of unaccepted memory table\n"},
      {"version 0", efi_loader_32, true, true, 0, false, nullptr, "Unknown version of unaccepted memory table\n"},
  };
  const guid_bytes bitmap_guid = {0x3c, 0xde, 0xd1, 0xd5, 0x5c, 0x10, 0xf9, 0x44,
                                  0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31};
  const guid_bytes other_guid = {0x3c, 0xde, 0xd1, 0xd5, 0x5c, 0x10, 0xf9, 0x44,
                                 0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x32};
  for (const search_row& r : rows) {
    SCOPED_TRACE(r.what);
    become(guest::tdx);
    mapped_memory table(4096);
    table.put<uint32_t>(0, r.version);
    std::vector<fake_config_entry> entries = {{other_guid, 0x1234}};
    if (r.bitmap) entries.push_back({bitmap_guid, table.address(0)});
    fake_firmware firmware(r.firmware == efi_loader_32 ? efi_loader_32 : efi_loader_64, entries);
    boot_parameter_block block;
    std::memset(&block, 0, sizeof block);
    firmware.describe_in(block);
    if (r.firmware == efi_loader_none) std::memcpy(&block.efi_loader.loader_tag, "EL16", 4);
    if (!r.system_table) block.efi_loader.system_table_low = block.efi_loader.system_table_high = 0;
    active_boot_block = &block;
    std::optional<std::string> stop;
    bool found = false;
    try {
      found = find_acceptance_bitmap();
    } catch (const fatal_stop& s) {
      stop = s.message;
    }
    EXPECT_EQ(stop, r.stop ? std::optional<std::string>(r.stop) : std::nullopt);
    EXPECT_EQ(found, r.found);
    EXPECT_EQ(acceptance_bitmap_address, r.found ? table.address(0) : 0);
    EXPECT_EQ(captured_warnings(), r.warning ? std::vector<std::string>{r.warning} : std::vector<std::string>{});
    EXPECT_EQ(machine().tdx.accept_attempts, 0) << "finding accepts nothing";
  }
}

// The bitmap's accept-range operation through the dispatch to the simulated
// TDX module: what the module accepted and which bits are left.
struct range_row {
  const char* what;
  uint64_t start, size;
  std::vector<std::pair<uint64_t, uint64_t>> accepted;  // [first page, end) runs, in order
  uint8_t bits_left;
};

TEST_F(acceptance, bitmap_ranges_reach_the_module) {
  constexpr uint64_t base = 0x40000000;
  // Units 1, 2, 5 and 7 unaccepted, eight units covered.
  constexpr uint8_t bits = 0xa6;
  auto unit = [](uint64_t i) { return base + i * MiB2; };
  const range_row rows[] = {
      {"one unit touched by a byte", unit(1) + 0x1000, 1, {{unit(1), unit(2)}}, 0xa4},
      {"size 0 inside a set unit", unit(2) + 0x100000, 0, {{unit(2), unit(3)}}, 0xa2},
      {"runs of set units", unit(0), unit(8) - unit(0), {{unit(1), unit(3)}, {unit(5), unit(6)}, {unit(7), unit(8)}}, 0},
      {"below the table", 0x1000000, 0x200000, {}, bits},
      {"ending at the table's base", 0, base, {}, bits},
      {"above the coverage", unit(8), MiB2, {}, bits},
      {"a size past the address space saturates", unit(5), ~uint64_t{0}, {{unit(5), unit(6)}, {unit(7), unit(8)}}, 0x06},
      {"from below to the top", 0x1000, ~uint64_t{0} - 0x1000, {{unit(1), unit(3)}, {unit(5), unit(6)}, {unit(7), unit(8)}}, 0},
  };
  for (const range_row& r : rows) {
    SCOPED_TRACE(r.what);
    become(guest::tdx);
    mapped_memory memory(4096);
    // version, unit size, base, bitmap bytes, then the bitmap.
    memory.put<uint32_t>(0, 1);
    memory.put<uint32_t>(4, MiB2);
    memory.put<uint64_t>(8, base);
    memory.put<uint64_t>(0x10, 1);
    memory.put<uint8_t>(0x18, bits);
    acceptance_bitmap_address = memory.address(0);
    accept_unaccepted_range(r.start, r.size);
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (const ev& e : machine().tdx.accepts) {
      uint64_t end = e.address + (0x1000ull << (9 * e.level));
      if (!runs.empty() && runs.back().second == e.address) {
        runs.back().second = end;
      } else {
        runs.emplace_back(e.address, end);
      }
    }
    EXPECT_EQ(runs, r.accepted);
    EXPECT_EQ(*memory.at(0x18), r.bits_left);
    EXPECT_EQ(*memory.at(0x19), 0) << "no byte past the bitmap is written";
  }
}

}  // namespace
