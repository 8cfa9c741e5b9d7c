// The seed table against the simulated firmware: the sources in order, the
// variable consumed, an earlier stage's table carried over up to 512 bytes
// and released only after the new one is installed, the fallback from the
// raw algorithm, and every failure path with its messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>

#include "efistub/firmware_calls.h"
#include "efistub/random_seed.h"
#include "scripted_services.h"
#include "simulated_firmware.h"

namespace {

// Half of the variable's key; the other half is seed_table_guid, the same GUID that names the
// configuration table.
const std::u16string random_seed = u"RandomSeed";
// Differs from the EFI_DEVICE_ERROR used for the RNG, so a test can tell which failing source's
// status publish_seed_table returned.
constexpr efi_status write_protected = efi_error_bit | 8;
const char* const allocation_failed = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const char* const no_seed = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
const char* const retaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// Successive bytes counted up from a start value, wrapping past 0xff. The differing starts keep
// sources apart in a joined seed: counting(32, 0x80) runs 0x80 to 0x9f, counting(16, 0x20) runs
// 0x20 to 0x2f.
std::vector<uint8_t> counting(size_t n, uint8_t from) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Each test offers some sources, calls publish() once or more, and then reads the result back out
// of the simulated firmware: its configuration tables, variables, pool, call log and console. The
// parameter is the firmware's pointer width.
class SeedTable : public testing::TestWithParam<firmware_width> {
 protected:
  simulated_firmware fw{GetParam()};
  std::vector<uint8_t> fresh = counting(32, 0x80);

