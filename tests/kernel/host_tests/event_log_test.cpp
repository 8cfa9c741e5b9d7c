// The test kernel's SHA-256 and its walk of a crypto-agile event log, which
// its measured-boot checks rest on: digests of known messages (padding
// boundaries and uneven feeding among them), PCR extension, and logs that
// are sound or broken in one way each.
#include "event_log.h"
#include "sha256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes the high half of each byte first, the usual order for printed digests; the pointer must
// lead to sha256_bytes readable bytes.
std::string hex(const uint8_t* digest) {
  std::string text;
  for (unsigned i = 0; i < sha256_bytes; ++i) {
    text += "0123456789abcdef"[digest[i] >> 4];
    text += "0123456789abcdef"[digest[i] & 0xf];
  }
  return text;
}

std::string sha256_hex(const std::string& message) {
  uint8_t digest[sha256_bytes];
  sha256(reinterpret_cast<const uint8_t*>(message.data()), message.size(), digest);
  return hex(digest);
}

// Padding adds one marker byte and an 8-byte length to the message. 55 bytes give exactly 64 and
// stay in one block, while 56 need a second; 119 and 120 repeat this one block later. The message
// of a million bytes runs through many blocks and has a bit length that does not fit in 16 bits.
TEST(Sha256, KnownMessages) {
  const struct {
    std::string message;
    const char* digest;
  } rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // Around the padding's boundaries: the length fits the last block or not.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& row : rows) EXPECT_EQ(sha256_hex(row.message), row.digest) << row.message.size() << " bytes";
}

// Fed in two pieces split anywhere, the digest is the one-piece digest.
TEST(Sha256, UnevenFeeding) {
  std::string message;
  // Because 7 is odd, the 200 bytes all differ, so a byte lost, repeated or moved at the split
  // changes the digest.
  for (int i = 0; i < 200; ++i) message += static_cast<char>(i * 7 + 3);
  const std::string whole = sha256_hex(message);
  // Both ends are included: at 0 the first piece is empty and at 200 the second one is, so adding
  // nothing must leave the state as it was.
  for (size_t split = 0; split <= message.size(); ++split) {
    sha256_state s;
    sha256_begin(s);
    sha256_add(s, reinterpret_cast<const uint8_t*>(message.data()), split);
    sha256_add(s, reinterpret_cast<const uint8_t*>(message.data()) + split, message.size() - split);
    uint8_t digest[sha256_bytes];
    sha256_end(s, digest);
    ASSERT_EQ(hex(digest), whole) << "split at " << split;
  }
}

TEST(Sha256, PcrExtensionHashesPcrThenDigest) {
  // The register starts as 32 zero bytes, and pcr_extend_sha256 replaces it in place with the hash
  // of those bytes followed by the digest.
  uint8_t pcr[sha256_bytes] = {};
  uint8_t digest[sha256_bytes];
  sha256(reinterpret_cast<const uint8_t*>("abc"), 3, digest);
  pcr_extend_sha256(pcr, digest);
  EXPECT_EQ(hex(pcr), "589f9ffed4c477966bfb8d41f37895b08c69047df8f911d6f3b57fbe08faee8d");
}

// Log fields are little-endian whatever the host: 0x01020304 is appended as 04 03 02 01.
void put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

constexpr uint16_t sha1 = 0x0004;

// A header event listing SHA-1 (20 bytes) and SHA-256 (32).
std::vector<uint8_t> header_event(const char* signature = "Spec ID Event03", uint32_t count = 2) {
  // Copies exactly 16 bytes, so the signature must be a 15-character string, whose terminating NUL
  // is the sixteenth.
  std::vector<uint8_t> spec(signature, signature + 16);
  put32(spec, 0);                 // platform class
  spec.insert(spec.end(), {0, 2, 0, 2});  // versions, uintn size
  put32(spec, count);
  // At most two algorithms are written, whatever `count` claims. A count of 5 thus gives a header
  // that promises more than it holds, and the broken-header test uses that.
  for (uint32_t i = 0; i < count && i < 2; ++i) {
    put16(spec, i == 0 ? sha1 : tpm_alg_sha256);
    put16(spec, i == 0 ? 20 : 32);
  }
  spec.push_back(0);  // vendor info size
  std::vector<uint8_t> entry;
  // The first entry has the older layout with a single 20-byte digest, not a digest list: 4 bytes
  // of PCR, 4 of type, 20 of zeros and 4 of size, 32 in all. With two algorithms 37 bytes of data
  // follow, 69 altogether.
  put32(entry, 0);
  put32(entry, ev_no_action_type);
  entry.insert(entry.end(), 20, 0);
  put32(entry, static_cast<uint32_t>(spec.size()));
  entry.insert(entry.end(), spec.begin(), spec.end());
  return entry;
}

