// The measurement protocols (TCG2 and confidential computing), the event
// record handed to them and the log entries read back, in the TCG layouts.
// Both protocols begin GetCapability, GetEventLog, HashLogExtendEvent, so
// one wrapper serves each of those for either.
#pragma once

#include <stdint.h>

#include "efistub/firmware_tables.h"

template <typename W>
struct efi_tcg2_protocol {
  W get_capability;
  W get_event_log;
  W hash_log_extend_event;
  W submit_command;
  W get_active_pcr_banks;
  W set_active_pcr_banks;
  W get_result_of_set_active_pcr_banks;
};
EFI_FIELD_AT(efi_tcg2_protocol, get_event_log, 8, 4);
EFI_FIELD_AT(efi_tcg2_protocol, hash_log_extend_event, 0x10, 8);

template <typename W>
struct efi_cc_measurement_protocol {
  W get_capability;
  W get_event_log;
  W hash_log_extend_event;
  W map_pcr_to_mr_index;
};
EFI_FIELD_AT(efi_cc_measurement_protocol, get_event_log, 8, 4);
EFI_FIELD_AT(efi_cc_measurement_protocol, hash_log_extend_event, 0x10, 8);
EFI_FIELD_AT(efi_cc_measurement_protocol, map_pcr_to_mr_index, 0x18, 0xc);

// EFI_TCG2_EVENT / EFI_CC_EVENT with an EV_EVENT_TAG payload.
struct __attribute__((packed)) measured_event_record {
  uint32_t size;
  uint32_t header_size;
  uint16_t header_version;
  uint32_t register_index;  // PCR, or the measurement register of the CC protocol
  uint32_t event_type;
  uint32_t tagged_event_id;
  uint32_t tagged_event_data_size;
  uint8_t tagged_event_data[];
};
RECORD_FIELD_AT(measured_event_record, register_index, 10);
RECORD_FIELD_AT(measured_event_record, tagged_event_id, 18);
RECORD_SIZE_IS(measured_event_record, 26);

constexpr uint32_t measured_event_header_size = 14;
constexpr uint32_t ev_no_action = 3;
constexpr uint32_t ev_event_tag = 6;

constexpr uint32_t event_log_format_tcg_1_2 = 1;
constexpr uint32_t event_log_format_tcg_2 = 2;

// The event log handed to the kernel proper.
struct __attribute__((packed)) event_log_table {
  uint32_t log_length;
  uint32_t final_preboot_length;
  uint8_t log_format;
  uint8_t log_data[];
};
RECORD_FIELD_AT(event_log_table, log_format, 8);
RECORD_SIZE_IS(event_log_table, 9);
// Pool bytes beyond the log: the header and three zero bytes.
constexpr uint32_t event_log_table_overhead = 12;

// TCG_PCR_EVENT (the 1.2 format, also the first entry of a crypto-agile log).
constexpr uint32_t pcr_event_size_offset = 28;
constexpr uint32_t pcr_event_data_offset = 32;
// The log's header event ("Spec ID Event03"): its data, at entry offsets.
constexpr uint32_t spec_id_signature_offset = 32;
constexpr uint32_t spec_id_algorithm_count_offset = 56;
constexpr uint32_t spec_id_algorithms_offset = 60;
// TCG_PCR_EVENT2.
constexpr uint32_t pcr_event2_type_offset = 4;
constexpr uint32_t pcr_event2_digest_count_offset = 8;
constexpr uint32_t pcr_event2_digests_offset = 12;
// The final-events table: u64 version, u64 number of events, the events.
constexpr uint32_t final_events_count_offset = 8;
constexpr uint32_t final_events_entries_offset = 16;

constexpr efi_guid tcg2_final_events_table_guid =
    make_efi_guid(0x1e2ed096, 0x30e2, 0x4254, 0xbd89863bbef82325ull);
constexpr efi_guid cc_final_events_table_guid = make_efi_guid(0xdd4a4648, 0x2de7, 0x4665, 0x964d21d9ef5fb446ull);
constexpr efi_guid event_log_table_guid = make_efi_guid(0xb7799cb0, 0xeca2, 0x4943, 0x96671fae07b747faull);

// GetEventLog and HashLogExtendEvent of either protocol.
efi_status efi_measurement_get_event_log(void* protocol, uint32_t format, uint64_t* location, uint64_t* last_entry,
                                         uint8_t* truncated);
efi_status efi_measurement_hash_log_extend_event(void* protocol, uint64_t flags, uint64_t data, uint64_t length,
                                                 void* event);
efi_status efi_cc_map_pcr_to_mr_index(void* protocol, uint32_t pcr, uint32_t* mr_index);
