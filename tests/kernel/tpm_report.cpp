/*
 * Prints info lines and pass or fail checks for the TPM and its event log. The PCR is read first,
 * but the log is replayed even without it, as only the last comparison needs the PCR.
 * report_events walks the log and then the final-events table, handing entries to note_pcr9_event,
 * which extends a running replay and matches each PCR 9 event against stub_events, with the
 * results in one pcr9_findings. A layout failure returns early, so no later check judges an
 * incomplete replay.
 */
#include "tpm_report.h"

#include "efi_handoff.h"
#include "event_log.h"
#include "memory_routines.h"
#include "page_tables.h"
#include "report.h"
#include "sha256.h"
#include "tpm_tis.h"

namespace {

// Written out from their texts, not taken from the stub, so that a wrong
// constant there shows.
constexpr efi_guid event_log_table_guid = {0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
constexpr efi_guid final_events_table_guid = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

constexpr uint32_t measured_pcr = 9;
constexpr uint32_t crypto_agile_format = 2;
// The table: u32 log length, u32 final pre-boot length, u8 format, the log,
// three zero bytes.
constexpr uint64_t log_table_header = 9;
constexpr uint64_t log_table_tail = 3;
constexpr uint64_t final_table_header = 16;  // u64 version, u64 number of events
// The table gives a count of events but no byte length, so the walk is bounded by this 1 MiB
// window and, in entries, by final_event_limit.
constexpr uint64_t final_table_window = 0x100000;
constexpr uint64_t final_event_limit = 4096;
// The info keys have two digits; events past the hundredth are still replayed and counted, only
// not printed.
constexpr unsigned reported_event_limit = 100;
constexpr uint32_t tagged_event_header = 8;  // u32 id, u32 data size

struct stub_event {
  uint32_t tag;
  const char* description;
  uint32_t length;  // of the description with its NUL, as logged
};
// In the order they are measured: the load options by the PE entry, the
// initrd later, when it is loaded.
const stub_event stub_events[] = {
    {0x8f3b22ed, "LOADED_IMAGE::LoadOptions", 26},
    {0x8f3b22ec, "Zobri initrd", 13},
};
constexpr unsigned stub_event_count = sizeof stub_events / sizeof stub_events[0];

// Low half first: halves 1 and 2 give 0x200000001.
uint64_t u64_at(const uint8_t* p) { return log_u32(p) | uint64_t{log_u32(p + 4)} << 32; }

void emit_digest(const uint8_t* digest) {
  for (unsigned i = 0; i < sha256_bytes; ++i) emit_hex_digits(digest[i], 2);
}

void info_digest(const char* key, const uint8_t* digest) {
  info_begin(key);
  emit_digest(digest);
  end_line();
}

void fail(const char* name, const char* why) {
  check_fail_begin(name);
  emit_text(why);
  end_line();
}

void fail_at(const char* name, const char* why, uint64_t offset) {
  check_fail_begin(name);
  emit_text(why);
  emit_text(" at offset ");
  emit_hex(offset);
  end_line();
}

// TPM2_PCR_Read of PCR 9 in the SHA-256 bank; false after a FAIL line.
bool read_pcr9(uint8_t pcr[sha256_bytes]) {
  // TPM fields are big-endian, and the size covers all 20 bytes. Select bytes number PCRs from bit
  // 0 of the first byte, so bit 1 of the second byte is PCR 8 + 1 = 9.
  const uint8_t command[] = {
      0x80, 0x01,              // TPM_ST_NO_SESSIONS
      0x00, 0x00, 0x00, 0x14,  // size
      0x00, 0x00, 0x01, 0x7e,  // TPM_CC_PCR_Read
      0x00, 0x00, 0x00, 0x01,  // one selection
      0x00, 0x0b,              // TPM_ALG_SHA256
      0x03, 0x00, 0x02, 0x00,  // three select bytes: PCR 9
  };
  uint8_t response[64];
  size_t bytes = 0;
  const char* wrong = tpm_tis_transact(command, sizeof command, response, sizeof response, &bytes);
  if (wrong != nullptr) {
    fail("tpm_pcr_read", wrong);
    return false;
  }
  // Header, update counter, the selection echoed, one 32-byte digest.
  const uint8_t expected[] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x3e, 0x00, 0x00, 0x00, 0x00};
  // The echoed selection is compared because it names the PCRs really returned; success alone does
  // not prove that PCR 9 is among them. After it come a digest count of 1 and a digest size of
  // 0x20.
  const uint8_t selection[] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x0b, 0x03, 0x00, 0x02, 0x00,
                               0x00, 0x00, 0x00, 0x01, 0x00, 0x20};
  // 10 header bytes, 4 of counter, 16 of selection and digest prefix and 32 of digest make 0x3e.
  // The length is tested first, so the compares do not read bytes that never arrived; the counter
  // at offset 10 varies and is left out.
  if (bytes != 0x3e || memcmp(response, expected, sizeof expected) != 0 ||
      memcmp(response + 14, selection, sizeof selection) != 0) {
    check_fail_begin("tpm_pcr_read");
    emit_text("response");
    // The 30 bytes before the digest show which part differed; a shorter response prints only what
    // arrived.
    for (size_t i = 0; i < bytes && i < 30; ++i) {
      emit_char(' ');
      emit_hex(response[i]);
    }
    end_line();
    return false;
  }
  memcpy(pcr, response + 30, sha256_bytes);
  check_pass("tpm_pcr_read");
  return true;
}

