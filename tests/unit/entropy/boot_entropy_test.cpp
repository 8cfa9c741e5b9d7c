// The boot entropy: the banner-and-block hash, the fold, and each source
// (RDRAND, the time-stamp counter, the 8254 timer) on a simulated machine
// with a small 8254 model on its ports.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "case_names.h"
#include "decompressor/console.h"
#include "kaslr_world.h"
#include "lib/boot_entropy.h"
#include "lib/boot_globals.h"
#include "simulated_machine.h"

namespace {

// Counter 0 of an 8254 with its read-back command: status, then the count
// low and high byte. The first null_count_reads read-backs report a count
// not yet loaded (status bit 6).
struct timer_8254 {
  uint16_t count = 0xbeef;
  int null_count_reads = 0;
  int read_backs = 0;
  std::deque<uint8_t> latched;

  void write(uint16_t port, uint8_t value) {
    // Bits 7 and 6 both set mark a read-back command and bit 1 selects counter 0; 0xc2 meets both
    // conditions.
    bool read_back_counter0 = port == 0x43 && (value & 0xc0) == 0xc0 && (value & 0x02);
    if (!read_back_counter0) return;
    read_backs++;
    latched.clear();
    // read_backs already includes this command, so with null_count_reads = 2 the first two report
    // bit 6 and the third does not.
    uint8_t status = 0x36 | (read_backs <= null_count_reads ? 0x40 : 0);
    // Bits 4 and 5 are active low: a clear bit asks for the status or the count. 0xc2 clears both
    // and latches three bytes.
    if (!(value & 0x10)) latched.push_back(status);
    if (!(value & 0x20)) {
      latched.push_back(static_cast<uint8_t>(count));
      latched.push_back(static_cast<uint8_t>(count >> 8));
    }
    // Makes each read-back's count distinct, so a test can tell which one was used. The value
    // wraps at 16 bits.
    count -= 0x0101;  // the counter runs on between read-backs
  }
  uint8_t read(uint16_t port) {
    // Each latched byte is delivered once, in order; a read with nothing latched gives 0xff.
    if (port != 0x40 || latched.empty()) return 0xff;
    uint8_t b = latched.front();
    latched.pop_front();
    return b;
  }
};

// Global because the port callbacks reach it; SetUp replaces it before each test.
timer_8254 timer;
int hook_calls = 0;
uint8_t hooked_in(uint16_t port) {
  hook_calls++;
  return machine_inb(port);
}
void hooked_out(uint8_t value, uint16_t port) {
  hook_calls++;
  // The hooks take the value first, the machine takes the port first.
  machine_outb(port, value);
}
void hooked_out_word(uint16_t value, uint16_t port) {
  hook_calls++;
  machine_outw(port, value);
}

uint64_t rotate_right_7(uint64_t h) { return (h >> 7) | (h << 57); }

uint64_t hash_words(uint64_t h, const void* bytes, size_t words) {
  for (size_t i = 0; i < words; i++) {
    // Rotates before mixing in each word, so the order of the words matters.
    uint64_t word;
    std::memcpy(&word, static_cast<const uint8_t*>(bytes) + 8 * i, 8);
    h = rotate_right_7(h) ^ word;
  }
  return h;
}

// The terminating 0 counts towards the length and a partial last word is dropped: 20 characters
// make 21 bytes, hence 2 words.
uint64_t banner_hash() { return hash_words(0, boot_banner_text, (std::strlen(boot_banner_text) + 1) / 8); }
// Goes on from the banner's hash over 512 words, the block's whole 4096 bytes.
uint64_t banner_and_block_hash() { return hash_words(banner_hash(), &world().block(), 512); }

class boot_entropy : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kaslr_world::available()) << "the fixed host addresses are taken";
    world().reset();
    // Something in the block, so that hashing it shows.
    world().block().header_copy.header_magic = 0x53726448;
    world().set_command_line("console=ttyS0");
    timer = timer_8254{};
    hook_calls = 0;
    attach_port_device({0x40, 4, [](uint16_t p) { return timer.read(p); },
                        [](uint16_t p, uint8_t v) { timer.write(p, v); }});
    port_io_hooks = {hooked_in, hooked_out, hooked_out_word};
    machine().tsc = 0x123456789;
    machine().tsc_step = 1000;
  }
  // The simulated counter advances by its step before it is read, so the first read gives the
  // start plus one step.
  static constexpr uint64_t tsc_read = 0x123456789 + 1000;
};

struct fold_case {
  uint64_t in, out;
};

TEST(entropy_fold, adds_the_halves_of_the_product) {
  // The value for 1 is the multiplier itself. For 2^63 the low half is 2^63 and the high half the
  // multiplier shifted right by one, and their sum is the value listed.
  const fold_case cases[] = {
      {0, 0},
      {1, 0x5d6008cbf3848dd3},
      {2, 0xbac01197e7091ba6},
      {uint64_t{1} << 63, 0xaeb00465f9c246e9},
      {~uint64_t{0}, ~uint64_t{0}},
  };
  for (const fold_case& c : cases) EXPECT_EQ(entropy_fold(c.in), c.out) << std::hex << c.in;
}

