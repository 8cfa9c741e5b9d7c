// Steps of the main flow on their own: the command-line words that switch
// physical randomisation off, the old-firmware vendor test (which must not
// read past a shorter vendor text), the random virtual address, and the
// SEV-SNP status check.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "coco/sev_status_read.h"
#include "efistub/stub_entry.h"
#include "simulated_machine.h"

namespace {

// The search takes the words in table order and looks at one place per word, its first occurrence.
// In "nomem=1 memmap=2G" the first "mem=" lies inside "nomem=", so that word is refused, and the
// next one, "memmap=", follows a blank and is returned. "xmem=1 mem=2G" gives null because the
// second "mem=" is not looked at.
TEST(KaslrBlockingOption, FirstOccurrenceOfEachWordAtTheStartOrAfterABlank) {
  struct row {
    const char* name;
    const char* command_line;
    const char* found;  // null: none
  } rows[] = {
      {"after a blank", "quiet mem=4G", "mem="},
      {"at the start", "mem=1G quiet", "mem="},
      {"after a tab", "quiet\tmem=4G", "mem="},
      {"after a hard space", "quiet\xa0mem=4G", "mem="},
      {"only the first occurrence counts", "xmem=1 mem=2G", nullptr},
      {"words in table order", "hugepages=8 memmap=1G", "memmap="},
      {"memmap= is not mem=", "memmap=1G", "memmap="},
      {"a later word after a refused earlier one", "nomem=1 memmap=2G", "memmap="},
      {"hugepages= alone", "quiet hugepages=16", "hugepages="},
      {"inside another word", "xhugepages=1", nullptr},
      {"a word without its '='", "mem hugepages", nullptr},
      {"empty", "", nullptr},
  };
  for (const row& r : rows) {
    const char* found = find_kaslr_blocking_option(r.command_line);
    if (!r.found) {
      EXPECT_EQ(found, nullptr) << r.name;
    } else {
      ASSERT_NE(found, nullptr) << r.name;
      EXPECT_STREQ(found, r.found) << r.name;
      // The word itself, from the table, is what gets remembered.
      EXPECT_TRUE(found == kaslr_blocking_words[0] || found == kaslr_blocking_words[1] ||
                  found == kaslr_blocking_words[2])
          << r.name;
    }
  }
}

// UTF-16 text placed so that its terminator is the last unit before an
// inaccessible page: reading one unit further faults.
class guarded_text {
 public:
  // The text and its terminator must fit in one page. "American" takes 9 units, 18 bytes, so it
  // starts at offset 4078 and its zero unit fills bytes 4094 and 4095.
  explicit guarded_text(const std::u16string& text) {
    area_ = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(area_ + page, page, PROT_NONE);
    size_t bytes = (text.size() + 1) * 2;
    text_ = reinterpret_cast<uint16_t*>(area_ + page - bytes);
    std::memcpy(text_, text.c_str(), bytes);
  }
  ~guarded_text() { munmap(area_, 2 * page); }
  const uint16_t* get() const { return text_; }

