/*
 * Reads a TCG event log one entry at a time and checks each length before using it.
 * event_log_begin must succeed first: it fills the algorithm table from which event_log_next
 * learns how long each digest is. event_log_continue carries that table over to other bytes. An
 * error stays in the walk and makes later event_log_next calls return false until the walk is set
 * up anew.
 */
#include "event_log.h"

namespace {

constexpr uint64_t header_event_fixed = 32;  // PCR, type, SHA-1 digest, data size
constexpr uint64_t spec_id_fixed = 28;       // signature, platform class, versions, uintn size, count
constexpr char spec_id_signature[] = "Spec ID Event03";

uint16_t u16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool stop(event_log_walk& walk, const char* why) {
  walk.error = why;
  return false;
}

}  // namespace

uint32_t log_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool event_log_begin(event_log_walk& walk, const uint8_t* log, uint64_t length) {
  walk = {};
  walk.bytes = log;
  walk.length = length;
  if (length < header_event_fixed + spec_id_fixed) return stop(walk, "log shorter than its header event");
  if (log_u32(log) != 0 || log_u32(log + 4) != ev_no_action_type) return stop(walk, "first entry not EV_NO_ACTION in PCR 0");
  const uint32_t data_size = log_u32(log + 28);
  // The subtraction cannot wrap, as length was tested against the fixed part above.
  if (data_size > length - header_event_fixed || data_size < spec_id_fixed)
    return stop(walk, "header event's data does not fit");
  const uint8_t* data = log + header_event_fixed;
  // sizeof counts the closing zero, so 16 bytes are compared.
  for (unsigned i = 0; i < sizeof spec_id_signature; ++i)
    if (data[i] != static_cast<uint8_t>(spec_id_signature[i])) return stop(walk, "no \"Spec ID Event03\" signature");
  const uint32_t count = log_u32(data + 24);
  // Each algorithm takes 4 bytes, an id and a digest size, so two of them need 28 + 8 = 36 bytes
  // of data. The limit keeps the copies below inside the walk's arrays.
  if (count == 0 || count > log_algorithm_limit || spec_id_fixed + 4ull * count > data_size)
    return stop(walk, "header event's algorithm count out of range");
  walk.algorithm_count = count;
  for (uint32_t i = 0; i < count; ++i) {
    walk.algorithm_id[i] = u16_at(data + spec_id_fixed + 4 * i);
    walk.digest_size[i] = u16_at(data + spec_id_fixed + 4 * i + 2);
  }
  walk.offset = header_event_fixed + data_size;
  return true;
}

void event_log_continue(event_log_walk& walk, const event_log_walk& header, const uint8_t* bytes, uint64_t length) {
  walk = header;
  walk.bytes = bytes;
  walk.length = length;
  walk.offset = 0;
  walk.error = nullptr;
}

bool event_log_next(event_log_walk& walk, log_event& event) {
  if (walk.error != nullptr || walk.offset == walk.length) return false;
  const uint64_t rest = walk.length - walk.offset;
  const uint8_t* entry = walk.bytes + walk.offset;
  if (rest < 12) return stop(walk, "entry header runs past the end");
  event = {};
  event.offset = walk.offset;
  event.pcr = log_u32(entry);
  event.type = log_u32(entry + 4);
  const uint32_t digests = log_u32(entry + 8);
  if (digests > walk.algorithm_count) return stop(walk, "more digests than the header lists");
  // Offset within the entry; it never passes rest, so the subtractions below cannot wrap.
  uint64_t at = 12;
  for (uint32_t d = 0; d < digests; ++d) {
    if (rest - at < 2) return stop(walk, "digest runs past the end");
    const uint16_t id = u16_at(entry + at);
    uint32_t a = 0;
    while (a < walk.algorithm_count && walk.algorithm_id[a] != id) ++a;
    if (a == walk.algorithm_count) return stop(walk, "digest of an algorithm the header lacks");
    at += 2;
    if (rest - at < walk.digest_size[a]) return stop(walk, "digest runs past the end");
    if (id == tpm_alg_sha256 && walk.digest_size[a] == 32) event.sha256 = entry + at;
    at += walk.digest_size[a];
  }
  if (rest - at < 4) return stop(walk, "event size runs past the end");
  event.data_size = log_u32(entry + at);
  at += 4;
  if (rest - at < event.data_size) return stop(walk, "event data runs past the end");
  event.data = entry + at;
  event.size = at + event.data_size;
  // Moved only once the whole entry fits, so after an error offset still names the bad entry. With
  // one SHA-256 digest and 10 data bytes the step is 12 + 2 + 32 + 4 + 10 = 60.
  walk.offset += event.size;
  return true;
}
