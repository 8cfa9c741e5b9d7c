// The freestanding string, memory and number routines against references
// written from their contracts: two byte strings from the input, each in a
// heap block of exactly its size (and its NUL, where it is a C string).
#include <cstring>
#include <string>

#include "console_capture.h"
#include "fuzz_support.h"
#include "lib/string_routines.h"
#include "reference_number.h"

namespace {

// A C string of the given bytes (they may hold NULs of their own) in a block
// that ends with the terminating NUL.
struct c_string {
  // One byte more than the input, so the terminator is the block's last byte and a read beyond it
  // leaves the block.
  explicit c_string(const std::vector<uint8_t>& bytes) : block(bytes.size() + 1, bytes.data(), bytes.size()) {}
  char* text() const { return reinterpret_cast<char*>(block.data()); }
  // Measured rather than taken from the input size, since an embedded NUL ends the string early:
  // the bytes 'a', 0, 'b' have length 1.
  size_t length() const { return std::strlen(text()); }
  exact_block block;
};

int sign(int v) { return (v > 0) - (v < 0); }

void check_comparisons(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t n_seed) {
  size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    exact_block x(n, a.data(), n), y(n, b.data(), n);
    // Only equality is compared: any difference must give exactly 1, whichever side is larger.
    int expected = std::memcmp(a.data(), b.data(), n) != 0;
    REQUIRE(compare_bytes(x.data(), y.data(), n) == expected);
    REQUIRE(compare_bytes_duplicate(x.data(), y.data(), n) == expected);
  }
  c_string sa(a), sb(b);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sa.text());
  const unsigned char* q = reinterpret_cast<const unsigned char*>(sb.text());
  // Walks to the first difference or the shared terminator, so it cannot pass the end of the
  // shorter string. The bytes are unsigned: 0x80 against 0x01 must give 127, not a negative
  // number.
  size_t i = 0;
  while (p[i] == q[i] && p[i] != 0) i++;
  REQUIRE(boot_strcmp(sa.text(), sb.text()) == p[i] - q[i]);
  // Reaches two past the longer input's size, so some limits lie beyond both terminators: with
  // sizes 5 and 3 the limit runs from 0 to 7.
  size_t limit = n_seed % (std::max(a.size(), b.size()) + 3);
  int r = boot_strncmp(sa.text(), sb.text(), limit);
  REQUIRE(r == -1 || r == 0 || r == 1);
  // The standard strncmp promises only the sign of its result, while boot_strncmp must return
  // exactly -1, 0 or 1.
  REQUIRE(r == sign(std::strncmp(sa.text(), sb.text(), limit)));
}

void check_lengths(const std::vector<uint8_t>& a, size_t max_seed) {
  // strnlen over bytes with no terminator behind them: s[max] lies outside.
  exact_block raw(a.size(), a.data(), a.size());
  // Between 1 and the full size for non-empty input: size 5 with seed 7 gives 3, and seed 5 gives
  // 5, where one read too many leaves the block.
  size_t max = a.empty() ? 0 : a.size() - max_seed % a.size();
  const void* nul = max ? std::memchr(a.data(), 0, max) : nullptr;
  size_t expected = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - a.data()) : max;
  REQUIRE(boot_strnlen(reinterpret_cast<const char*>(raw.data()), max) == expected);
  c_string s(a);
  REQUIRE(boot_strlen(s.text()) == s.length());
}

void check_searches(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int c) {
  c_string haystack(a), needle(b);
  // Both calls search the same block, so equal pointers prove the same match position, or null
  // from both.
  REQUIRE(boot_strstr(haystack.text(), needle.text()) == std::strstr(haystack.text(), needle.text()));
  // c keeps its high bits and may be negative; strchr converts it to char, so 0x141 must find 'A'
  // and a zero low byte the terminator.
  REQUIRE(boot_strchr(haystack.text(), c) == std::strchr(haystack.text(), c));
}