TEST_F(boot_entropy, banner_has_whole_words_to_hash) {
  EXPECT_GE((std::strlen(boot_banner_text) + 1) / 8, 2u);
}

struct source_case {
  const char* name;
  bool rdrand, tsc;
  int rdrand_failures;
  std::deque<uint64_t> rdrand_values;
  int null_count_reads;
  bool hooks;
  // What is folded in besides the hash.
  bool uses_rdrand, uses_tsc;
  // When set, the last read-back is the one whose count is used.
  int timer_read_backs;  // 0: the timer is not read
  // Failures plus one, but at most 10.
  int rdrand_attempts;
};
PRINTED_AS_ITS_NAME(source_case)

class entropy_sources : public boot_entropy, public testing::WithParamInterface<source_case> {};

TEST_P(entropy_sources, mix_what_the_processor_offers) {
  const source_case& c = GetParam();
  world().offer_cpu(c.rdrand, c.tsc);
  machine().rdrand_failures = c.rdrand_failures;
  machine().rdrand_values = c.rdrand_values;
  timer.null_count_reads = c.null_count_reads;
  if (!c.hooks) port_io_hooks = {};

  uint64_t h = banner_and_block_hash();
  // Taken from the row, as the machine's own queue is consumed. Rows that don't use RDRAND may
  // leave the list empty, so front() must stay behind this condition.
  if (c.uses_rdrand) h ^= c.rdrand_values.front();
  if (c.uses_tsc) h ^= tsc_read;
  if (c.timer_read_backs) {
    // Only the last read-back counts: after three it is 0xbeef - 0x0202 = 0xbced, after 256 it has
    // wrapped to 0xbef0.
    uint16_t count = static_cast<uint16_t>(0xbeef - 0x0101 * (c.timer_read_backs - 1));
    h ^= count;
  }
  EXPECT_EQ(boot_entropy_u64(), entropy_fold(h));

  EXPECT_EQ(timer.read_backs, c.timer_read_backs);
  EXPECT_EQ(machine().rdrand_attempts, c.rdrand_attempts);
  // Four port operations per read-back, through the hooks when there are any.
  EXPECT_EQ(hook_calls, c.hooks ? 4 * c.timer_read_backs : 0);
  // Each read-back writes one command; its other three operations are reads.
  EXPECT_EQ(machine().port_writes.size(), static_cast<size_t>(c.timer_read_backs));
  for (const port_write& w : machine().port_writes) {
    EXPECT_EQ(w.port, 0x43);
    EXPECT_EQ(w.value, 0xc2);
  }
}

constexpr uint64_t random_value = 0x9e3779b97f4a7c15;
// The timer is a last resort, read only when neither RDRAND nor the time-stamp counter gave a
// value. Ten RDRAND failures use up the attempts, so the queued value stays unused. A count that
// never loads ends after 256 read-backs, and the last count is still mixed in.
const source_case source_cases[] = {
    {"rdrand_and_tsc", true, true, 0, {random_value}, 0, true, true, true, 0, 1},
    {"rdrand_on_the_tenth_attempt", true, true, 9, {random_value}, 0, true, true, true, 0, 10},
    {"rdrand_never_ready", true, true, 10, {random_value}, 0, true, false, true, 0, 10},
    {"tsc_only", false, true, 0, {random_value}, 0, true, false, true, 0, 0},
    {"rdrand_without_tsc", true, false, 0, {random_value}, 0, true, true, false, 0, 1},
    {"rdrand_failing_without_tsc", true, false, 10, {}, 0, true, false, false, 1, 10},
    {"timer_only", false, false, 0, {}, 0, true, false, false, 1, 0},
    {"timer_null_count_twice", false, false, 0, {}, 2, true, false, false, 3, 0},
    {"timer_never_loaded", false, false, 0, {}, 1 << 30, true, false, false, 256, 0},
    {"timer_without_hooks", false, false, 0, {}, 1, false, false, false, 2, 0},
};
INSTANTIATE_TEST_SUITE_P(cases, entropy_sources, testing::ValuesIn(source_cases),
                         case_name<source_case>);

TEST_F(boot_entropy, every_byte_of_the_block_counts) {
  world().offer_cpu(false, true);
  uint64_t before = boot_entropy_u64();
  // Rewinds the counter so that the flipped bit, in the block's last byte, is the only difference
  // between the two calls.
  machine().tsc = 0x123456789;
  reinterpret_cast<uint8_t*>(&world().block())[4095] ^= 1;
  EXPECT_NE(boot_entropy_u64(), before);
}

TEST_F(boot_entropy, without_a_block_only_the_banner_is_hashed) {
  world().offer_cpu(false, true);
  active_boot_block = nullptr;
  EXPECT_EQ(boot_entropy_u64(), entropy_fold(banner_hash() ^ tsc_read));
}

TEST_F(boot_entropy, same_machine_state_same_value) {
  world().offer_cpu(true, true);
  // Two equal values, because each call takes one from the queue.
  machine().rdrand_values = {random_value, random_value};
  uint64_t first = boot_entropy_u64();
  machine().tsc = 0x123456789;
  EXPECT_EQ(boot_entropy_u64(), first);
}

}  // namespace