// The digest's length is given apart from its algorithm, and its content is one repeated byte, so
// a test can recognise by a single byte which digest it was handed.
struct digest_spec {
  uint16_t algorithm;
  uint8_t fill;
  size_t bytes;
};

// Builds an entry with a digest list: PCR, type and digest count (12 bytes), then an identifier
// and digest for each item, then the data size and the data. The count comes from the list, so
// breaking an entry means passing an unlisted digest or cutting the result.
std::vector<uint8_t> event2(uint32_t pcr, uint32_t type, const std::vector<digest_spec>& digests,
                            const std::string& data) {
  std::vector<uint8_t> entry;
  put32(entry, pcr);
  put32(entry, type);
  put32(entry, static_cast<uint32_t>(digests.size()));
  for (const auto& d : digests) {
    put16(entry, d.algorithm);
    entry.insert(entry.end(), d.bytes, d.fill);
  }
  put32(entry, static_cast<uint32_t>(data.size()));
  entry.insert(entry.end(), data.begin(), data.end());
  return entry;
}

// `count` must not exceed the vector's size, as the iterator would otherwise run past its end.
std::vector<uint8_t> first_bytes(const std::vector<uint8_t>& bytes, size_t count) {
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + count);
}

const std::vector<digest_spec> both = {{sha1, 0x11, 20}, {tpm_alg_sha256, 0x22, 32}};

TEST(EventLog, SoundLogGivesEveryEntryWithItsSha256) {
  std::vector<uint8_t> log = header_event();
  // Offsets of entries count from the start of the log, so the first one after the header begins
  // at the header's size.
  const size_t first = log.size();
  auto a = event2(9, ev_event_tag_type, both, "abcdefgh");
  // With the digests swapped, a walk that took the second digest by position would return 0x44;
  // 0x33 proves that it goes by the algorithm identifier.
  auto b = event2(5, 7, {{tpm_alg_sha256, 0x33, 32}, {sha1, 0x44, 20}}, "");  // the other order
  log.insert(log.end(), a.begin(), a.end());
  log.insert(log.end(), b.begin(), b.end());
  event_log_walk walk;
  ASSERT_TRUE(event_log_begin(walk, log.data(), log.size()));
  log_event e;
  ASSERT_TRUE(event_log_next(walk, e));
  EXPECT_EQ(e.offset, first);
  EXPECT_EQ(e.size, a.size());
  EXPECT_EQ(e.pcr, 9u);
  EXPECT_EQ(e.type, ev_event_tag_type);
  ASSERT_NE(e.sha256, nullptr);
  EXPECT_EQ(e.sha256[0], 0x22);
  // From the start of the entry, 12 bytes of fixed fields, 22 for the SHA-1 identifier and digest
  // and 2 for the SHA-256 identifier come first. The pointer leads into the log itself, so the
  // log's bytes must outlive the event.
  EXPECT_EQ(e.sha256 - log.data(), static_cast<long>(first + 12 + 22 + 2));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data), e.data_size), "abcdefgh");
  ASSERT_TRUE(event_log_next(walk, e));
  EXPECT_EQ(e.pcr, 5u);
  ASSERT_NE(e.sha256, nullptr);
  EXPECT_EQ(e.sha256[0], 0x33);
  EXPECT_EQ(e.data_size, 0u);
  // The end of the log and a broken entry both return false; the null `error` is what marks this
  // as a regular end.
  EXPECT_FALSE(event_log_next(walk, e));
  EXPECT_EQ(walk.error, nullptr);
  EXPECT_EQ(walk.offset, log.size());
}

