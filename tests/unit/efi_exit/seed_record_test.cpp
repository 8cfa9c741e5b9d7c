// Sizing the seed record: which earlier seed is carried over, and the pool
// request for the parts, refused whole when the length would not fit.
#include <gtest/gtest.h>

#include <vector>

#include "efistub/random_seed.h"

namespace {

TEST(SeedRecord, EarlierSeedCarriedOnlyUpTo512Bytes) {
  struct row {
    uint32_t length, carried;
  };
  // 0xffffffff is large, not negative.
  const row rows[] = {{0, 0}, {1, 1}, {512, 512}, {513, 0}, {0x80000000, 0}, {0xffffffff, 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.length);
    seed_table_record earlier{r.length};
    EXPECT_EQ(carried_seed_bytes(&earlier), r.carried);
  }
  EXPECT_EQ(carried_seed_bytes(nullptr), 0u);
}

TEST(SeedRecord, RequestHoldsHeaderAndEveryPart) {
  constexpr uint64_t all_ones = ~uint64_t{0};
  struct row {
    const char* name;
    uint64_t fresh, variable, carried, request;
  };
  const row rows[] = {
      {"fresh_only", 32, 0, 0, 36},
      {"all_three", 32, 16, 512, 564},
      {"variable_only", 0, 100, 0, 104},
      {"largest_that_fits", 32, 0x7fffffff - 4 - 32 - 512, 512, 0x7fffffff},
      {"one_past_the_largest", 32, 0x7fffffff - 4 - 32 - 512 + 1, 512, all_ones},
      // A 64-bit variable size must not be cut to its low 32 bits.
      {"variable_past_4g", 32, (uint64_t{1} << 32) + 10, 0, all_ones},
      {"variable_all_ones", 0, all_ones, 0, all_ones},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(seed_record_request_bytes(r.fresh, r.variable, r.carried), r.request);
  }
}

}  // namespace
