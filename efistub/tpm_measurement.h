// Measured boot: measurements into PCR 9 (measure_boot_event, declared in
// firmware_services.h), the event log for the kernel proper, and the
// memory-overwrite request.
#pragma once

#include <stdint.h>

extern "C" {
// Installs the firmware's event log as a configuration table, or nothing.
void publish_event_log_table();
// Sets "MemoryOverwriteRequestControl" to 1 where the firmware has it.
void enable_memory_overwrite_request();
}

// Bytes of the crypto-agile (TCG_PCR_EVENT2) entry at entry, with the digest
// sizes that the header event at the start of log lists; 0 when
// that entry is not one, when an algorithm is not listed, or for an entry
// of type 0 with no data.
int32_t crypto_agile_event_size(const uint8_t* entry, const uint8_t* log);