  void offer_rng() {
    fw.add_rng_protocol();
    fw.rng_bytes = fresh;
  }
  void offer_variable(const std::vector<uint8_t>& bytes) {
    fw.variables[{random_seed, simulated_firmware::guid_key(seed_table_guid)}] = {7, bytes};
  }
  bool variable_left() const {
    return fw.variables.count({random_seed, simulated_firmware::guid_key(seed_table_guid)}) != 0;
  }
  // An earlier stage's table in pool memory, installed.
  seed_table_record* earlier_table(uint32_t length) {
    uint64_t address = 0;
    // Four bytes for seed_length, then the seed itself. The block comes from the simulated pool,
    // so tests can see in fw.pool whether it was released.
    EXPECT_EQ(fw.allocate_pool(EfiACPIReclaimMemory, 4 + length, &address), EFI_SUCCESS);
    auto* table = reinterpret_cast<seed_table_record*>(address);
    table->seed_length = length;
    // The pattern starts with 1, so seed_data[0] == 1 later shows that the table was not wiped.
    for (uint32_t i = 0; i < length; i++) table->seed_data[i] = static_cast<uint8_t>(i * 7 + 1);
    fw.add_configuration_table(seed_table_guid, reinterpret_cast<uint64_t>(table));
    return table;
  }
  const seed_table_record* installed() const {
    for (const auto& t : fw.configuration_tables)
      if (t.guid == seed_table_guid) return reinterpret_cast<const seed_table_record*>(t.table);
    return nullptr;
  }
  std::vector<uint8_t> installed_seed() const {
    const seed_table_record* t = installed();
    if (!t) return {};
    return {t->seed_data, t->seed_data + t->seed_length};
  }
  efi_status publish() {
    efi_status status = 0;
    // The status comes back through a captured local, since the call itself is made inside the
    // callable handed to run_on_low_stack.
    fw.run_on_low_stack([&] { status = publish_seed_table(); });
    return status;
  }
};

// With no protocol, variable or earlier table the stub gives up before asking for any memory, and
// the missing sources are not worth a warning.
TEST_P(SeedTable, NothingToGatherIsSilent) {
  EXPECT_EQ(publish(), EFI_NOT_FOUND);
  EXPECT_EQ(installed(), nullptr);
  EXPECT_EQ(fw.count_calls("AllocatePool"), 0);
  EXPECT_TRUE(fw.console_text.empty());
}

TEST_P(SeedTable, FreshBytesThenVariableThenEarlierSeed) {
  offer_rng();
  std::vector<uint8_t> variable = counting(16, 0x20);
  offer_variable(variable);
  seed_table_record* earlier = earlier_table(512);
  // Copied before publishing, because success wipes the earlier record and the comparison below
  // still needs its bytes.
  std::vector<uint8_t> carried(earlier->seed_data, earlier->seed_data + 512);

  ASSERT_EQ(publish(), EFI_SUCCESS);
  std::vector<uint8_t> expected = fresh;
  expected.insert(expected.end(), variable.begin(), variable.end());
  expected.insert(expected.end(), carried.begin(), carried.end());
  EXPECT_EQ(installed_seed(), expected);
  EXPECT_NE(installed(), earlier);
  ASSERT_EQ(fw.rng_calls.size(), 1u);
  EXPECT_FALSE(fw.rng_calls[0].default_algorithm);
  EXPECT_EQ(fw.rng_calls[0].algorithm, EFI_RNG_ALGORITHM_RAW);
  EXPECT_EQ(fw.rng_calls[0].size, 32u);
  EXPECT_FALSE(variable_left()) << "the variable's seed must not be handed out twice";
  // The earlier table: wiped, its length kept, released after the new one went in.
  EXPECT_EQ(earlier->seed_length, 512u);
  EXPECT_EQ(std::count(earlier->seed_data, earlier->seed_data + 512, 0), 512);
  EXPECT_EQ(fw.pool.count(reinterpret_cast<uint64_t>(earlier)), 0u);
  // The block is exactly as large as its parts: 4 + 32 + 16 + 512 = 564 bytes.
  EXPECT_EQ(fw.pool.at(reinterpret_cast<uint64_t>(installed())), 4u + 32 + 16 + 512);
  auto placed = std::find_if(fw.regions.begin(), fw.regions.end(), [&](const memory_region& r) {
    return r.start == reinterpret_cast<uint64_t>(installed());
  });
  ASSERT_NE(placed, fw.regions.end());
  EXPECT_EQ(placed->type, EfiACPIReclaimMemory) << "the kernel proper must find it after the exit";
  EXPECT_TRUE(fw.console_text.empty());
}

// 513 is the first length past the limit. A table whose seed is not carried over is not released
// either, though the new table takes its place in the configuration tables.
TEST_P(SeedTable, EarlierSeedOver512BytesIsNeitherUsedNorFreed) {
  offer_rng();
  seed_table_record* earlier = earlier_table(513);
  ASSERT_EQ(publish(), EFI_SUCCESS);
  EXPECT_EQ(installed_seed(), fresh);
  EXPECT_EQ(fw.pool.count(reinterpret_cast<uint64_t>(earlier)), 1u);
  EXPECT_EQ(earlier->seed_data[0], 1) << "left as it was";
}

TEST_P(SeedTable, VariableAloneMakesTheSeed) {
  std::vector<uint8_t> variable = counting(40, 3);
  offer_variable(variable);
  ASSERT_EQ(publish(), EFI_SUCCESS);
  EXPECT_EQ(installed_seed(), variable);
  EXPECT_FALSE(variable_left());
}

TEST_P(SeedTable, RawAlgorithmUnsupportedAsksForTheDefault) {
  offer_rng();
  // This status answers both requests, so the default algorithm fails as well and the variable has
  // to supply the whole seed.
  fw.rng_status = EFI_UNSUPPORTED;
  std::vector<uint8_t> variable = counting(8, 9);
  offer_variable(variable);
  ASSERT_EQ(publish(), EFI_SUCCESS);
  ASSERT_EQ(fw.rng_calls.size(), 2u);
  EXPECT_FALSE(fw.rng_calls[0].default_algorithm);
  EXPECT_TRUE(fw.rng_calls[1].default_algorithm);
  EXPECT_EQ(fw.rng_calls[1].size, 32u);
  EXPECT_EQ(installed_seed(), variable) << "no firmware bytes counted";
}

// Only EFI_UNSUPPORTED leads to a second request. After a device error the stub moves on to the
// variable, which is enough for success.
TEST_P(SeedTable, OtherRngFailureIsNotRetried) {
  offer_rng();
  fw.rng_status = EFI_DEVICE_ERROR;
  offer_variable({1, 2, 3});
  ASSERT_EQ(publish(), EFI_SUCCESS);
  EXPECT_EQ(fw.rng_calls.size(), 1u);
  EXPECT_EQ(installed_seed(), (std::vector<uint8_t>{1, 2, 3}));
}

// An earlier seed alone does not justify a new record. The RNG's status is returned, the record
// already allocated is freed again, and the earlier table stays installed and unwiped.
TEST_P(SeedTable, OnlyAnEarlierSeedDiscardsTheRecordAndKeepsTheEarlierTable) {
  offer_rng();
  fw.rng_status = EFI_DEVICE_ERROR;
  seed_table_record* earlier = earlier_table(64);
  EXPECT_EQ(publish(), EFI_DEVICE_ERROR);
  EXPECT_EQ(installed(), earlier);
  EXPECT_EQ(earlier->seed_data[0], 1);
  EXPECT_EQ(fw.pool.size(), 1u) << "only the earlier table is left";
  EXPECT_EQ(fw.console_utf8(), std::string(no_seed) + retaining);
}

TEST_P(SeedTable, AllocationFailureWarns) {
  offer_rng();
  earlier_table(16);
  // Set after earlier_table(), which allocates from the same simulated pool and would fail too.
  fw.allocation_failure = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(publish(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.console_utf8(), std::string(allocation_failed) + retaining);
  fw.console_text.clear();
  fw.install_configuration_table(&seed_table_guid, 0);  // the system table forgets it too
  EXPECT_EQ(publish(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.console_utf8(), allocation_failed) << "no earlier table, no retaining line";
}

INSTANTIATE_TEST_SUITE_P(firmware, SeedTable, testing::Values(firmware_width::w64, firmware_width::w32),
                         [](const auto& info) { return info.param == firmware_width::w64 ? "x64" : "ia32"; });

// ---- scripted services (64-bit firmware) ----------------------------------------

service_script get_rng_script{"GetRNG"}, set_variable_script{"SetVariable"};
// The scripts live at namespace scope because script_slot takes them as template arguments, which
// requires static storage duration.
service_script install_seed_script{"InstallConfigurationTable"};

// Puts scripts in front of three services. Each scripted answer serves one call in place of the
// simulation; once the answers run out, calls go through to the simulated service. This lets one
// call fail while the next succeeds, which fw.rng_status cannot do.
class ScriptedSeedTable : public SeedTable {
 protected:
  void SetUp() override {
    // Must come first: the GetRNG slot patched below sits in the protocol this adds, found as the
    // last located protocol.
    offer_rng();
    const auto& rng = *static_cast<const efi_rng_protocol<uint64_t>*>(fw.located_protocols.back().second);
    script_slot<get_rng_script, void*, const efi_guid*, uint64_t, void*>(rng.get_rng, {});
    script_slot<set_variable_script, const uint16_t*, const efi_guid*, uint32_t, uint64_t, const void*>(
        runtime_services<uint64_t>().set_variable, {});
    script_slot<install_seed_script, const efi_guid*, void*>(boot_services<uint64_t>().install_configuration_table, {});
  }
};

TEST_P(ScriptedSeedTable, DefaultAlgorithmAfterRawUnsupported) {
  get_rng_script.answers = {EFI_UNSUPPORTED};
  ASSERT_EQ(publish(), EFI_SUCCESS);
  EXPECT_EQ(fw.count_calls("GetRNG"), 2) << "the scripted raw request, then the default";
  EXPECT_EQ(*reinterpret_cast<const efi_guid*>(get_rng_script.last_arguments.at(1)), EFI_RNG_ALGORITHM_RAW);
  // Two calls were counted but just one reached the simulation, since the script answered the raw
  // request itself.
  ASSERT_EQ(fw.rng_calls.size(), 1u);
  EXPECT_TRUE(fw.rng_calls[0].default_algorithm);
  EXPECT_EQ(installed_seed(), fresh);
}

TEST_P(ScriptedSeedTable, VariableThatCannotBeDeletedCountsNothing) {
  offer_variable(counting(12, 0x40));
  set_variable_script.answers = {EFI_DEVICE_ERROR};
  ASSERT_EQ(publish(), EFI_SUCCESS);
  EXPECT_EQ(installed_seed(), fresh);
  const seed_table_record* record = installed();
  // The record was allocated with room for the variable, so its 12 bytes lie at offsets 32 to 43,
  // inside the block but past a seed_length of 32.
  EXPECT_EQ(std::count(record->seed_data + 32, record->seed_data + 44, 0), 12) << "the bytes read are wiped";

  // With no other source the record is dropped.
  fw.install_configuration_table(&seed_table_guid, 0);  // the system table forgets it too
  fw.rng_status = EFI_DEVICE_ERROR;
  // The variable is still present after the first failed deletion, so it is read again. Its
  // deletion status, coming after the RNG's, is the one returned.
  set_variable_script.answers = {write_protected};
  EXPECT_EQ(publish(), write_protected);
  EXPECT_EQ(installed(), nullptr);
  EXPECT_EQ(fw.console_utf8(), no_seed);
}

TEST_P(ScriptedSeedTable, FailedInstallationWipesTheRecordAndKeepsTheEarlierTable) {
  offer_variable(counting(12, 0x40));
  seed_table_record* earlier = earlier_table(100);
  install_seed_script.answers = {EFI_OUT_OF_RESOURCES};
  EXPECT_EQ(publish(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(installed(), earlier);
  EXPECT_EQ(earlier->seed_data[0], 1);
  // The record was never listed in the configuration tables, so its address is taken from the
  // second argument of the refused call. All 148 bytes must be zero, the length field included.
  auto* record = reinterpret_cast<const uint8_t*>(install_seed_script.last_arguments.at(1));
  EXPECT_EQ(std::count(record, record + 4 + 32 + 12 + 100, 0), 4 + 32 + 12 + 100) << "seed left in freed pool";
  EXPECT_EQ(fw.pool.size(), 1u);
  EXPECT_FALSE(variable_left()) << "its bytes went with the discarded record";
  EXPECT_EQ(fw.console_utf8(), std::string(no_seed) + retaining);
}

// A variable size that does not fit 32 bits asks for an impossible pool.
uint64_t real_get_variable;
// Answers the sizing call, recognised by its null data pointer, with 4 GiB + 16 bytes. Cut to 32
// bits that would be a plausible 16. Calls with a buffer go on to the real service.
efi_status EFIAPI huge_variable(const uint16_t* name, const efi_guid* vendor, uint32_t* attributes, uint64_t* size,
                                void* data) {
  if (!data) {
    simulated_firmware::current().enter("GetVariable", {});
    *size = (uint64_t{1} << 32) + 16;
    return EFI_BUFFER_TOO_SMALL;
  }
  return call_native(real_get_variable, name, vendor, attributes, size, data);
}

service_script allocate_pool_script{"AllocatePool"};

TEST_P(ScriptedSeedTable, VariableSizeBeyond32BitsIsNotCut) {
  auto& slot = const_cast<uint64_t&>(runtime_services<uint64_t>().get_variable);
  // Saved before the slot is overwritten; otherwise huge_variable would forward to itself.
  real_get_variable = slot;
  slot = reinterpret_cast<uint64_t>(&huge_variable);
  // Firmware refuses a pool of all ones (the simulation's pool does not).
  script_slot<allocate_pool_script, uint32_t, uint64_t, void**>(boot_services<uint64_t>().allocate_pool,
                                                               {EFI_OUT_OF_RESOURCES});
  EXPECT_EQ(publish(), EFI_OUT_OF_RESOURCES);
  // All ones is what the size computation yields when the parts do not fit, so the allocation is
  // still attempted and firmware does the refusing.
  EXPECT_EQ(allocate_pool_script.last_arguments.at(1), ~0ull) << "the request was cut to fit";
  EXPECT_EQ(fw.console_utf8(), allocation_failed);
}

// The scripts patch uint64_t service tables, so this suite runs on 64-bit firmware only.
INSTANTIATE_TEST_SUITE_P(firmware, ScriptedSeedTable, testing::Values(firmware_width::w64),
                         [](const auto&) { return "x64"; });

}  // namespace
