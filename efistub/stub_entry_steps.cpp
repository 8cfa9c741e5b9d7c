/*
 * Holds the placement decisions of the entry routine as functions of their arguments, with no
 * firmware calls and no state changed.
 */
#include "efistub/stub_entry.h"

#include "lib/char_class.h"
#include "lib/string_routines.h"

extern "C" {
const char kaslr_blocking_words[3][14] = {"mem=", "memmap=", "hugepages="};
}

namespace {

constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t lowest_kernel_address = 0x1000000;
constexpr uint64_t virtual_window_end = 0x40000000;
constexpr uint32_t old_firmware_revision = 0x20000;

const uint16_t ami_vendor[] = {'A', 'm', 'e', 'r', 'i', 'c', 'a', 'n', ' ', 'M',
                               'e', 'g', 'a', 't', 'r', 'e', 'n', 'd', 's', 0};

}  // namespace

const char* find_kaslr_blocking_option(const char* command_line) {
  for (const char* word : kaslr_blocking_words) {
    // A match inside a longer word is refused by the character before it: "quiet mem=1G" matches,
    // "xmem=1G" does not.
    const char* p = BOOTLIB_NAME(strstr)(command_line, word);
    if (p && (p == command_line || is_tokenizer_blank(p[-1]))) return word;
  }
  return nullptr;
}

bool old_ami_firmware(uint32_t revision, const uint16_t* vendor) {
  if (revision > old_firmware_revision || !vendor) return false;
  // Unit by unit up to the common terminator, so a shorter vendor text is
  // never read past its own end.
  for (size_t i = 0;; i++) {
    if (vendor[i] != ami_vendor[i]) return false;
    if (ami_vendor[i] == 0) return true;
  }
}

uint64_t random_virtual_address(uint64_t seed, uint64_t footprint) {
  // The seed's high half scales the room as a fraction of 2^32. With a footprint of 0x2200000 the
  // room is 0x3ce00000; a high half of 0x80000000 adds 0x1e700000, giving 0x1f700000, rounded down
  // to 0x1f600000.
  const uint64_t room = virtual_window_end - lowest_kernel_address - footprint;
  return (lowest_kernel_address + ((room * (seed >> 32)) >> 32)) & ~(two_mib - 1);
}