TEST(EventLog, FinalEventsWalkedWithTheLogsSizes) {
  // This list of events has no header of its own. The walk over the log's header supplies the
  // digest sizes, without which the entries could not be measured.
  std::vector<uint8_t> log = header_event();
  event_log_walk header;
  ASSERT_TRUE(event_log_begin(header, log.data(), log.size()));
  auto events = event2(9, 1, both, "x");
  auto more = event2(9, 1, {{sha1, 0x55, 20}}, "yz");  // SHA-1 only: no SHA-256 digest
  events.insert(events.end(), more.begin(), more.end());
  event_log_walk walk;
  event_log_continue(walk, header, events.data(), events.size());
  log_event e;
  ASSERT_TRUE(event_log_next(walk, e));
  // The offset starts again at 0, as it counts within the buffer given to event_log_continue and
  // not within the log.
  EXPECT_EQ(e.offset, 0u);
  ASSERT_TRUE(event_log_next(walk, e));
  // A missing SHA-256 digest is no error: the entry is still delivered with its data, so callers
  // must test the pointer before reading through it.
  EXPECT_EQ(e.sha256, nullptr);
  EXPECT_EQ(e.data_size, 2u);
  EXPECT_FALSE(event_log_next(walk, e));
  EXPECT_EQ(walk.error, nullptr);
}

TEST(EventLog, BrokenHeadersRefused) {
  const struct {
    const char* name;
    std::vector<uint8_t> log;
  } rows[] = {
      {"wrong signature", header_event("Spec ID Event02")},
      {"no algorithms", header_event("Spec ID Event03", 0)},
      {"more algorithms than the data holds", header_event("Spec ID Event03", 5)},
      {"cut short", first_bytes(header_event(), 40)},
  };
  for (const auto& row : rows) {
    event_log_walk walk;
    EXPECT_FALSE(event_log_begin(walk, row.log.data(), row.log.size())) << row.name;
    EXPECT_NE(walk.error, nullptr) << row.name;
  }
  std::vector<uint8_t> not_pcr0 = header_event();
  // Byte 0 is the low byte of the PCR field, so the header now names PCR 1 and must be refused
  // although everything else in it is right.
  not_pcr0[0] = 1;
  event_log_walk walk;
  EXPECT_FALSE(event_log_begin(walk, not_pcr0.data(), not_pcr0.size()));
}

// An entry that does not fit, or that names an algorithm the header lacks,
// stops the walk with an error: its successors are never trusted.
TEST(EventLog, BrokenEntriesStopTheWalk) {
  // 76 bytes long: 12 fixed, 22 and 34 for the two digests, 4 for the size and 4 of data. The cuts
  // below fall inside the SHA-1 digest (30), halfway through the size field (70), one byte before
  // the end (75) and before the digest count (8).
  const auto good = event2(9, 6, both, "data");
  const struct {
    const char* name;
    std::vector<uint8_t> entry;
  } rows[] = {
      {"unlisted algorithm", event2(9, 6, {{0x000c, 0, 48}}, "")},
      {"more digests than listed", event2(9, 6, {both[0], both[1], both[1]}, "")},
      {"digest cut short", first_bytes(good, 30)},
      {"size field cut short", first_bytes(good, 12 + 22 + 34 + 2)},
      {"data past the end", first_bytes(good, good.size() - 1)},
      {"header cut short", first_bytes(good, 8)},
  };
  for (const auto& row : rows) {
    std::vector<uint8_t> log = header_event();
    // A sound entry goes in front, so the first step must succeed and the failure can be pinned on
    // the second entry.
    log.insert(log.end(), good.begin(), good.end());
    log.insert(log.end(), row.entry.begin(), row.entry.end());
    event_log_walk walk;
    ASSERT_TRUE(event_log_begin(walk, log.data(), log.size()));
    log_event e;
    EXPECT_TRUE(event_log_next(walk, e)) << row.name;
    EXPECT_FALSE(event_log_next(walk, e)) << row.name;
    EXPECT_NE(walk.error, nullptr) << row.name;
    // Asked again after the error, the walk must still refuse, so a caller that loops on the
    // return value cannot slip past the broken entry.
    EXPECT_FALSE(event_log_next(walk, e)) << row.name;
  }
}

}  // namespace
