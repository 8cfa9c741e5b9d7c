// Measured boot and the firmware variables on the simulated firmware of
// both layouts: tagged events through TCG2 or the confidential-computing
// protocol, the event-log table from crypto-agile and TCG 1.2 logs with
// final events, the memory-overwrite request, and the Secure Boot verdict
// for each combination of variables.
#include <gtest/gtest.h>

#include <cstring>

#include "efistub/firmware_services.h"
#include "efistub/measurement_protocols.h"
#include "efistub/secure_boot.h"
#include "efistub/tpm_measurement.h"
#include "image/boot_parameter_block.h"
#include "lib/stub_options.h"
#include "simulated_firmware.h"
#include "simulated_machine.h"
#include "simulated_measurement.h"

namespace {

// Appends x low byte first whatever the host's byte order, so the bytes built below have the
// little-endian layout of the real structures: 0x8f3b22ec becomes ec 22 3b 8f.
void put_u32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void put_u16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// Algorithm numbers as they stand in log entries. spec_id_entry lists the first two; sm3 is not in
// that list, which is why an entry using it fails the size check.
constexpr uint16_t sha1 = 0x4, sha256 = 0xb, sm3 = 0x12;

// The log's header event ("Spec ID Event03") listing SHA-1 (20) and SHA-256 (32).
std::vector<uint8_t> spec_id_entry(const char* signature = "Spec ID Event03", uint32_t algorithms = 2) {
  std::vector<uint8_t> e;
  // The header event keeps the TCG 1.2 layout even in a crypto-agile log: PCR, type and one
  // 20-byte digest, with no digest count.
  put_u32(e, 0);
  put_u32(e, ev_no_action);
  e.insert(e.end(), 20, 0);
  // Copies exactly 16 bytes, so a signature must have that many: "Spec ID Event03" is 15
  // characters plus its terminating zero.
  std::vector<uint8_t> data(signature, signature + 16);
  put_u32(data, 0);                              // platform class
  data.insert(data.end(), {0, 2, 0, 2});         // version, errata, uintn size
  put_u32(data, algorithms);
  // Pairs of algorithm number and digest size. The sizes of later entries are worked out from this
  // list, so it must agree with the digests that event2 writes.
  put_u16(data, sha1);
  put_u16(data, 20);
  put_u16(data, sha256);
  put_u16(data, 32);
  data.push_back(0);  // vendor info size
  // Written once data is complete, because the size stands before the bytes it counts: 16 + 4 + 4
  // + 4 + 8 + 1 = 37.
  put_u32(e, static_cast<uint32_t>(data.size()));
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

// A TCG_PCR_EVENT2 with digests of the given algorithms (sizes as listed).
std::vector<uint8_t> event2(uint32_t pcr, uint32_t type, std::vector<uint16_t> algorithms, size_t data_bytes) {
  std::vector<uint8_t> e;
  put_u32(e, pcr);
  put_u32(e, type);
  put_u32(e, static_cast<uint32_t>(algorithms.size()));
  for (uint16_t a : algorithms) {
    put_u16(e, a);
    // SHA-256 and SM3 digests are both 32 bytes long, which leaves sha1 as the one special case.
    // The fill byte is the algorithm number's low byte, 0x0b for SHA-256.
    e.insert(e.end(), a == sha1 ? 20 : 32, static_cast<uint8_t>(a));
  }
  put_u32(e, static_cast<uint32_t>(data_bytes));
  e.insert(e.end(), data_bytes, 0x77);
  return e;
}

// A TCG_PCR_EVENT (1.2 format).
std::vector<uint8_t> event1(uint32_t pcr, size_t data_bytes) {
  std::vector<uint8_t> e;
  put_u32(e, pcr);
  put_u32(e, 0xd);
  e.insert(e.end(), 20, 0x11);
  put_u32(e, static_cast<uint32_t>(data_bytes));
  e.insert(e.end(), data_bytes, 0x22);
  return e;
}

// Gives each test a fresh simulated firmware of the parameter's width. A log test attaches a
// simulated_measurement to fw, hands it addresses from place_log, calls publish() and then reads
// the result back through published(), the pool and the console text.
class MeasuredBoot : public ::testing::TestWithParam<firmware_width> {
 protected:
  // The simulated machine and the message threshold live outside the fixture. Setting them again
  // here keeps a change made by one test from reaching the console comparisons of the next.
  void SetUp() override {
    reset_simulated_machine();
    stub_message_threshold = default_message_threshold;
  }
  simulated_firmware fw{GetParam()};
  void low(const std::function<void()>& body) { fw.run_on_low_stack(body); }

  // Log entries laid out back to back in firmware memory; the address of
  // each entry.
  std::vector<uint64_t> place_log(const std::vector<std::vector<uint8_t>>& entries) {
    size_t total = 0;
    for (const auto& e : entries) total += e.size();
    // A single allocation without alignment keeps the entries contiguous. The difference between
    // two returned addresses is then the size of the entries between them, which the length checks
    // rely on.
    uint8_t* p = static_cast<uint8_t*>(fw.firmware_allocate(total, 1));
    std::vector<uint64_t> addresses;
    for (const auto& e : entries) {
      addresses.push_back(reinterpret_cast<uintptr_t>(p));
      std::memcpy(p, e.data(), e.size());
      p += e.size();
    }
    return addresses;
  }
  // A final-events table holding the entries.
  void add_final_events(const efi_guid& guid, const std::vector<std::vector<uint8_t>>& entries, uint64_t count) {
    std::vector<uint8_t> table;
    // Version 1 and then the count, both 64 bits wide and written as two halves with the low one
    // first; the events start at offset 16.
    put_u32(table, 1);
    put_u32(table, 0);
    put_u32(table, static_cast<uint32_t>(count));
    put_u32(table, static_cast<uint32_t>(count >> 32));
    for (const auto& e : entries) table.insert(table.end(), e.begin(), e.end());
    void* p = fw.firmware_allocate(table.size(), 8);
    std::memcpy(p, table.data(), table.size());
    fw.add_configuration_table(guid, reinterpret_cast<uintptr_t>(p));
  }
  // Returns the first table under the GUID, or nullptr when none was published, so tests assert on
  // the pointer before reading through it.
  const event_log_table* published() const {
    for (const auto& e : fw.configuration_tables)
      if (e.guid == event_log_table_guid) return reinterpret_cast<const event_log_table*>(e.table);
    return nullptr;
  }
  void publish() {
    low([] { publish_event_log_table(); });
  }
};

// ---- measure_boot_event ---------------------------------------------------------------

std::vector<uint8_t> expected_record(uint32_t register_index, uint32_t tag, const char* description) {
  // Counts the terminating zero, which is part of the event data: "Zobri initrd" gives 13.
  const uint32_t length = static_cast<uint32_t>(std::strlen(description) + 1);
  std::vector<uint8_t> r;
  // 26 is the size field itself (4), the header (14), the tag (4) and the data length (4). "Zobri
  // initrd" makes a record of 26 + 13 = 39 bytes.
  put_u32(r, 26 + length);
  // The header's size includes this field: 4 + 2 for the version + 4 for the register index + 4
  // for the event type.
  put_u32(r, 14);
  put_u16(r, 1);
  put_u32(r, register_index);
  put_u32(r, 6);
  put_u32(r, tag);
  put_u32(r, length);
  r.insert(r.end(), description, description + length);
  return r;
}

// Event number 0 selects the initrd tag and description, 1 those of the load options. The second
// call passes 3 of the 5 bytes, so the length argument must decide how much is measured.
TEST_P(MeasuredBoot, EachEventIsATaggedEventOfItsOwnInPcr9) {
  simulated_measurement tpm(fw, simulated_measurement::kind::tcg2);
  static const uint8_t data[] = {9, 8, 7, 6, 5};
  low([&] {
    EXPECT_EQ(measure_boot_event(reinterpret_cast<uintptr_t>(data), sizeof data, 0), EFI_SUCCESS);
    EXPECT_EQ(measure_boot_event(reinterpret_cast<uintptr_t>(data), 3, 1), EFI_SUCCESS);
  });
  // Asserted rather than expected, because the lines below index both elements.
  ASSERT_EQ(tpm.extensions.size(), 2u);
  EXPECT_EQ(tpm.extensions[0].event, expected_record(9, 0x8f3b22ec, "Zobri initrd"));
  EXPECT_EQ(tpm.extensions[1].event, expected_record(9, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"));
  EXPECT_EQ(tpm.extensions[0].data, std::vector<uint8_t>(data, data + 5));
  EXPECT_EQ(tpm.extensions[1].data, std::vector<uint8_t>(data, data + 3));
  for (const auto& e : tpm.extensions) {
    EXPECT_EQ(e.flags, 0u);
    EXPECT_TRUE(e.event_in_pool);
  }
  EXPECT_TRUE(fw.pool.empty()) << "each record is freed";
  // TCG2 takes PCR numbers as they are, so 9 goes into the record without a mapping call.
  EXPECT_EQ(fw.count_calls("MapPcrToMrIndex"), 0);
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST_P(MeasuredBoot, AConfidentialGuestLogsIntoTheRegisterItsProtocolNamesForPcr9) {
  simulated_measurement cc(fw, simulated_measurement::kind::cc);
  // Chosen to differ from 9: the protocol is asked to map PCR 9, and the record must then carry
  // the answer 4.
  cc.mr_index = 4;
  static const uint8_t data[] = {1};
  low([&] { EXPECT_EQ(measure_boot_event(reinterpret_cast<uintptr_t>(data), 1, 0), EFI_SUCCESS); });
  EXPECT_EQ(cc.mapped_pcrs, std::vector<uint32_t>{9});
  ASSERT_EQ(cc.extensions.size(), 1u);
  EXPECT_EQ(cc.extensions[0].event, expected_record(4, 0x8f3b22ec, "Zobri initrd"));
}

// The rows follow the steps: map the register, allocate the record, extend. The first two failures
// stop before the extension, hence 0 recorded calls; in the third the simulation records the call
// and answers with an error, hence 1. In each row the caller gets the status and the pool ends up
// empty.
TEST_P(MeasuredBoot, FailuresWarnWithTheEventAndTheirStatus) {
  struct row {
    const char* name;
    simulated_measurement::kind kind;
    std::function<void(simulated_measurement&)> break_it;
    efi_status status;
    size_t extensions;
  } rows[] = {
      {"register mapping fails", simulated_measurement::kind::cc,
       [](auto& m) { m.map_answer = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR, 0},
      {"no pool for the record", simulated_measurement::kind::tcg2,
       [this](auto&) { fw.pool_failure = EFI_OUT_OF_RESOURCES; }, EFI_OUT_OF_RESOURCES, 0},
      {"the extension fails", simulated_measurement::kind::tcg2,
       [](auto& m) { m.extend_answer = EFI_SECURITY_VIOLATION; }, EFI_SECURITY_VIOLATION, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    {
      simulated_measurement m(fw, r.kind);
      r.break_it(m);
      static const uint8_t data[] = {1, 2};
      low([&] { EXPECT_EQ(measure_boot_event(reinterpret_cast<uintptr_t>(data), 2, 1), r.status); });
      EXPECT_EQ(m.extensions.size(), r.extensions);
      char line[100];
      // Both layouts must print the same 64-bit status, although 32-bit firmware returns narrower
      // status values.
      std::snprintf(line, sizeof line, "EFI stub: WARNING: Failed to measure data for event 1: 0x%llx\r\n",
                    static_cast<unsigned long long>(r.status));
      EXPECT_EQ(fw.console_utf8(), line);
      EXPECT_TRUE(fw.pool.empty());
    }
    // m is out of scope here, so its registration has to go too, or the next row could locate a
    // protocol whose simulation no longer exists. A leftover pool_failure would likewise give the
    // next row the wrong error.
    fw.located_protocols.clear();
    fw.pool_failure.reset();
    fw.console_text.clear();
  }
}

TEST_P(MeasuredBoot, Tcg2IsPreferredOverTheConfidentialProtocol) {
  simulated_measurement tpm(fw, simulated_measurement::kind::tcg2);
  // A second protocol record under the other GUID, which must not be used.
  fw.located_protocols.push_back({cc_measurement_protocol_guid, fw.firmware_allocate(64, 8)});
  static const uint8_t data[] = {1};
  low([&] { EXPECT_EQ(measure_boot_event(reinterpret_cast<uintptr_t>(data), 1, 0), EFI_SUCCESS); });
  EXPECT_EQ(tpm.extensions.size(), 1u);
  // One lookup shows that finding TCG2 ends the search; asking for the other protocol as well
  // would make it 2.
  EXPECT_EQ(fw.count_calls("LocateProtocol"), 1);
}

// ---- the event-log table -----------------------------------------------------------------

TEST_P(MeasuredBoot, ACryptoAgileLogIsCopiedWithItsFinalEvents) {
  simulated_measurement tpm(fw, simulated_measurement::kind::tcg2);
  // The entries take 69, 82 and 111 bytes, 262 together.
  const std::vector<std::vector<uint8_t>> entries = {spec_id_entry(), event2(0, 8, {sha1, sha256}, 10),
                                                     event2(9, 6, {sha1, sha256}, 39)};
  const auto at = place_log(entries);
  // The firmware reports where the log and its last entry start, not how long the log is. The
  // length is at[2] - at[0] = 151 plus the last entry's 111 bytes, a size worked out from the
  // header event's algorithm list.
  tpm.logs[2] = {EFI_SUCCESS, at[0], at[2]};
  // 77 + 72 + 372 = 521 bytes. The second event holds its digests in reverse order, so their sizes
  // have to be looked up by algorithm number and not by position.
  const std::vector<std::vector<uint8_t>> finals = {event2(9, 6, {sha1, sha256}, 5), event2(9, 6, {sha256, sha1}, 0),
                                                    event2(1, 1, {sha1, sha256}, 300)};
  add_final_events(tcg2_final_events_table_guid, finals, 3);
  add_final_events(cc_final_events_table_guid, {event2(1, 1, {sha1, sha256}, 1)}, 1);  // not this protocol's
  publish();
  const event_log_table* t = published();
  ASSERT_NE(t, nullptr);
  size_t log_bytes = 0;
  for (const auto& e : entries) log_bytes += e.size();
  EXPECT_EQ(t->log_length, log_bytes);
  EXPECT_EQ(t->final_preboot_length, finals[0].size() + finals[1].size() + finals[2].size());
  EXPECT_EQ(t->log_format, 2);
  EXPECT_EQ(std::memcmp(t->log_data, reinterpret_cast<const void*>(at[0]), log_bytes), 0);
  // These bytes follow the copied log and belong to no entry, so zeros here mean that the block
  // was cleared.
  for (int i = 0; i < 3; i++) EXPECT_EQ(t->log_data[log_bytes + i], 0) << "trailing byte " << i;
  // 262 + 12 = 274 bytes: the final events are measured for final_preboot_length but not copied
  // into the table.
  EXPECT_EQ(fw.pool.at(reinterpret_cast<uintptr_t>(t)), log_bytes + 12);
  bool reclaimable = false;
  // An operating system leaves ACPI reclaimable memory alone until it has finished with the tables
  // there, so the log outlives boot services.
  for (const auto& r : fw.regions)
    reclaimable |= r.type == EfiACPIReclaimMemory && r.start == reinterpret_cast<uintptr_t>(t);
  EXPECT_TRUE(reclaimable) << "ACPI reclaimable pool";
  // Format 1 is the fallback, and it is not asked for once format 2 has produced a log.
  EXPECT_EQ(tpm.formats_asked, std::vector<uint32_t>{2});
  EXPECT_EQ(fw.console_utf8(), "");
}

// Where there is a table it holds three 77-byte events, so the count alone decides the result: 2
// gives 154 bytes. The count acts as a signed 32-bit number: 0x80000001 is negative and gives 0,
// while 0x100000001 keeps its low half, 1.
TEST_P(MeasuredBoot, FinalEventsCountedAsTheirTableSays) {
  struct row {
    const char* name;
    bool table;
    uint64_t count;
    uint32_t expected;  // in units of one 5-byte-data event
  } rows[] = {
      {"no final-events table", false, 0, 0},
      {"zero events", true, 0, 0},
      {"two of three entries counted", true, 2, 2},
      {"a count whose low half is negative counts nothing", true, 0x80000001, 0},
      {"only the low 32 bits of the count", true, 0x100000001, 1},
  };
  const auto one = event2(9, 6, {sha1, sha256}, 5);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Drops the final events and the published table of the row before. published() returns the
    // first match, so an old table could be checked in place of the new one.
    fw.configuration_tables.clear();
    fw.add_configuration_table(rng_protocol_guid, 0);  // rewrites the array
    simulated_measurement tpm(fw, simulated_measurement::kind::tcg2);
    const auto at = place_log({spec_id_entry(), one});
    tpm.logs[2] = {EFI_SUCCESS, at[0], at[1]};
    if (r.table) add_final_events(tcg2_final_events_table_guid, {one, one, one}, r.count);
    publish();
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(published()->final_preboot_length, r.expected * one.size());
    fw.located_protocols.clear();
  }
}

// Where the header lists no algorithms, the event has no digests either: the two counts agree, and
// it is the zero itself that is refused.
TEST_P(MeasuredBoot, ALastEntryThatFailsTheChecksCountsNothing) {
  struct row {
    const char* name;
    std::vector<uint8_t> first, last;
  } rows[] = {
      {"an algorithm the header event does not list", spec_id_entry(), event2(9, 6, {sha1, sm3}, 4)},
      {"a digest count other than the algorithm count", spec_id_entry(), event2(9, 6, {sha256}, 4)},
      {"no spec-id signature", spec_id_entry("Spec ID Event02"), event2(9, 6, {sha1, sha256}, 4)},
      {"a spec-id entry with no algorithms", spec_id_entry("Spec ID Event03", 0), event2(9, 6, {}, 4)},
      {"type 0 with no data", spec_id_entry(), event2(9, 0, {sha1, sha256}, 0)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    simulated_measurement tpm(fw, simulated_measurement::kind::tcg2);
    // With a last entry that counts 0 bytes, the published length is that of the first two
    // entries, 69 + 82 = 151.
    const auto at = place_log({r.first, event2(0, 8, {sha1, sha256}, 10), r.last});
    tpm.logs[2] = {EFI_SUCCESS, at[0], at[2]};
    publish();
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(published()->log_length, at[2] - at[0]) << "the copy ends where the last entry starts";
    // 0 is the size function's answer for an entry that fails its checks. Publishing goes on with
    // that size, so the log is cut short rather than rejected.
    EXPECT_EQ(crypto_agile_event_size(reinterpret_cast<const uint8_t*>(at[2]), reinterpret_cast<const uint8_t*>(at[0])),
              0);
    fw.located_protocols.clear();
  }
  // The same entry of type 0 with data has its size.
  const auto at = place_log({spec_id_entry(), event2(9, 0, {sha1, sha256}, 3)});
  // Type 0 and empty data are refused as a pair; with three bytes of data the entry counts 75.
  EXPECT_EQ(crypto_agile_event_size(reinterpret_cast<const uint8_t*>(at[1]), reinterpret_cast<const uint8_t*>(at[0])),
            12 + 2 + 20 + 2 + 32 + 4 + 3);
}

// Success with address 0 means "no log" just as a refusal does, so both rows must go on to format
// 1.
TEST_P(MeasuredBoot, WithoutACryptoAgileLogTheTcg12LogIsPublishedWithoutFinalEvents) {
  struct row {
    const char* name;
    simulated_measurement::log_answer agile;
  } rows[] = {
      {"format 2 refused", {EFI_INVALID_PARAMETER, 0, 0}},
      {"format 2 at address 0", {EFI_SUCCESS, 0, 0}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    simulated_measurement tpm(fw, simulated_measurement::kind::tcg2);
    const auto at = place_log({event1(0, 8), event1(9, 17)});
    tpm.logs[2] = r.agile;
    tpm.logs[1] = {EFI_SUCCESS, at[0], at[1]};
    // The table is there, but final events accompany a crypto-agile log, so beside a format 1 log
    // their length has to stay 0.
    add_final_events(tcg2_final_events_table_guid, {event2(9, 6, {sha1, sha256}, 5)}, 1);
    publish();
    const event_log_table* t = published();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->log_format, 1);
    // The first entry takes 32 + 8 = 40 bytes and the last 32 + 17 = 49, which makes 89.
    EXPECT_EQ(t->log_length, 40u + 32 + 17);
    EXPECT_EQ(t->final_preboot_length, 0u);
    EXPECT_EQ(tpm.formats_asked, (std::vector<uint32_t>{2, 1}));
    fw.located_protocols.clear();
    fw.configuration_tables.clear();
    fw.add_configuration_table(rng_protocol_guid, 0);
  }
}

TEST_P(MeasuredBoot, AConfidentialGuestsLogComesInFormat2WithItsOwnFinalEvents) {
  simulated_measurement cc(fw, simulated_measurement::kind::cc);
  const auto at = place_log({spec_id_entry(), event2(9, 6, {sha1, sha256}, 2)});
  cc.logs[2] = {EFI_SUCCESS, at[0], at[1]};
  const auto final_event = event2(9, 6, {sha1, sha256}, 7);
  add_final_events(tcg2_final_events_table_guid, {final_event, final_event}, 2);  // not this protocol's
  add_final_events(cc_final_events_table_guid, {final_event}, 1);
  publish();
  const event_log_table* t = published();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->log_format, 2);
  // One event of 72 + 7 = 79 bytes; reading the TCG2 table by mistake would give 158.
  EXPECT_EQ(t->final_preboot_length, final_event.size());
  EXPECT_EQ(cc.formats_asked, std::vector<uint32_t>{2});
}

TEST_P(MeasuredBoot, NoTableWithoutALogAndAnErrorWithoutPool) {
  {
    publish();  // no protocol at all
    EXPECT_EQ(published(), nullptr);
    simulated_measurement tpm(fw, simulated_measurement::kind::tcg2);  // both formats refused
    publish();
    EXPECT_EQ(published(), nullptr);
    // A machine without a measurement protocol and one without a log are both ordinary, so neither
    // prints anything.
    EXPECT_EQ(fw.console_utf8(), "");
  }
  // The TCG2 registration must go first: that protocol is preferred and would hide cc.
  fw.located_protocols.clear();
  simulated_measurement cc(fw, simulated_measurement::kind::cc);
  const auto at = place_log({spec_id_entry()});
  // A valid log address with a last entry of 0 describes a log that has no entries yet.
  cc.logs[2] = {EFI_SUCCESS, at[0], 0};
  fw.pool_failure = EFI_OUT_OF_RESOURCES;
  publish();
  EXPECT_EQ(published(), nullptr);
  EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
  // The same answers publish a table once the pool works again, so the failure above came from the
  // allocation and not from the log.
  fw.pool_failure.reset();
  fw.console_text.clear();
  publish();
  ASSERT_NE(published(), nullptr);
  EXPECT_EQ(published()->log_length, 0u) << "no last entry: nothing copied";
}

// ---- MemoryOverwriteRequestControl --------------------------------------------------------

constexpr efi_guid memory_only_reset_control_guid = make_efi_guid(0xe20939be, 0x32d4, 0x41be, 0xa150897f85d49829ull);

TEST_P(MeasuredBoot, TheMemoryOverwriteRequestIsSetOnlyWhereTheVariableExists) {
  const auto key = std::make_pair(std::u16string(u"MemoryOverwriteRequestControl"),
                                  simulated_firmware::guid_key(memory_only_reset_control_guid));
  low([] { enable_memory_overwrite_request(); });
  EXPECT_EQ(fw.variables.count(key), 0u) << "an absent variable is not created";
  EXPECT_EQ(fw.count_calls("SetVariable"), 0);
  ASSERT_EQ(fw.count_calls("GetVariable"), 1);
  // Arguments 2 and 4 of GetVariable are the pointers for attributes and data. With both null the
  // call serves to find out whether the variable exists, and the old contents are not read.
  EXPECT_EQ(fw.calls[0].arguments[2], 0u) << "no attributes asked for";
  EXPECT_EQ(fw.calls[0].arguments[4], 0u) << "no data buffer";

  // The old value is replaced whole: a single 0 and the two bytes 0x10, 0 both become the one byte
  // 1, and nothing of 0x10 is kept.
  for (const std::vector<uint8_t>& held : {std::vector<uint8_t>{0}, std::vector<uint8_t>{0x10, 0}}) {
    // Attributes 3 stand for non-volatile and boot-service access; the 7 expected afterwards adds
    // runtime access.
    fw.variables[key] = {3, held};
    fw.clear_calls();
    low([] { enable_memory_overwrite_request(); });
    ASSERT_EQ(fw.count_calls("SetVariable"), 1);
    EXPECT_EQ(fw.variables[key].attributes, 7u);
    EXPECT_EQ(fw.variables[key].data, std::vector<uint8_t>{1});
  }
  EXPECT_EQ(fw.console_utf8(), "");
}

// ---- Secure Boot -------------------------------------------------------------------------------

constexpr efi_guid global_variable_guid = make_efi_guid(0x8be4df61, 0x93ca, 0x11d2, 0xaa0d00e098032b8cull);
constexpr efi_guid mok_guid = make_efi_guid(0x605dab50, 0xe046, 0x4300, 0xabb63dd810dd8b23ull);

TEST_P(MeasuredBoot, SecureBootVerdictForEachCombinationOfVariables) {
  using bytes = std::optional<std::vector<uint8_t>>;
  // An empty optional leaves the variable absent. Attributes 6 are boot-service and runtime
  // access, and 7 adds non-volatile. MokSBStateRT turns the verdict to disabled as a single byte 1
  // without the non-volatile bit; with attributes 7, value 0 or two bytes it changes nothing. A
  // two-byte SetupMode counts as 0, but a two-byte SecureBoot makes the verdict unknown and prints
  // an error.
  struct row {
    const char* name;
    bytes secure_boot, setup_mode, mok;
    uint32_t mok_attributes;
    uint8_t verdict;
    const char* console;
  } rows[] = {
      {"no SecureBoot variable", {}, {}, {}, 0, secure_boot_disabled, ""},
      {"on, user mode, no MokSBStateRT", {{1}}, {{0}}, {}, 0, secure_boot_enabled,
       "EFI stub: UEFI Secure Boot is enabled.\r\n"},
      {"on, but in setup mode", {{1}}, {{1}}, {}, 0, secure_boot_disabled, ""},
      {"off, SetupMode unreadable", {{0}}, {{0, 0}}, {}, 0, secure_boot_disabled, ""},
      {"on, SetupMode absent", {{1}}, {}, {}, 0, secure_boot_enabled, "EFI stub: UEFI Secure Boot is enabled.\r\n"},
      {"on, SetupMode unreadable counts as 0", {{1}}, {{1, 1}}, {}, 0, secure_boot_enabled,
       "EFI stub: UEFI Secure Boot is enabled.\r\n"},
      {"shim's volatile MokSBStateRT = 1", {{1}}, {{0}}, {{1}}, 6, secure_boot_disabled, ""},
      {"a non-volatile MokSBStateRT = 1", {{1}}, {{0}}, {{1}}, 7, secure_boot_enabled,
       "EFI stub: UEFI Secure Boot is enabled.\r\n"},
      {"MokSBStateRT = 0", {{1}}, {{0}}, {{0}}, 6, secure_boot_enabled, "EFI stub: UEFI Secure Boot is enabled.\r\n"},
      {"a two-byte MokSBStateRT", {{1}}, {{0}}, {{1, 0}}, 6, secure_boot_enabled,
       "EFI stub: UEFI Secure Boot is enabled.\r\n"},
      {"a two-byte SecureBoot", {{1, 0}}, {{0}}, {}, 0, secure_boot_unknown,
       "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A row sets just the variables it names, so those of the row before have to go first.
    fw.variables.clear();
    auto set = [&](const char16_t* name, const efi_guid& guid, const bytes& value, uint32_t attributes) {
      if (value) fw.variables[{name, simulated_firmware::guid_key(guid)}] = {attributes, *value};
    };
    set(u"SecureBoot", global_variable_guid, r.secure_boot, 6);
    set(u"SetupMode", global_variable_guid, r.setup_mode, 6);
    set(u"MokSBStateRT", mok_guid, r.mok, r.mok_attributes);
    uint8_t verdict = 0;
    low([&] { verdict = secure_boot_verdict(); });
    EXPECT_EQ(verdict, r.verdict);
    EXPECT_EQ(fw.console_utf8(), r.console);
    fw.console_text.clear();
  }
}

// Runs the whole suite once per firmware width; the lambda supplies the suffix that tells the two
// runs apart in test names.
INSTANTIATE_TEST_SUITE_P(BothFirmwareKinds, MeasuredBoot, ::testing::Values(firmware_width::w64, firmware_width::w32),
                         [](const auto& info) { return info.param == firmware_width::w64 ? "x64" : "ia32"; });

}  // namespace
