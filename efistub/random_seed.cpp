#include "efistub/random_seed.h"

uint32_t carried_seed_bytes(const seed_table_record* earlier) {
  if (!earlier || earlier->seed_length > carried_seed_limit) return 0;
  return earlier->seed_length;
}

uint64_t seed_record_request_bytes(uint64_t fresh, uint64_t variable, uint64_t carried) {
  // The variable's size is the firmware's word; the record counts in 31 bits.
  constexpr uint64_t limit = 0x7fffffff - sizeof(seed_table_record);
  if (variable > limit || fresh + variable + carried > limit) return ~uint64_t{0};
  return sizeof(seed_table_record) + fresh + variable + carried;
}