 private:
  static constexpr size_t page = 4096;
  uint8_t* area_;
  uint16_t* text_;
};

TEST(OldAmiFirmware, RevisionTwoPointZeroOrOlderWithTheVendorTextExactly) {
  struct row {
    const char* name;
    // Major number in the upper 16 bits, minor in the lower: 0x1000a is 1.10 and 0x20001 is 2.1.
    uint32_t revision;
    std::u16string vendor;
    bool old_ami;
  } rows[] = {
      {"2.0", 0x20000, u"American Megatrends", true},
      {"1.10", 0x1000a, u"American Megatrends", true},
      {"2.1 is not looked at", 0x20001, u"American Megatrends", false},
      {"a longer vendor text", 0x20000, u"American Megatrends Inc.", false},
      {"another case", 0x20000, u"american megatrends", false},
      {"another vendor", 0x20000, u"EDK II", false},
      {"a shorter vendor text that is a prefix", 0x20000, u"American", false},
      {"empty", 0x20000, u"", false},
  };
  for (const row& r : rows) {
    guarded_text vendor(r.vendor);
    EXPECT_EQ(old_ami_firmware(r.revision, vendor.get()), r.old_ami) << r.name;
  }
  // The revision qualifies here, so the null vendor alone has to give false, without being read.
  EXPECT_FALSE(old_ami_firmware(0x20000, nullptr));
}

TEST(RandomVirtualAddress, StaysBelowOneGibWithTheFootprintAndOnTwoMibBoundaries) {
  // With this footprint the span for the start address is 0x3f000000 - 0x2c30000 = 0x3c3d0000.
  // Half of it above 0x1000000 is 0x1f1e8000, which rounds down to 0x1f000000, the value the last
  // check expects.
  const uint64_t footprint = 0x2c30000;
  EXPECT_EQ(random_virtual_address(0, footprint), 0x1000000u);
  EXPECT_EQ(random_virtual_address(0xffffffff, footprint), 0x1000000u) << "only the upper half of the seed counts";
  uint64_t previous = 0;
  // The seeds rise, so comparing with the previous address checks that the mapping is monotonic;
  // the last seed comes closest to the upper limit.
  for (uint64_t high : {0x1ull, 0x40000000ull, 0x80000000ull, 0xc0000000ull, 0xfffffffeull, 0xffffffffull}) {
    uint64_t v = random_virtual_address(high << 32, footprint);
    EXPECT_EQ(v % 0x200000, 0u) << std::hex << high;
    EXPECT_GE(v, 0x1000000u);
    EXPECT_LT(v + footprint, 0x40000000u) << std::hex << high;
    EXPECT_GE(v, previous) << "a larger seed never gives a lower address";
    previous = v;
  }
  // (0x3f000000 - footprint) * 0x80000000 >> 32, rounded down to 2 MiB.
  EXPECT_EQ(random_virtual_address(0x80000000ull << 32, footprint), (0x1000000 + (0x3f000000 - footprint) / 2) & ~0x1fffffull);
}

TEST(SnpStatusCheck, OnlyWithSnpActiveAndOnlyTheUnsupportedBits) {
  // 0xf has the SNP bit, 0x4, set and one bit outside the accepted set, 0x8. In 0xb the same 0x8
  // is set but 0x4 is not, so nothing is reported.
  EXPECT_EQ(snp_unsupported_status_bits(0xf), 0x8u);
  EXPECT_EQ(snp_unsupported_status_bits(0xb), 0u) << "SNP bit clear";
  const uint64_t allowed = 0x1 | 0x2 | 0x4 | 0x80 | 0x100 | 0x200 | 0x4000 | 0x20000 | 0x800000;
  EXPECT_EQ(snp_unsupported_status_bits(allowed), 0u);
  // A bit above bit 31 must come back whole, so the mask and the result have to be 64 bits wide.
  EXPECT_EQ(snp_unsupported_status_bits(allowed | (1ull << 40)), 1ull << 40);
}

TEST(SnpStatusCheck, TheStatusMsrIsReadOnlyWhenCpuidOffersSev) {
  reset_simulated_machine();
  // The MSR is nonzero from the start, so a 0 from the reader shows that CPUID kept it from
  // looking. Leaf 0x80000000 gives the highest extended leaf, and leaf 0x8000001f has SEV in bit 1
  // of EAX; bit 0 alone is not enough.
  machine().msrs[0xc0010131] = 0x7;
  machine().cpuid_table[{0x80000000, 0}] = {0x8000001e, 0, 0, 0};
  EXPECT_EQ(sev_status_msr_read(), 0u) << "no encryption leaf";
  machine().cpuid_table[{0x80000000, 0}] = {0x8000001f, 0, 0, 0};
  machine().cpuid_table[{0x8000001f, 0}] = {0x1, 0, 0, 0};
  EXPECT_EQ(sev_status_msr_read(), 0u) << "leaf without the SEV bit";
  machine().cpuid_table[{0x8000001f, 0}] = {0x2, 0, 0, 0};
  EXPECT_EQ(sev_status_msr_read(), 0x7u);
}

}  // namespace
