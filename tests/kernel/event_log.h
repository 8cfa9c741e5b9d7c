// A walk over a TCG crypto-agile event log (the PC Client firmware
// profile's layout): the header event with its digest sizes, then
// TCG_PCR_EVENT2 entries, each checked to lie whole inside the log. The
// same walk reads the final-events table's entries with the log's sizes.
// Plain code: the host tests run it too.
#pragma once

#include <stdint.h>

constexpr uint16_t tpm_alg_sha256 = 0x000b;
constexpr uint32_t ev_no_action_type = 3;
constexpr uint32_t ev_event_tag_type = 6;
constexpr unsigned log_algorithm_limit = 8;

struct log_event {
  uint64_t offset;  // of the entry, from the start of what is walked
  uint64_t size;    // of the whole entry
  uint32_t pcr;
  uint32_t type;
  const uint8_t* sha256;  // the SHA-256 digest, or null when the entry has none
  const uint8_t* data;
  uint32_t data_size;
};

struct event_log_walk {
  const uint8_t* bytes;
  uint64_t length;
  uint64_t offset;
  uint32_t algorithm_count;
  uint16_t algorithm_id[log_algorithm_limit];
  uint16_t digest_size[log_algorithm_limit];
  const char* error;  // why the walk stopped early; null while it is sound
};

// Log fields are little-endian and lie unaligned.
uint32_t log_u32(const uint8_t* p);

// Reads the header event (a TCG_PCR_EVENT holding "Spec ID Event03" and the
// digest sizes) at the start of log; false, with error set, when there is
// none. The walk then stands on the first TCG_PCR_EVENT2.
bool event_log_begin(event_log_walk& walk, const uint8_t* log, uint64_t length);
// Walks bytes as entries of the log that header began (the final-events
// table's events).
void event_log_continue(event_log_walk& walk, const event_log_walk& header, const uint8_t* bytes, uint64_t length);
// The next entry; false at the end of the bytes (error null) or at an
// entry that does not fit or names an algorithm the header lacks (error set).
bool event_log_next(event_log_walk& walk, log_event& event);
