// Measured boot through the TCG2 protocol, or the confidential-computing
// measurement protocol where a guest has no TPM: tagged events in PCR 9,
// the firmware's event log copied for the kernel proper, and the
// memory-overwrite request.
#include "efistub/tpm_measurement.h"

#include "efistub/boot_services_helpers.h"
#include "efistub/firmware_calls.h"
#include "efistub/firmware_services.h"
#include "efistub/measurement_protocols.h"
#include "efistub/stub_console.h"
#include "lib/string_routines.h"

namespace {

// The text is stored inline, so an entry holds no pointers: three 4-byte fields and 52 characters
// make the 64 bytes checked below.
struct tagged_event {
  uint32_t event_pcr;
  uint32_t event_tag_id;
  uint32_t description_length;
  char description_text[52];
};
RECORD_SIZE_IS(tagged_event, 64);

// The lengths count the terminating NUL: "Zobri initrd" has 12 characters and is recorded as 13.
// The position in this table is the event number that measure_boot_event takes.
constexpr tagged_event tagged_event_table[] = {
    {9, 0x8f3b22ec, 13, "Zobri initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

constexpr efi_guid memory_only_reset_control_guid =
    make_efi_guid(0xe20939be, 0x32d4, 0x41be, 0xa150897f85d49829ull);
const uint16_t memory_overwrite_name[] = {'M', 'e', 'm', 'o', 'r', 'y', 'O', 'v', 'e', 'r', 'w', 'r', 'i', 't',
                                          'e', 'R', 'e', 'q', 'u', 'e', 's', 't', 'C', 'o', 'n', 't', 'r', 'o',
                                          'l', 0};
// The sum of the UEFI attribute bits non-volatile (1), boot-service access (2) and runtime access
// (4).
constexpr uint32_t variable_non_volatile_boot_runtime = 7;

// Passes status through, so a caller can report and return in one statement.
efi_status warn_measurement(uint32_t event, efi_status status) {
  console_print_levelled(STUB_LEVEL_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", event, status);
  return status;
}

// Log entries lie unaligned.
uint32_t read_u32(const uint8_t* p) {
  uint32_t value;
  BOOTLIB_NAME(memcpy)(&value, p, sizeof value);
  return value;
}
uint16_t read_u16(const uint8_t* p) {
  uint16_t value;
  BOOTLIB_NAME(memcpy)(&value, p, sizeof value);
  return value;
}
uint8_t* at_address(uint64_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

constexpr char spec_id_signature[16] = "Spec ID Event03";

}  // namespace

// Bytes of the crypto-agile entry at entry, with the digest sizes of the
// log's header event; 0 when anything does not match.
int32_t crypto_agile_event_size(const uint8_t* entry, const uint8_t* log) {
  static const uint8_t zero_digest[20] = {};
  // The sizes can be trusted to be where they are read below only if the log opens with the
  // specification header: register 0, a no-action event, a zero SHA-1 digest and the signature
  // with its NUL.
  if (read_u32(log) != 0 || read_u32(log + 4) != ev_no_action || compare_bytes(log + 8, zero_digest, 20) != 0 ||
      compare_bytes(log + spec_id_signature_offset, spec_id_signature, sizeof spec_id_signature) != 0)
    return 0;
  const uint32_t algorithms = read_u32(log + spec_id_algorithm_count_offset);
  const uint32_t digests = read_u32(entry + pcr_event2_digest_count_offset);
  // An entry carries one digest for each algorithm the header lists, so differing counts mean that
  // this is not such an entry.
  if (algorithms == 0 || algorithms != digests) return 0;
  const uint8_t* position = entry + pcr_event2_digests_offset;
  for (uint32_t d = 0; d < digests; d++) {
    // Digests are packed with no length of their own: a 2-byte algorithm number, then the digest.
    // The size comes from the header's list of 4-byte pairs, number first and size second.
    const uint16_t algorithm = read_u16(position);
    const uint8_t* pair = log + spec_id_algorithms_offset;
    uint32_t a = 0;
    while (a < algorithms && read_u16(pair + 4 * a) != algorithm) a++;
    if (a == algorithms) return 0;
    // Steps over the number and the digest; a SHA-256 digest of 32 bytes moves position by 34.
    position += 2 + read_u16(pair + 4 * a + 2);
  }
  const uint32_t event_size = read_u32(position);
  if (event_size == 0 && read_u32(entry + pcr_event2_type_offset) == 0) return 0;
  // The 4 covers the event size field itself. One 32-byte digest and 8 bytes of data take 2 + 32 +
  // 4 + 8 = 46 bytes after the entry's fixed start.
  return static_cast<int32_t>(position + 4 + event_size - entry);
}

// Hashes the data into a measurement register and logs a tagged event describing it. event indexes
// the table directly, so it must be 0 or 1. Without either protocol the result is EFI_UNSUPPORTED
// and no warning is printed; later failures are warned about and returned.
extern "C" efi_status measure_boot_event(uint64_t data, uint64_t bytes, uint32_t event) {
  const tagged_event& entry = tagged_event_table[event];
  uint32_t register_index = entry.event_pcr;
  void* protocol = nullptr;
  if (efi_locate_protocol(&tcg2_protocol_guid, nullptr, &protocol) != EFI_SUCCESS) {
    protocol = nullptr;
    if (efi_locate_protocol(&cc_measurement_protocol_guid, nullptr, &protocol) != EFI_SUCCESS) return EFI_UNSUPPORTED;
    // Confidential guests have measurement registers in place of PCRs, so PCR 9 is translated; on
    // the TCG2 road register_index keeps the 9.
    efi_status status = efi_cc_map_pcr_to_mr_index(protocol, entry.event_pcr, &register_index);
    if (status != EFI_SUCCESS) return warn_measurement(event, status);
  }
  // The description follows the fixed part of the record, so event 0 needs 13 bytes beyond the
  // structure.
  const uint32_t record_size = sizeof(measured_event_record) + entry.description_length;
  void* pool = nullptr;
  efi_status status = efi_allocate_pool(EfiLoaderData, record_size, &pool);
  if (status != EFI_SUCCESS) return warn_measurement(event, status);
  auto* record = static_cast<measured_event_record*>(pool);
  record->size = record_size;
  record->header_size = measured_event_header_size;
  record->header_version = 1;
  record->register_index = register_index;
  record->event_type = ev_event_tag;
  record->tagged_event_id = entry.event_tag_id;
  record->tagged_event_data_size = entry.description_length;
  BOOTLIB_NAME(memcpy)(record->tagged_event_data, entry.description_text, entry.description_length);
  // The digest is taken over data, while the log receives the record.
  status = efi_measurement_hash_log_extend_event(protocol, 0, data, bytes, record);
  efi_free_pool(record);
  if (status != EFI_SUCCESS) return warn_measurement(event, status);
  return EFI_SUCCESS;
}

// Finds the firmware's log, works out its length, and installs a copy with a small header. Failure
// leaves the boot running without the table.
extern "C" void publish_event_log_table() {
  void* protocol = nullptr;
  uint64_t location = 0, last_entry = 0;
  uint8_t truncated = 0;
  uint32_t format = event_log_format_tcg_2;
  const void* final_events = nullptr;
  if (efi_locate_protocol(&tcg2_protocol_guid, nullptr, &protocol) == EFI_SUCCESS) {
    if (efi_measurement_get_event_log(protocol, format, &location, &last_entry, &truncated) == EFI_SUCCESS &&
        location != 0) {
      final_events = stub_vendor_table_by_guid(tcg2_final_events_table_guid);
    } else {
      // Reached when the newer format is refused or yields no log. final_events stays null, since
      // that table holds crypto-agile entries.
      format = event_log_format_tcg_1_2;
      if (efi_measurement_get_event_log(protocol, format, &location, &last_entry, &truncated) != EFI_SUCCESS) return;
    }
  } else {
    protocol = nullptr;
    if (efi_locate_protocol(&cc_measurement_protocol_guid, nullptr, &protocol) != EFI_SUCCESS) return;
    if (efi_measurement_get_event_log(protocol, format, &location, &last_entry, &truncated) != EFI_SUCCESS) return;
    final_events = stub_vendor_table_by_guid(cc_final_events_table_guid);
  }
  if (location == 0) return;
  const uint8_t* log = at_address(location);

  uint32_t log_length = 0;
  if (last_entry != 0) {
    const uint8_t* last = at_address(last_entry);
    // The firmware reports where the last entry starts, not where the log ends, so that entry's
    // size is added: a log at 0x1000 with its last entry at 0x1400 and 0x60 bytes long gives
    // 0x460. A last_entry of 0 means an empty log, which is still published.
    const uint32_t last_size = format == event_log_format_tcg_1_2
                                   ? pcr_event_data_offset + read_u32(last + pcr_event_size_offset)
                                   : static_cast<uint32_t>(crypto_agile_event_size(last, log));
    log_length = static_cast<uint32_t>(last_entry - location) + last_size;
  }

  void* pool = nullptr;
  // ACPI reclaim memory outlives boot services, so the kernel can still read the table.
  if (efi_allocate_pool(EfiACPIReclaimMemory, static_cast<uint64_t>(log_length) + event_log_table_overhead, &pool) !=
      EFI_SUCCESS) {
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }

  uint32_t final_length = 0;
  if (final_events) {
    const uint8_t* table = static_cast<const uint8_t*>(final_events);
    uint64_t events;
    BOOTLIB_NAME(memcpy)(&events, table + final_events_count_offset, sizeof events);
    // final_length is both the running total and the offset of the next entry. An entry that does
    // not match adds 0, so the remaining rounds read the same place and the total stands.
    for (int32_t count = static_cast<int32_t>(events); count > 0; count--)
      final_length += crypto_agile_event_size(table + final_events_entries_offset + final_length, log);
  }

  auto* table = static_cast<event_log_table*>(pool);
  BOOTLIB_NAME(memset)(table, 0, static_cast<uint64_t>(log_length) + event_log_table_overhead);
  table->log_length = log_length;
  table->final_preboot_length = final_length;
  table->log_format = static_cast<uint8_t>(format);
  BOOTLIB_NAME(memcpy)(table->log_data, log, log_length);
  // Once installed, the table belongs to the configuration table list and must stay allocated; it
  // is freed just when installing fails.
  if (efi_install_configuration_table(&event_log_table_guid, table) != EFI_SUCCESS) efi_free_pool(table);
}

extern "C" void enable_memory_overwrite_request() {
  uint64_t size = 0;
  // A size query with no buffer: an existing variable answers "too small", so EFI_NOT_FOUND alone
  // means that it is absent and must not be created.
  if (efi_get_variable(memory_overwrite_name, &memory_only_reset_control_guid, nullptr, &size, nullptr) ==
      EFI_NOT_FOUND)
    return;
  const uint8_t one = 1;
  efi_set_variable(memory_overwrite_name, &memory_only_reset_control_guid, variable_non_volatile_boot_runtime, 1,
                   &one);
}