// Which of the stub's events this entry is, or stub_event_count when it is
// not one in every byte.
unsigned stub_event_of(const log_event& e) {
  // The data must hold both header words before they are read.
  if (e.type != ev_event_tag_type || e.data_size < tagged_event_header) return stub_event_count;
  const uint32_t tag = log_u32(e.data);
  const uint32_t size = log_u32(e.data + 4);
  for (unsigned i = 0; i < stub_event_count; ++i) {
    const char* text = stub_events[i].description;
    const uint32_t length = stub_events[i].length;
    // Both sizes must agree with the description: the initrd event needs size 13 and data_size 8 +
    // 13 = 21, so a single extra byte makes it a foreign event.
    if (tag == stub_events[i].tag && size == length && e.data_size == tagged_event_header + length &&
        memcmp(e.data + tagged_event_header, text, length) == 0)
      return i;
  }
  return stub_event_count;
}

// Must start zeroed: the replay begins from a PCR of all zeroes, and null pointers mean that
// nothing is wrong and no stub event has been seen.
struct pcr9_findings {
  uint8_t replay[sha256_bytes];
  unsigned events;
  const char* wrong;            // the first PCR 9 event that is not the stub's, or out of order
  uint64_t wrong_offset;
  // Kept as a pointer, not a copy, so the digest bytes must stay readable after the walk has moved
  // on.
  const uint8_t* digest[stub_event_count];  // each stub event's SHA-256, once seen
};