// The vector mirrors each operation, and whole buffers are compared, so a write outside the
// requested range shows too. Contents carry over from one step to the next.
void check_fill_and_copies(const std::vector<uint8_t>& a, input_reader& in) {
  if (a.empty()) return;
  size_t n = a.size();
  exact_block buffer(n, a.data(), n);
  std::vector<uint8_t> expected(a);

  size_t at = in.below(n), count = in.below(n - at + 1);
  int value = static_cast<int>(in.u32());
  REQUIRE(boot_memset(buffer.data() + at, value, count) == buffer.data() + at);
  std::memset(expected.data() + at, value, count);
  REQUIRE(std::memcmp(buffer.data(), expected.data(), n) == 0);

  for (bool warns_on_overlap : {false, true}) {
    size_t src = in.below(n), dst = in.below(n);
    // The higher offset limits the length: n 10, src 2 and dst 6 leave at most 4 bytes.
    size_t most = n - std::max(src, dst);
    size_t bytes = in.below(most + 1);
    captured_warnings().clear();
    void* result = warns_on_overlap ? boot_memcpy(buffer.data() + dst, buffer.data() + src, bytes)
                                    : boot_memmove(buffer.data() + dst, buffer.data() + src, bytes);
    REQUIRE(result == buffer.data() + dst);
    // memmove is the reference for both routines, so boot_memcpy must also get overlapping copies
    // right.
    std::memmove(expected.data() + dst, expected.data() + src, bytes);
    REQUIRE(std::memcmp(buffer.data(), expected.data(), n) == 0);
    // Only a destination inside the source range counts: src 2, dst 4 warns for 3 bytes but not
    // for 2, and a destination below the source must stay silent.
    bool overlap_above = src < dst && dst - src < bytes;
    REQUIRE(captured_warnings().size() == (warns_on_overlap && overlap_above ? 1u : 0u));
    if (!captured_warnings().empty())
      REQUIRE(captured_warnings()[0] == "Avoiding potentially unsafe overlapping memcpy()!");
  }
}

void check_parsers(const std::vector<uint8_t>& a, unsigned int chosen_base) {
  c_string s(a);
  const char* text = s.text();
  for (unsigned int base : {0u, 8u, 10u, 16u, chosen_base}) {
    reference_number r = reference_parse(text, base);
    const char* end = nullptr;
    REQUIRE(parse_unsigned(text, &end, base) == r.value);
    REQUIRE(end == text + r.end);
    REQUIRE(parse_unsigned(text, nullptr, base) == r.value);

    // The sign is skipped for the reference and the value negated modulo 2^64; the end offset then
    // needs the sign's one character added back.
    if (text[0] == '-') {
      reference_number n = reference_parse(text + 1, base);
      REQUIRE(parse_signed(text, &end, base) == 0 - n.value);
      REQUIRE(end == text + 1 + n.end);
    } else {
      REQUIRE(parse_signed(text, &end, base) == r.value);
    }

    // The strict form takes one leading plus and one trailing newline, so "+12\n" in base 10 is
    // accepted, while a second newline is malformed.
    size_t skip = text[0] == '+' ? 1 : 0;
    reference_number strict = reference_parse(text + skip, base);
    const char* rest = text + skip + strict.end;
    if (*rest == '\n') rest++;
    // Overflow is tested first, so an overflowing number followed by junk is still a range error.
    int expected = strict.overflowed ? parse_error_range
                   : strict.digits == 0 ? parse_error_malformed
                   : *rest != 0 ? parse_error_malformed
                   : 0;
    // A known value beforehand shows that a failed parse leaves out untouched.
    uint64_t out = 0x5a5a5a5a5a5a5a5a;
    REQUIRE(parse_u64_strict(text, base, &out) == expected);
    REQUIRE(out == (expected == 0 ? strict.value : 0x5a5a5a5a5a5a5a5a));
  }
  // Only the low 32 bits are kept: "4294967297" must give 1.
  REQUIRE(parse_decimal_digits(text) == static_cast<uint32_t>(reference_parse(text, 10).value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_reader in(data, size);
  uint16_t split = in.u16();
  uint32_t seeds = in.u32();
  std::vector<uint8_t> controls = in.bytes(64);
  std::vector<uint8_t> rest = in.rest();
  // The + 1 avoids a zero divisor when nothing is left and lets either string be empty.
  size_t cut = split % (rest.size() + 1);
  std::vector<uint8_t> a(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(cut));
  std::vector<uint8_t> b(rest.begin() + static_cast<ptrdiff_t>(cut), rest.end());

  check_comparisons(a, b, seeds);
  check_lengths(a, seeds >> 8);
  check_searches(a, b, static_cast<int>(seeds) >> 4);
  // Offsets and lengths come from their own bytes, so drawing them does not use up the strings
  // under test.
  input_reader control_reader(controls.data(), controls.size());
  check_fill_and_copies(a, control_reader);
  check_parsers(a, (seeds >> 24) % 40);
  check_parsers(b, (seeds >> 16) % 40);
  return 0;
}
