// The stub's option parser: one table of command lines and the settings
// they leave, the "video=efifb:" items, the 2047-byte window and the pool
// copy.
#include "efistub/stub_options_parse.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "efistub/video_setting.h"
#include "fake_firmware_services.h"
#include "guarded_area.h"
#include "lib/stub_options.h"

namespace {

// A snapshot of the parser's settings together with the answer of honour_soft_reserved().
// Comparing whole snapshots also catches an option that changes a setting it should leave alone.
struct settings {
  uint8_t no_kaslr, no_initrd, no_5lvl;
  int32_t mem_encrypt_choice;
  uint8_t no_chunk, no_vamap, no_soft_reserve, disable_early_pci_dma;
  int32_t threshold;
  video_request video;
  bool honour_soft_reserved;

  // A new member has to be added here as well, or a difference in it goes unnoticed.
  bool operator==(const settings& o) const {
    return no_kaslr == o.no_kaslr && no_initrd == o.no_initrd && no_5lvl == o.no_5lvl &&
           mem_encrypt_choice == o.mem_encrypt_choice && no_chunk == o.no_chunk && no_vamap == o.no_vamap &&
           no_soft_reserve == o.no_soft_reserve && disable_early_pci_dma == o.disable_early_pci_dma &&
           threshold == o.threshold && video.request_kind == o.video.request_kind &&
           video.mode_or_width == o.video.mode_or_width && video.request_height == o.video.request_height &&
           video.request_format == o.video.request_format && video.request_depth == o.video.request_depth &&
           honour_soft_reserved == o.honour_soft_reserved;
  }
};

// The unary plus turns uint8_t into int, which a stream prints as a number and not as a character.
void PrintTo(const settings& s, std::ostream* os) {
  *os << "nokaslr " << +s.no_kaslr << " noinitrd " << +s.no_initrd << " no5lvl " << +s.no_5lvl << " mem_encrypt "
      << s.mem_encrypt_choice << " nochunk " << +s.no_chunk << " novamap " << +s.no_vamap << " nosoftreserve "
      << +s.no_soft_reserve << " pci_dma " << +s.disable_early_pci_dma << " threshold " << s.threshold << " video {"
      << s.video.request_kind << ", " << s.video.mode_or_width << ", " << s.video.request_height << ", "
      << s.video.request_format << ", " << +s.video.request_depth << "} honour " << s.honour_soft_reserved;
}

// The initializers follow the member order of settings, so reordering the members means reordering
// this list.
settings current() {
  return {no_kaslr,         no_initrd, no_5lvl, mem_encrypt_choice, no_chunk, no_vamap, no_soft_reserve,
          disable_early_pci_dma, stub_message_threshold, video_option, honour_soft_reserved()};
}

// The threshold is written out as 7, while reset_settings uses default_message_threshold. The
// tests compare the two, so a changed default has to be changed here too.
const settings start_values = {0, 0, 0, 0, 0, 0, 0, 0, 7, {0, 0, 0, 0, 0}, true};

// The settings are globals that the parser changes only for options it meets, so without this a
// value from one command line would show up in the next.
void reset_settings() {
  no_kaslr = no_initrd = no_5lvl = 0;
  mem_encrypt_choice = 0;
  no_chunk = no_vamap = no_soft_reserve = disable_early_pci_dma = 0;
  stub_message_threshold = default_message_threshold;
  video_option = {};
}

class stub_options : public testing::Test {
 protected:
  void SetUp() override {
    reset_fake_firmware();
    reset_settings();
  }
  // Resets afterwards as well, so tests outside this fixture do not inherit the last command
  // line's settings.
  void TearDown() override { reset_settings(); }
};

using change = std::function<void(settings&)>;

// The expectation is a change and not a full snapshot, so a row names just what its command line
// makes different from the start.
struct option_case {
  const char* name;
  std::string command_line;
  change expected;  // applied to the start values
};

const change unchanged = [](settings&) {};
// Builds the expectation for a video request. In the table kind 1 goes with a mode, 2 with a
// resolution, 3 with auto and 4 with list. Format is -1 for a resolution that names none, 0 for
// rgb and 1 for bgr.
change video(uint32_t kind, uint32_t mode_or_width, uint32_t height = 0, int32_t format = 0, uint8_t depth = 0) {
  return [=](settings& s) { s.video = {kind, mode_or_width, height, format, depth}; };
}

// Puts the option's first byte at the given offset: offset - 1 filler bytes and one blank come
// before it. The offset must be at least 1, as the subtraction is unsigned.
std::string padded_to(size_t offset, const std::string& option) { return std::string(offset - 1, 'x') + " " + option; }

TEST_F(stub_options, command_lines_leave_these_settings) {
  // A later efi= list starts nochunk, nosoftreserve anew but keeps novamap and the PCI DMA choice.
  // A depth of 300 keeps 8 bits: 300 - 256 = 44. "mode=5,list" changes the kind to 4 and leaves
  // the 5. At the window's edge, "quiet" at 2042 ends exactly at 2047, while the 17 bytes of
  // "efi=debug,nochunk" at 2037 are cut after 10, leaving "efi=debug,", so debug counts and
  // nochunk does not.
  const option_case cases[] = {
      {"empty", "", unchanged},
      {"blanks_only", " \t\xa0 ", unchanged},
      {"nokaslr", "nokaslr", [](settings& s) { s.no_kaslr = 1; }},
      {"nokaslr_with_any_value", "nokaslr=0", [](settings& s) { s.no_kaslr = 1; }},
      {"names_are_whole", "nokaslrx xnokaslr NOKASLR quietly", unchanged},
      {"quiet_with_any_value", "quiet=no", [](settings& s) { s.threshold = 4; }},
      {"noinitrd_and_no5lvl", "noinitrd no5lvl=1", [](settings& s) { s.no_initrd = s.no_5lvl = 1; }},
      {"blanks_before_and_between", " \t nokaslr\xa0\v noinitrd\r\n",
       [](settings& s) { s.no_kaslr = s.no_initrd = 1; }},
      {"quoted_parameter", "\"nokaslr\" efi=\"nochunk,debug\"",
       [](settings& s) { s.no_kaslr = s.no_chunk = 1; s.threshold = 10; }},
      {"efi_nochunk", "efi=nochunk", [](settings& s) { s.no_chunk = 1; }},
      {"efi_nochunk_overridden_by_next_list", "efi=nochunk efi=debug", [](settings& s) { s.threshold = 10; }},
      {"efi_novamap_stays", "efi=novamap efi=debug", [](settings& s) { s.no_vamap = 1; s.threshold = 10; }},
      {"efi_nosoftreserve", "efi=nosoftreserve",
       [](settings& s) { s.no_soft_reserve = 1; s.honour_soft_reserved = false; }},
      {"efi_nosoftreserve_overridden", "efi=nosoftreserve efi=debug", [](settings& s) { s.threshold = 10; }},
      {"efi_empty_list_clears", "efi=nochunk,nosoftreserve efi=", unchanged},
      {"efi_without_value_ignored", "efi=nochunk efi", [](settings& s) { s.no_chunk = 1; }},
      {"pci_dma_on", "efi=disable_early_pci_dma", [](settings& s) { s.disable_early_pci_dma = 1; }},
      {"pci_dma_kept_by_later_list", "efi=disable_early_pci_dma efi=debug",
       [](settings& s) { s.disable_early_pci_dma = 1; s.threshold = 10; }},
      {"pci_dma_both_items", "efi=disable_early_pci_dma,no_disable_early_pci_dma", unchanged},
      {"pci_dma_both_items_reversed", "efi=no_disable_early_pci_dma,disable_early_pci_dma", unchanged},
      {"pci_dma_switched_off_later", "efi=disable_early_pci_dma efi=no_disable_early_pci_dma", unchanged},
      {"efi_items_are_whole", "efi=nochunkx,debugx,xnovamap", unchanged},
      {"all_efi_items", "efi=nochunk,novamap,nosoftreserve,disable_early_pci_dma,debug",
       [](settings& s) {
         s.no_chunk = s.no_vamap = s.no_soft_reserve = s.disable_early_pci_dma = 1;
         // Not an option of its own: this answer is expected to turn false whenever
         // no_soft_reserve is set.
         s.honour_soft_reserved = false;
         s.threshold = 10;
       }},
      {"quiet_then_debug", "quiet efi=debug", [](settings& s) { s.threshold = 10; }},
      {"debug_then_quiet", "efi=debug quiet", [](settings& s) { s.threshold = 4; }},
      {"mem_encrypt_on_wins_in_a_list", "mem_encrypt=off,on", [](settings& s) { s.mem_encrypt_choice = 1; }},
      {"mem_encrypt_off", "mem_encrypt=off", [](settings& s) { s.mem_encrypt_choice = -1; }},
      {"mem_encrypt_auto_keeps_earlier", "mem_encrypt=on mem_encrypt=auto", [](settings& s) { s.mem_encrypt_choice = 1; }},
      {"mem_encrypt_later_wins", "mem_encrypt=on mem_encrypt=off", [](settings& s) { s.mem_encrypt_choice = -1; }},
      {"mem_encrypt_without_value", "mem_encrypt", unchanged},
      {"double_dash_ends", "noinitrd -- nokaslr", [](settings& s) { s.no_initrd = 1; }},
      {"double_dash_with_value_goes_on", "--=1 nokaslr", [](settings& s) { s.no_kaslr = 1; }},
      {"video_without_colon", "video=efifb", unchanged},
      {"video_other_driver", "video=vesafb:mode=1", unchanged},
      {"video_empty_setting", "video=efifb:", unchanged},
      {"video_without_value", "video", unchanged},
      {"video_mode_hex", "video=efifb:mode=0x10", video(1, 16)},
      {"video_mode_octal", "video=efifb:mode=010", video(1, 8)},
      {"video_mode_needs_an_end", "video=efifb:mode=3x", unchanged},
      {"video_mode_needs_digits", "video=efifb:mode=,mode=0x", unchanged},
      {"video_resolution", "video=efifb:1024x768", video(2, 1024, 768, -1, 0)},
      {"video_resolution_bgr_then_auto", "video=efifb:1024x768-bgr,auto", video(3, 1024, 768, 1, 0)},
      {"video_resolution_rgb", "video=efifb:800x600-rgb", video(2, 800, 600, 0, 0)},
      {"video_resolution_depth", "video=efifb:1024x768-32", video(2, 1024, 768, -1, 32)},
      {"video_depth_kept_in_8_bits", "video=efifb:640x480-300", video(2, 640, 480, -1, 44)},
      {"video_resolution_dash_alone", "video=efifb:1024x768-", unchanged},
      {"video_resolution_without_height", "video=efifb:1024x", unchanged},
      {"video_resolution_trailing_bytes", "video=efifb:800x600-rgbx,1024x768x", unchanged},
      {"video_malformed_items_skipped", "video=efifb:foo,800x600,,bar", video(2, 800, 600, -1, 0)},
      {"video_list", "video=efifb:list", video(4, 0)},
      {"video_mode_then_list", "video=efifb:mode=5,list", video(4, 5)},
      {"video_list_then_mode", "video=efifb:list,mode=5", video(1, 5)},
      {"video_words_are_whole", "video=efifb:autox,listing", unchanged},
      {"video_later_option_wins", "video=efifb:mode=1 video=efifb:auto", video(3, 1)},
      {"option_ending_at_byte_2047_seen", padded_to(2042, "quiet"), [](settings& s) { s.threshold = 4; }},
      {"option_beyond_2047_bytes_unseen", padded_to(2047, "nokaslr"), unchanged},
      {"option_crossing_2047_bytes_cut", padded_to(2037, "efi=debug,nochunk"), [](settings& s) { s.threshold = 10; }},
      {"option_before_2047_bytes_whole", padded_to(2030, "efi=debug,nochunk"),
       [](settings& s) { s.threshold = 10; s.no_chunk = 1; }},
  };
  for (const option_case& c : cases) {
    // SetUp runs once per test, not per row, so the loop resets by itself. The pool has to be
    // emptied too, as each row expects exactly one block in it.
    reset_fake_firmware();
    reset_settings();
    // A separate copy is parsed, so the comparison with c.command_line below can tell whether the
    // parser wrote into its caller's text.
    std::string line = c.command_line;
    EXPECT_EQ(stub_options_from_command_line(line.c_str()), EFI_SUCCESS) << c.name;
    settings expected = start_values;
    c.expected(expected);
    EXPECT_EQ(current(), expected) << c.name;
    EXPECT_EQ(line, c.command_line) << c.name << ": the caller's line was written";
    // ASSERT, because the next line reads block 0. The empty command line makes a copy as well.
    ASSERT_EQ(firmware().pool.size(), 1u) << c.name;
    const fake_pool_block& copy = firmware().pool[0];
    EXPECT_EQ(copy.memory_type, EfiLoaderData) << c.name;
    // The copy holds at most 2047 bytes and a NUL: 1 byte for the empty line, 2048 for a line that
    // reaches or passes the window.
    EXPECT_EQ(copy.size, std::min<size_t>(c.command_line.size(), 2047) + 1) << c.name;
    EXPECT_TRUE(copy.freed) << c.name;
  }
}

// A null pointer differs from an empty line, which still allocates its one byte.
TEST_F(stub_options, null_line_changes_nothing_and_allocates_nothing) {
  EXPECT_EQ(stub_options_from_command_line(nullptr), EFI_SUCCESS);
  EXPECT_EQ(current(), start_values);
  EXPECT_TRUE(firmware().pool.empty());
}

TEST_F(stub_options, failed_copy_returns_its_status_and_changes_nothing) {
  // With no allocation granted first, the copy itself fails. The status set below is then expected
  // back unchanged.
  firmware().allocations_before_failure = 0;
  firmware().allocation_failure = EFI_DEVICE_ERROR;
  // The line holds options of several kinds, each of which would show in the snapshot if parsing
  // had begun in spite of the failure.
  EXPECT_EQ(stub_options_from_command_line("nokaslr quiet efi=nosoftreserve video=efifb:auto"), EFI_DEVICE_ERROR);
  EXPECT_EQ(current(), start_values);
}

TEST_F(stub_options, a_line_without_its_nul_is_read_no_further_than_2047_bytes) {
  guarded_area area(4096);
  std::string text = padded_to(2040, "no5lvl");
  // 2039 fillers, the blank and 6 letters make 2046. The byte added next must be the 2047th, or
  // the text would not end exactly at the window's edge.
  ASSERT_EQ(text.size(), 2046u);
  text += 'y';  // 2047 bytes, no NUL: the next byte is the guard page
  const char* line = area.place_at_end(text.data(), text.size());
  EXPECT_EQ(stub_options_from_command_line(line), EFI_SUCCESS);
  EXPECT_EQ(no_5lvl, 0);  // the last parameter reads "no5lvly"
  // With no NUL inside the window the length is taken as 2047, and the copy adds the NUL that the
  // caller's text lacks.
  EXPECT_EQ(firmware().pool.at(0).size, 2048u);
}

}  // namespace
