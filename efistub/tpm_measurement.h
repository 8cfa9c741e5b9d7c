// Measured boot: measurements into PCR 9 (measure_boot_event, declared in
// firmware_services.h), the event log for the kernel proper, and the
// memory-overwrite request.
#pragma once

extern "C" {
void publish_event_log_table();
void enable_memory_overwrite_request();
}