// Takes events in the order they were measured, across both tables, since each extension depends
// on the one before it.
void note_pcr9_event(pcr9_findings& f, const log_event& e, bool in_final_table) {
  // EV_NO_ACTION entries are informational and are not extended into a PCR, so replaying one would
  // spoil the result.
  if (e.pcr != measured_pcr || e.type == ev_no_action_type) return;
  if (e.sha256 != nullptr) pcr_extend_sha256(f.replay, e.sha256);
  if (f.events < reported_event_limit) {
    char key[] = "tpm_pcr9_event_00";
    // Event 42 gets the key tpm_pcr9_event_42; the limit above keeps the tens digit at 9 or below.
    key[15] = static_cast<char>('0' + f.events / 10);
    key[16] = static_cast<char>('0' + f.events % 10);
    info_begin(key);
    emit_hex(e.type);
    emit_char(' ');
    if (e.sha256 != nullptr) emit_digest(e.sha256); else emit_text("no-sha256");
    if (e.type == ev_event_tag_type && e.data_size >= tagged_event_header) {
      emit_char(' ');
      emit_hex(log_u32(e.data));
      emit_char(' ');
      emit_escaped(e.data + tagged_event_header, e.data_size - tagged_event_header);
    }
    if (in_final_table) emit_text(" (final-events table)");
    end_line();
  }
  ++f.events;
  // Only the first problem is kept. Returning here, after the extension and the count, leaves both
  // of them complete for later events.
  if (f.wrong != nullptr) return;
  const unsigned which = stub_event_of(e);
  // Set for good events too, so the offset has meaning only while wrong is not null.
  f.wrong_offset = e.offset;
  if (which == stub_event_count)
    f.wrong = "a PCR 9 event that is not one of the stub's tagged events";
  else if (e.sha256 == nullptr)
    f.wrong = "a stub event without a SHA-256 digest";
  else if (f.digest[which] != nullptr)
    f.wrong = "a stub event logged twice";
  else if (which == 0 && f.digest[1] != nullptr)
    f.wrong = "the load options measured after the initrd";
  else
    f.digest[which] = e.sha256;
}

// Without tpm_read, pcr holds nothing usable and is not looked at; everything but the final
// comparison still runs.
void report_events(const boot_parameter_block& block, uint64_t table_address, bool tpm_read,
                   const uint8_t* pcr) {
  const uint8_t* table = reinterpret_cast<const uint8_t*>(table_address);
  // Mapped in two steps: the header has to be readable before the log length in it can size the
  // second window.
  if (!physical_window(table_address, log_table_header)) {
    fail("tpm_event_log_layout", "table not mappable");
    return;
  }
  const uint32_t log_length = log_u32(table);
  const uint32_t final_preboot_length = log_u32(table + 4);
  info_hex("tpm_log_length", log_length);
  info_hex("tpm_final_preboot_length", final_preboot_length);
  info_hex("tpm_log_format", table[8]);
  if (!physical_window(table_address, log_table_header + log_length + log_table_tail)) {
    fail("tpm_event_log_layout", "log not mappable");
    return;
  }
  if (table[8] != crypto_agile_format) {
    fail("tpm_event_log_layout", "not a crypto-agile log");
    return;
  }
  const uint8_t* tail = table + log_table_header + log_length;
  if ((tail[0] | tail[1] | tail[2]) != 0) {
    fail("tpm_event_log_layout", "the three bytes after the log are not 0");
    return;
  }
  event_log_walk walk;
  pcr9_findings found = {};
  if (!event_log_begin(walk, table + log_table_header, log_length)) {
    fail("tpm_event_log_layout", walk.error);
    return;
  }
  // Taken before the first event_log_next, so the walk of the final-events table can start from
  // the state the log's header gave.
  event_log_walk header = walk;
  log_event e;
  uint64_t entries = 0;
  while (event_log_next(walk, e)) {
    ++entries;
    note_pcr9_event(found, e, false);
  }
  info_decimal("tpm_log_entries", entries);
  if (walk.error != nullptr) {
    fail_at("tpm_event_log_layout", walk.error, walk.offset);
    return;
  }
  check_pass("tpm_event_log_layout");  // entries tile the log exactly

  // Entries logged after the copy are in the final-events table only.
  const uint64_t final_address = efi_configuration_table(block, final_events_table_guid);
  info_hex("tpm_final_events_table", final_address);
  if (final_address != 0) {
    if (!physical_window(final_address, final_table_header + final_table_window)) {
      fail("tpm_final_events", "table not mappable");
      return;
    }
    const uint8_t* final_table = reinterpret_cast<const uint8_t*>(final_address);
    const uint64_t count = u64_at(final_table + 8);
    info_decimal("tpm_final_events", count);
    event_log_continue(walk, header, final_table + final_table_header, final_table_window);
    // The copied log already holds the final-events entries below final_preboot_length, so only
    // those from that offset on are replayed. With entries at 0, 100 and 250 and a length of 100,
    // the first is skipped; a length of 120 matches no entry start and fails.
    bool boundary = final_preboot_length == 0;
    uint64_t walked = 0;
    for (; walked < count && walked < final_event_limit && event_log_next(walk, e); ++walked) {
      if (e.offset == final_preboot_length) boundary = true;
      if (e.offset >= final_preboot_length) note_pcr9_event(found, e, true);
    }
    // The end of the last entry counts as a boundary too: then every entry was already in the log
    // and none is added.
    if (walk.offset == final_preboot_length) boundary = true;
    // The loop also stops on a walk error or at final_event_limit; with no error set, the limit
    // was the reason.
    if (walked != count) {
      check_fail_begin("tpm_final_events");
      emit_text(walk.error != nullptr ? walk.error : "too many events");
      emit_text(" after ");
      emit_decimal(walked);
      emit_text(" of them");
      end_line();
      return;
    }
    if (!boundary) {
      fail("tpm_final_events", "final_preboot_length is not an entry boundary of the table");
      return;
    }
    check_pass("tpm_final_events");
  }
  info_decimal("tpm_pcr9_events", found.events);
  info_digest("tpm_pcr9_replay", found.replay);

  // Blocks carrying the HdrS magic are left out, as another loader may have measured into PCR 9
  // before the image ran.
  const bool pe_block = block.header_copy.header_magic != header_magic_hdrs;
  if (pe_block && efi_handoff(block).stub_road()) {
    // Entered through the PE entry, no other loader ran to measure into
    // PCR 9: every event there is the stub's.
    if (found.wrong != nullptr) fail_at("tpm_pcr9_events", found.wrong, found.wrong_offset);
    else check_pass("tpm_pcr9_events");
  }
  const uint8_t* initrd_digest = found.digest[1];
  if (initrd_digest != nullptr) {
    const uint64_t initrd = join_halves(block.header_copy.initrd_address_low, block.initrd_address_high);
    const uint64_t size = join_halves(block.header_copy.initrd_size_low, block.initrd_size_high);
    uint8_t digest[sha256_bytes];
    // The size test comes first, since an event without an initrd leaves nothing to hash.
    if (size == 0 || !physical_window(initrd, size)) {
      fail("tpm_initrd_digest", "an initrd measured but none handed over");
    } else {
      sha256(reinterpret_cast<const uint8_t*>(initrd), size, digest);
      info_digest("tpm_initrd_sha256", digest);
      if (memcmp(digest, initrd_digest, sha256_bytes) == 0) check_pass("tpm_initrd_digest");
      else fail("tpm_initrd_digest", "the logged digest is not the handed-over initrd's");
    }
  }
  if (!tpm_read) return;
  if (memcmp(found.replay, pcr, sha256_bytes) == 0) check_pass("tpm_pcr9_replay");
  else fail("tpm_pcr9_replay", "the log's PCR 9 events do not give the PCR read");
}

}  // namespace

void report_and_check_tpm(const boot_parameter_block& block) {
  const uint32_t tpm = tpm_tis_probe();
  if (tpm != 0) info_hex("tpm_tis", tpm); else info_text("tpm_tis", "none");
  uint8_t pcr[sha256_bytes];
  // pcr is filled only when this is true, and every use of it depends on this flag.
  const bool tpm_read = tpm != 0 && read_pcr9(pcr);
  if (tpm_read) info_digest("tpm_pcr9_sha256", pcr);
  // Without an EFI system table there are no configuration tables to search.
  if (efi_handoff(block).system_table == 0) return;
  const uint64_t table = efi_configuration_table(block, event_log_table_guid);
  if (table == 0) {
    info_text("tpm_event_log", "none");
    return;
  }
  info_hex("tpm_event_log", table);
  report_events(block, table, tpm_read, pcr);
}
