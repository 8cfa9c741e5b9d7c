// The initrd on the simulated firmware of both layouts: from a LoadFile2
// provider (well-behaved and misbehaving ones: wrong sizes, a failing
// second call, a size query answered wrongly) and from "initrd=" files in
// the load options (concatenation, names, device-path texts, the read
// loop against reads that report too much or nothing, allocation below
// the soft limit, every failure with its lines and what stays allocated).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "efistub/boot_services_helpers.h"

#include "efistub/file_protocols.h"
#include "efistub/initrd_loading.h"
#include "efistub/load_options.h"
#include "efistub/option_files.h"
#include "lib/stub_options.h"
#include "simulated_firmware.h"
#include "simulated_machine.h"
#include "simulated_measurement.h"
#include "simulated_media.h"

using namespace std::string_literals;

namespace {

// Byte i is seed + 7i + i/512, modulo 256. With seed 1, byte 0 is 1, byte 1 is 8 and byte 512 is
// 2. Without the last term the sequence would repeat every 256 bytes, and data placed one page off
// would still compare equal.
std::vector<uint8_t> pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; i++) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

// Copies the range out of simulated memory, which must be readable for its whole length, so a
// mismatch can be reported by EXPECT_EQ on vectors.
std::vector<uint8_t> bytes_at(uint64_t address, uint64_t size) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
  return std::vector<uint8_t>(p, p + size);
}

std::vector<uint8_t> concatenation(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Compares region by region in order, so the same memory split differently counts as a different
// map. Freed pages therefore have to merge back into their neighbours before a map equals its
// snapshot.
bool same_map(const std::vector<memory_region>& a, const std::vector<memory_region>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i].type != b[i].type || a[i].start != b[i].start || a[i].pages != b[i].pages) return false;
  return true;
}

// Used as the limit that excludes no address.
constexpr uint64_t all_ones = ~0ull;
// The last byte below 2 GiB, passed as the preferred upper bound for file buffers.
constexpr uint64_t pe_soft_limit = 0x7fffffff;

// Pairs a simulated firmware with simulated volumes and providers. Tests go through load_initrd
// for the whole decision between provider and files, or through load_files for the file loader
// alone, and compare the memory map with the snapshot from SetUp to find leaks.
class Initrd : public ::testing::TestWithParam<firmware_width> {
 protected:
  void SetUp() override {
    reset_simulated_machine();
    stub_message_threshold = default_message_threshold;
    // These switches are globals that outlive a test, and some tests below set them.
    no_initrd = no_chunk = 0;
    // The loader keeps this pointer once it has located the protocol. Left over from an earlier
    // test, it would refer to a firmware simulation that no longer exists and would also hide the
    // expected LocateProtocol call.
    device_path_from_text_interface = nullptr;
    warned_load_option_descriptor = warned_optional_data_workaround = false;
    image_volume = &media.add_volume(true);
    media.add_device_path_from_text();
    // Taken last, so that whatever the volume and the protocol above occupy counts as part of the
    // starting state.
    initial_map = fw.regions;
  }
  // Must be declared before media, which is constructed from it; members are built in declaration
  // order and destroyed in reverse.
  simulated_firmware fw{GetParam()};
  simulated_media media{fw};
  simulated_media::volume* image_volume = nullptr;
  std::vector<memory_region> initial_map;

  bool mixed() const { return !fw.is_64(); }
  bool map_as_at_start() const { return same_map(fw.regions, initial_map); }

  // initrd_into_memory as efi_stub_entry calls it on the PE road (or with
  // no loaded image, as on the handover roads).
  struct result {
    efi_status status;
    initrd_table* table;
  };
  // The table pointer starts out null, so a run that leaves it unwritten is seen as having no
  // initrd. The hard limit is fixed at all_ones here; tests that vary it use load_files.
  result load_initrd(bool with_image = true, uint64_t soft = pe_soft_limit) {
    result r{EFI_SUCCESS, nullptr};
    fw.run_on_low_stack(
        [&] { r.status = initrd_into_memory(with_image ? fw.loaded_image() : nullptr, soft, all_ones, &r.table); });
    return r;
  }
  struct files_result {
    efi_status status;
    // Recognisable start values, so a test can tell a result that was left alone from one that was
    // written as 0.
    uint64_t address = 0xdead, size = 0xbeef;
  };
  files_result load_files(uint64_t soft = pe_soft_limit, uint64_t hard = all_ones) {
    files_result r{};
    // An array of units rather than a string literal, so there is no terminator: sizeof gives 14
    // bytes for 7 units, and that byte length is what the loader is told to match.
    static const uint16_t option[] = {'i', 'n', 'i', 't', 'r', 'd', '='};
    fw.run_on_low_stack([&] {
      r.status = load_option_files(fw.loaded_image(), option, sizeof option, soft, hard, &r.address, &r.size);
    });
    return r;
  }
  // Creates the file or replaces its content. Other settings of an existing entry, such as an
  // injected error, stay as they were.
  void add_file(simulated_media::volume& v, const std::u16string& name, std::vector<uint8_t> content) {
    v.files[name].content = std::move(content);
  }
  // The pointer refers into fw.configuration_tables and is valid only until that list changes.
  const simulated_firmware::configuration_entry* installed_initrd_table() const {
    for (const auto& e : fw.configuration_tables)
      if (e.guid == initrd_media_guid) return &e;
    return nullptr;
  }
  // The address limits of the page allocations in call order, taken from the value passed in
  // through the address pointer. The length of the list also tells how many attempts were made.
  std::vector<uint64_t> allocation_limits() const {
    std::vector<uint64_t> limits;
    for (const auto& c : fw.calls)
      if (c.service == "AllocatePages") limits.push_back(c.arguments[4]);
    return limits;
  }
  // A limit of all_ones reaches 32-bit firmware as 0xffffffff, because its pages have to lie below
  // 4 GiB.
  uint64_t hard_cap() const { return mixed() ? 0xffffffffull : all_ones; }
};

// ---- LoadFile2 ---------------------------------------------------------------------

TEST_P(Initrd, AProvidersInitrdIsLoadedIntoLoaderPagesAndPublished) {
  // 0x2345 bytes need three pages, which is why 0x3000 bytes are expected as loader data below
  // while the table reports the exact size.
  const std::vector<uint8_t> content = pattern(0x2345, 1);
  auto& provider = media.add_initrd_provider(content);
  fw.set_load_options(u"initrd=\\other.img");  // a provider wins over the options
  add_file(*image_volume, u"other.img", pattern(10, 9));
  result r = load_initrd();
  ASSERT_EQ(r.status, EFI_SUCCESS) << fw.console_utf8();
  ASSERT_NE(r.table, nullptr);
  EXPECT_EQ(r.table->size, content.size());
  EXPECT_EQ(r.table->base % 4096, 0u);
  EXPECT_EQ(bytes_at(r.table->base, content.size()), content);
  EXPECT_TRUE(firmware_region_holds(fw, r.table->base, 0x3000, EfiLoaderData));
  const auto* entry = installed_initrd_table();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->table, reinterpret_cast<uintptr_t>(r.table));
  // The table is a separate pool allocation that has to outlive the call, as the configuration
  // table entry points to it.
  EXPECT_EQ(fw.pool.count(entry->table), 1u);
  EXPECT_EQ(fw.console_utf8(), "EFI stub: Loaded initrd from ZOBRI_EFI_INITRD_MEDIA_GUID device path\r\n")
      << "no measurement line without a measurement protocol";

  // The LoadFile2 convention: a first call with size 0 and no buffer learns the size, and a second
  // call fills a buffer of that size. The second buffer is the final one, so the data is not
  // copied again.
  ASSERT_EQ(provider.calls.size(), 2u);
  EXPECT_EQ(provider.calls[0].size_in, 0u);
  EXPECT_EQ(provider.calls[0].buffer, 0u);
  EXPECT_EQ(provider.calls[1].size_in, content.size());
  EXPECT_EQ(provider.calls[1].buffer, r.table->base);
  for (const auto& call : provider.calls) {
    // LoadFile2 is defined for calls with BootPolicy false; a provider may refuse anything else as
    // unsupported.
    EXPECT_FALSE(call.boot_policy);
    EXPECT_EQ(call.remainder, device_path::end()) << "the path past the vendor node the provider covers";
  }
  EXPECT_TRUE(media.opened.empty()) << "no initrd= file is read when a provider exists";
  // Comparing the whole list also proves that a single attempt was made, without a first try below
  // the soft limit.
  EXPECT_EQ(allocation_limits(), std::vector<uint64_t>{hard_cap()}) << "the hard limit, not the soft one";
}

TEST_P(Initrd, AProvidersInitrdIsMeasuredAsEventZero) {
  simulated_measurement tpm(fw, simulated_measurement::kind::tcg2);
  const std::vector<uint8_t> content = pattern(5000, 3);
  media.add_initrd_provider(content);
  result r = load_initrd();
  ASSERT_EQ(r.status, EFI_SUCCESS);
  ASSERT_EQ(tpm.extensions.size(), 1u);
  // The measurement covers the loaded buffer itself, and its length is the 5000 bytes of content,
  // not the two pages that hold them.
  EXPECT_EQ(tpm.extensions[0].data_address, r.table->base);
  EXPECT_EQ(tpm.extensions[0].data, content);
  EXPECT_EQ(fw.console_utf8(),
            "EFI stub: Loaded initrd from ZOBRI_EFI_INITRD_MEDIA_GUID device path\r\n"
            "EFI stub: Measured initrd data into PCR 9\r\n");
}

TEST_P(Initrd, AFailedMeasurementLeavesTheInitrdInPlaceWithoutTheMeasuredLine) {
  simulated_measurement tpm(fw, simulated_measurement::kind::tcg2);
  tpm.extend_answer = EFI_DEVICE_ERROR;
  media.add_initrd_provider(pattern(100, 3));
  result r = load_initrd();
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.table->size, 100u);
  // The status is printed in 64-bit form on both firmware kinds: error 7 has its error flag in bit
  // 63 even where 32-bit firmware would answer 0x80000007.
  EXPECT_EQ(fw.console_utf8(),
            "EFI stub: Loaded initrd from ZOBRI_EFI_INITRD_MEDIA_GUID device path\r\n"
            "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\r\n");
}

TEST_P(Initrd, MisbehavingProvidersFailTheBootWithEverythingFreed) {
  // Each row overrides the answers to the two LoadFile2 calls: the status and size of the size
  // query, then the status and size of the load. An empty optional leaves that size without an
  // override. The size query has to answer EFI_BUFFER_TOO_SMALL; success is wrong too, since no
  // buffer was given.
  struct row {
    const char* name;
    efi_status size_answer;
    std::optional<uint64_t> size_reported;
    efi_status load_answer;
    std::optional<uint64_t> size_after_load;
  } rows[] = {
      {"size query answered with success", EFI_SUCCESS, {}, EFI_SUCCESS, {}},
      {"size query answered with not found (no file road)", EFI_NOT_FOUND, {}, EFI_SUCCESS, {}},
      {"second call fails", EFI_BUFFER_TOO_SMALL, {}, EFI_DEVICE_ERROR, {}},
      {"second call fails and shrinks the size", EFI_BUFFER_TOO_SMALL, {}, EFI_DEVICE_ERROR, 1},
      {"second call fails and grows the size", EFI_BUFFER_TOO_SMALL, {}, EFI_BUFFER_TOO_SMALL, 0x100000},
      {"second call fails and clears the size", EFI_BUFFER_TOO_SMALL, {}, EFI_ABORTED, 0},
      {"second call claims more than the buffer held", EFI_BUFFER_TOO_SMALL, {}, EFI_SUCCESS, 0x3001},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Exactly three pages, so there is no slack at the end: a claimed size of 0x3001 is one byte
    // past the buffer.
    auto& provider = media.add_initrd_provider(pattern(0x3000, 5));
    provider.size_answer = r.size_answer;
    provider.size_reported = r.size_reported;
    provider.load_answer = r.load_answer;
    provider.size_after_load = r.size_after_load;
    // A readable file is on offer, so falling back to the options after a provider's failure would
    // succeed and be noticed.
    fw.set_load_options(u"initrd=a.img");
    add_file(*image_volume, u"a.img", pattern(10, 1));
    result res = load_initrd();
    // The same status for all rows: the provider's own code, such as EFI_NOT_FOUND or EFI_ABORTED,
    // is not passed on.
    EXPECT_EQ(res.status, EFI_LOAD_ERROR);
    EXPECT_EQ(res.table, nullptr);
    EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n");
    // The provider can change the size variable during the second call, so the free has to use the
    // size that was allocated. Using the changed value in the row that sets it to 1 would give
    // back one page of three.
    EXPECT_TRUE(map_as_at_start()) << "the pages allocated are the pages freed";
    EXPECT_TRUE(media.opened.empty());
    EXPECT_EQ(installed_initrd_table(), nullptr);
    // Next row on a fresh provider: the earlier one leaves the path.
    fw.handles.erase(std::remove_if(fw.handles.begin(), fw.handles.end(),
                                    [](const simulated_firmware::handle_entry& h) {
                                      // Only handles offering LoadFile2 are dropped; the image and
                                      // volume handles have to survive for the next row.
                                      for (const auto& p : h.protocols)
                                        if (p.first == load_file2_protocol_guid) return true;
                                      return false;
                                    }),
                     fw.handles.end());
    fw.console_text.clear();
  }
}

TEST_P(Initrd, AProviderReportingZeroBytesGivesAnEmptyTableAndNoMeasurement) {
  simulated_measurement tpm(fw, simulated_measurement::kind::tcg2);
  auto& provider = media.add_initrd_provider(pattern(0x1800, 5));
  // The size query still reports 0x1800, so pages are allocated; the size after the load is the
  // one that goes into the table. Unlike an empty file from the options, an empty initrd from a
  // provider is still published.
  provider.size_after_load = 0;
  result r = load_initrd();
  ASSERT_EQ(r.status, EFI_SUCCESS);
  ASSERT_NE(r.table, nullptr);
  EXPECT_EQ(r.table->size, 0u);
  EXPECT_TRUE(tpm.extensions.empty());
  EXPECT_NE(installed_initrd_table(), nullptr);
}

TEST_P(Initrd, AllocationFailuresFailTheBootWithTheirStatus) {
  struct row {
    const char* name;
    bool pages;  // else only the pool
    const char* line;
  } rows[] = {
      {"no pages", true, "EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\r\n"},
      {"no pool for the table", false,
       "EFI stub: Loaded initrd from ZOBRI_EFI_INITRD_MEDIA_GUID device path\r\n"
       "EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\r\n"},
  };
  // One provider serves both rows, because the failures are injected into the firmware's
  // allocators and not into the provider.
  media.add_initrd_provider(pattern(0x1000, 5));
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    (r.pages ? fw.allocation_failure : fw.pool_failure) = EFI_OUT_OF_RESOURCES;
    result res = load_initrd();
    EXPECT_EQ(res.status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(res.table, nullptr);
    // The pool row prints the success line first, because the table is allocated after the data
    // has been loaded.
    EXPECT_EQ(fw.console_utf8(), r.line);
    // In the pool row the initrd's pages were already filled, so they have to be released again
    // when the table cannot be allocated.
    EXPECT_TRUE(map_as_at_start());
    // Without this reset the page failure would strike first in the next row and the pool failure
    // would not be reached.
    fw.allocation_failure.reset();
    fw.pool_failure.reset();
    fw.console_text.clear();
  }
}

TEST_P(Initrd, NoinitrdAsksNothing) {
  no_initrd = 1;
  // Both sources are set up, so a run that ignored the switch would leave calls behind whichever
  // road it took.
  media.add_initrd_provider(pattern(10, 5));
  fw.set_load_options(u"initrd=a.img");
  fw.clear_calls();
  result r = load_initrd();
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.table, nullptr);
  EXPECT_TRUE(fw.calls.empty());
}

TEST_P(Initrd, NoProviderAndNoLoadedImageMeansNoInitrd) {
  fw.clear_calls();
  // A null image leaves no options to search, so the lookup of a provider is the one firmware call
  // that remains.
  result r = load_initrd(false);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.table, nullptr);
  ASSERT_EQ(fw.calls.size(), 1u);
  EXPECT_EQ(fw.calls[0].service, "LocateDevicePath");
  EXPECT_EQ(fw.console_utf8(), "");
}

// ---- "initrd=" files through initrd_into_memory ----------------------------------

TEST_P(Initrd, TwoInitrdOptionsGiveOneInitrdOfBothFiles) {
  // A measurement protocol is present, so the empty extension list below shows a decision not to
  // measure rather than a lack of means.
  simulated_measurement tpm(fw, simulated_measurement::kind::tcg2);
  const auto a = pattern(0x1234, 1), b = pattern(0x2345, 2);
  add_file(*image_volume, u"a.img", a);
  add_file(*image_volume, u"dir\\b.img", b);
  // The two names use different separators: the leading one is dropped in both, and the '/' inside
  // the second becomes '\\', as the list of opened files shows.
  fw.set_load_options(u"root=/dev/sda initrd=\\a.img quiet initrd=/dir/b.img");
  result r = load_initrd();
  ASSERT_EQ(r.status, EFI_SUCCESS) << fw.console_utf8();
  ASSERT_NE(r.table, nullptr);
  // 0x1234 + 0x2345 = 0x3579: the second file starts directly at offset 0x1234, with no padding to
  // a page boundary.
  EXPECT_EQ(r.table->size, a.size() + b.size());
  EXPECT_EQ(bytes_at(r.table->base, r.table->size), concatenation({a, b}));
  EXPECT_EQ(fw.console_utf8(), "EFI stub: Loaded initrd from command line option\r\n");
  EXPECT_EQ(media.opened, (std::vector<std::u16string>{u"a.img", u"dir\\b.img"}));
  EXPECT_EQ(media.open_handles, 0);
  EXPECT_TRUE(tpm.extensions.empty()) << "an initrd from files is not measured";
  EXPECT_NE(installed_initrd_table(), nullptr);
}

TEST_P(Initrd, AMissingFileFailsTheBootWithItsLinesAndFreesEarlierFiles) {
  // Loads without trouble before the second name fails, so there are two pages to give back.
  add_file(*image_volume, u"a.img", pattern(0x2000, 1));
  fw.set_load_options(u"initrd=a.img initrd=missing.img");
  result r = load_initrd();
  EXPECT_EQ(r.status, EFI_NOT_FOUND);
  EXPECT_EQ(r.table, nullptr);
  // The first line comes from the step that failed, the second from the caller that gives up on
  // the initrd. The code ending in e is 14, EFI_NOT_FOUND.
  EXPECT_EQ(fw.console_utf8(),
            "EFI stub: ERROR: Failed to open file: missing.img\r\n"
            "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\r\n");
  EXPECT_TRUE(map_as_at_start());
  EXPECT_EQ(media.open_handles, 0);
}

TEST_P(Initrd, OptionsWithoutInitrdOrWithOnlyAnEmptyFileMeanNoInitrd) {
  add_file(*image_volume, u"empty.img", {});
  // Four ways to end up with nothing: no such option, a file of zero bytes, empty options, and an
  // option with no name after it. The console is not cleared between rounds, so the check after
  // the loop covers all four.
  for (const std::u16string options : {u"root=/dev/sda quiet", u"initrd=empty.img", u"", u"x initrd="}) {
    fw.set_load_options(options);
    result r = load_initrd();
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.table, nullptr);
    EXPECT_EQ(installed_initrd_table(), nullptr);
    EXPECT_TRUE(map_as_at_start());
  }
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST_P(Initrd, AnImageDeviceWithoutAFileSystemMeansNoInitrdAfterItsLine) {
  // A handle without protocols replaces the image's device. The field's width follows the
  // firmware's layout, and the 32-bit branch relies on the handle's value fitting in 32 bits.
  efi_handle bare = fw.add_handle({});
  if (fw.is_64())
    static_cast<efi_loaded_image<uint64_t>*>(fw.loaded_image())->device_handle = reinterpret_cast<uintptr_t>(bare);
  else
    static_cast<efi_loaded_image<uint32_t>*>(fw.loaded_image())->device_handle =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bare));
  fw.set_load_options(u"initrd=a.img");
  result r = load_initrd();
  // A device without a file system is treated as having no initrd and the boot goes on, whereas a
  // missing file on a working volume fails it.
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.table, nullptr);
  EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Failed to handle fs_proto\r\n");
}

// ---- load_option_files --------------------------------------------------------------

TEST_P(Initrd, FileNamesAreTakenAsTheOptionsWriteThem) {
  // The names in opened serve twice, as the files created for the row and as the expected opens. A
  // name holds at most 255 units. After 255 times 'n' the search resumes right behind them and
  // finds the second "initrd=". Of 300 times 'q' the remaining 45 contain no option and are passed
  // over.
  struct row {
    const char* name;
    std::u16string options;
    std::vector<std::u16string> opened;
  } rows[] = {
      {"leading separators skipped, '/' made '\\'", u"initrd=//\\/boot/x.img", {u"boot\\x.img"}},
      {"inside another word", u"xinitrd=x.img", {u"x.img"}},
      {"ends at a space, LF or NUL", u"initrd=x.img more initrd=y\nz initrd=w\0v"s, {u"x.img", u"y", u"w"}},
      {"tabs and other control units are kept", u"initrd=a\tb\x01" u"c", {u"a\tb\x01" u"c"}},
      {"nothing after the option", u"quiet initrd=", {}},
      {"the search goes on in the middle of an overlong name",
       u"initrd=" + std::u16string(255, u'n') + u"initrd=b",
       {std::u16string(255, u'n'), u"b"}},
      {"a name of 300 units: the first 255", u"initrd=" + std::u16string(300, u'q'), {std::u16string(255, u'q')}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    image_volume->files.clear();
    // Three bytes per file, so the total size tells how many files were loaded.
    for (const auto& name : r.opened) add_file(*image_volume, name, pattern(3, 1));
    media.opened.clear();
    fw.set_load_options(r.options);
    files_result res = load_files();
    // EFI_NOT_READY is how the loader says that no file was found, which initrd_into_memory turns
    // into success without a table.
    EXPECT_EQ(res.status, r.opened.empty() ? EFI_NOT_READY : EFI_SUCCESS);
    EXPECT_EQ(media.opened, r.opened);
    // For the row without names this expects 0, so the size is written even when the status is
    // EFI_NOT_READY and does not keep its start value.
    EXPECT_EQ(res.size, 3 * r.opened.size());
    if (res.status == EFI_SUCCESS) free_page_range(res.size, res.address);
    EXPECT_EQ(fw.console_utf8(), "");
  }
}

TEST_P(Initrd, TheReadLoopTakesChunksAndRefusesCountsItDidNotAskFor) {
  constexpr uint64_t mib = 0x100000;
  // The read counts follow from the sizes. 10000 bytes at 999 a read take ten full reads and one
  // of 10 bytes. A count one above the request is refused at the first read. A file of 5000 bytes
  // that reports 9000 delivers them in the first read and nothing in the second, which is an error
  // and not an end.
  struct row {
    const char* name;
    uint64_t size;
    bool nochunk;
    uint64_t read_limit;
    uint64_t count_excess;
    std::optional<uint64_t> reported_size;
    efi_status status;
    size_t reads;  // 0: not checked
  } rows[] = {
      {"3 MiB in three 1 MiB requests", 3 * mib, false, ~0ull, 0, {}, EFI_SUCCESS, 3},
      {"efi=nochunk: one request", 3 * mib, true, ~0ull, 0, {}, EFI_SUCCESS, 1},
      {"short reads are continued", 10000, false, 999, 0, {}, EFI_SUCCESS, 11},
      {"a count above the request", 2 * mib + 10, false, ~0ull, 1, {}, EFI_LOAD_ERROR, 1},
      {"no bytes before the end", 5000, false, ~0ull, 0, 9000, EFI_LOAD_ERROR, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    no_chunk = r.nochunk;
    const auto content = pattern(r.size, 4);
    auto& f = image_volume->files[u"big.img"];
    // The map keeps the entry from the previous row, so its limits and false sizes have to be
    // wiped first.
    f = {};
    f.content = content;
    f.read_limit = r.read_limit;
    f.count_excess = r.count_excess;
    f.reported_size = r.reported_size;
    fw.set_load_options(u"initrd=big.img");
    media.reads.clear();
    files_result res = load_files();
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(media.reads.size(), r.reads);
    EXPECT_EQ(media.open_handles, 0);
    if (r.status == EFI_SUCCESS) {
      EXPECT_EQ(res.size, r.size);
      EXPECT_EQ(bytes_at(res.address, res.size), content);
      // With nochunk the bound is meaningless by design; there the read count of 1 is what proves
      // the single request.
      for (const auto& read : media.reads) EXPECT_LE(read.requested, r.nochunk ? ~0ull : mib);
      free_page_range(res.size, res.address);
    } else {
      EXPECT_EQ(res.address, 0xdeadu) << "results not written";
      EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Failed to read file\r\n");
    }
    // Holds after both outcomes: on success the pages were freed just above, on failure the loader
    // has to have freed them.
    EXPECT_TRUE(map_as_at_start());
    fw.console_text.clear();
  }
}

TEST_P(Initrd, FailuresOfEachStepNameTheStepAndFreeEverything) {
  // The injected fault sits in the second file. For the wrapping row the sum is 100 + (2^64 - 51),
  // which would wrap to 49 and seem to fit into the page already held, so the overflow has to be
  // caught before the room is compared.
  struct row {
    const char* name;
    std::function<void(simulated_media::simulated_file&)> break_it;
    efi_status status;
    const char* line;
  } rows[] = {
      {"GetInfo fails", [](auto& f) { f.info_answer = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
       "EFI stub: ERROR: Failed to get file info\r\n"},
      {"Read fails", [](auto& f) { f.read_answer = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
       "EFI stub: ERROR: Failed to read file\r\n"},
      {"a size that wraps the total", [](auto& f) { f.reported_size = ~0ull - 50; }, EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to allocate memory for files\r\n"},
      {"a size no memory holds", [](auto& f) { f.reported_size = 0x40000000; }, EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to allocate memory for files\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Rebuilding both files removes the fault of the previous row.
    image_volume->files.clear();
    add_file(*image_volume, u"a.img", pattern(100, 1));
    add_file(*image_volume, u"b.img", pattern(0x1800, 2));
    r.break_it(image_volume->files[u"b.img"]);
    fw.set_load_options(u"initrd=a.img initrd=b.img");
    files_result res = load_files();
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(fw.console_utf8(), r.line);
    EXPECT_EQ(res.address, 0xdeadu);
    EXPECT_EQ(media.open_handles, 0);
    EXPECT_TRUE(map_as_at_start()) << "the first file's pages are freed too";
    fw.console_text.clear();
  }
}

TEST_P(Initrd, FilesShareTheLastPagesSlackAndGrowIntoOneFreshBuffer) {
  // 100 + 100 = 200 bytes fit into the first page. Adding 0x1f00 (7936) gives 8136, just under two
  // pages, so the third file forces a new buffer into which the first 200 bytes have to be carried
  // over.
  const auto a = pattern(100, 1), b = pattern(100, 2), c = pattern(0x1f00, 3);
  add_file(*image_volume, u"a", a);
  add_file(*image_volume, u"b", b);
  add_file(*image_volume, u"c", c);
  fw.set_load_options(u"initrd=a initrd=b initrd=c");
  fw.clear_calls();
  files_result res = load_files(all_ones);  // one allocation call each
  ASSERT_EQ(res.status, EFI_SUCCESS);
  EXPECT_EQ(bytes_at(res.address, res.size), concatenation({a, b, c}));
  EXPECT_EQ(fw.count_calls("AllocatePages"), 2) << "b fits into a's page; c needs two pages";
  EXPECT_EQ(fw.count_calls("FreePages"), 1) << "the one-page buffer is given back";
  int loader_regions = 0;
  // The comparison adds 0 or 1. One region left means the outgrown buffer is gone and the new one
  // is in a single piece.
  for (const auto& r : fw.regions) loader_regions += r.type == EfiLoaderData;
  EXPECT_EQ(loader_regions, 1);
  EXPECT_TRUE(firmware_region_holds(fw, res.address, 0x2000, EfiLoaderData));
}

TEST_P(Initrd, PagesComeFromBelowTheSoftLimitWhenThereAreAny) {
  add_file(*image_volume, u"a", pattern(0x1000, 1));
  fw.set_load_options(u"initrd=a");
  // The firmware's memory all lies in its arena.
  const uint64_t arena = simulated_firmware::arena_base;
  // The expected limits list the attempts in order. With the soft limit just below the arena the
  // first attempt fails and a second one uses the hard limit. With room below it one attempt is
  // enough. A soft limit above the hard one is lowered to the hard one, also with one attempt.
  struct row {
    const char* name;
    uint64_t soft, hard;
    std::vector<uint64_t> limits;
  } rows[] = {
      {"nothing below the soft limit: anywhere", arena - 1, all_ones, {arena - 1, hard_cap()}},
      {"room below the soft limit", arena + 0x8000000 - 1, all_ones, {arena + 0x8000000 - 1}},
      {"a soft limit above the hard one", all_ones, arena + 0xfffffff, {arena + 0xfffffff}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fw.clear_calls();
    files_result res = load_files(r.soft, r.hard);
    ASSERT_EQ(res.status, EFI_SUCCESS);
    EXPECT_EQ(allocation_limits(), r.limits);
    // The file fills one page, so 0xfff is the offset of its last byte, which must not lie above
    // the limit of the attempt that succeeded.
    EXPECT_LE(res.address + 0xfff, r.limits.back());
    free_page_range(res.size, res.address);
  }
}

TEST_P(Initrd, ADevicePathTextLeadsToAnotherVolumesFile) {
  auto& other = media.add_volume(false);
  const auto content = pattern(0x500, 8);
  // The name keeps its leading separator, unlike those on the image's volume: a path taken from a
  // device-path node has its '/' changed but is not stripped.
  add_file(other, u"\\boot\\initrd.img", content);
  // Replaces the text conversion and checks that the full text after "initrd=" is handed over,
  // including the part that looks like a file name.
  media.text_to_path = [&](const std::u16string& text) {
    EXPECT_EQ(text, u"VenHw(x)/\\boot\\initrd.img");
    std::vector<uint8_t> path = other.path;
    path.resize(path.size() - 4);  // without the volume's end node
    return device_path::join({path, device_path::file_path(u"/boot/initrd.img"), device_path::end()});
  };
  fw.set_load_options(u"initrd=VenHw(x)/\\boot\\initrd.img");
  files_result res = load_files();
  ASSERT_EQ(res.status, EFI_SUCCESS) << fw.console_utf8();
  EXPECT_EQ(bytes_at(res.address, res.size), content);
  EXPECT_EQ(media.opened, std::vector<std::u16string>{u"\\boot\\initrd.img"}) << "the node's path, '/' made '\\'";
}

TEST_P(Initrd, TextsThatNameNoFileSystemFallBackToTheImagesVolume) {
  add_file(*image_volume, u"a.img", pattern(0x10, 1));
  // Naming the same file twice gives two conversions in one run, which shows whether the protocol
  // is looked up again for the second.
  fw.set_load_options(u"initrd=a.img initrd=a.img");
  struct row {
    const char* name;
    std::function<std::vector<uint8_t>(const std::u16string&)> convert;
  } rows[] = {
      {"a plain path becomes a lone file-path node", {}},
      {"ConvertTextToDevicePath answers null", [](const std::u16string&) { return std::vector<uint8_t>{}; }},
  };
  // The order of the rows matters. The first uses the default conversion and makes the loader
  // locate the protocol; the second installs its own conversion, which stays in place, and expects
  // no further lookup because the pointer was kept.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.convert) media.text_to_path = r.convert;
    media.opened.clear();
    fw.clear_calls();
    files_result res = load_files();
    ASSERT_EQ(res.status, EFI_SUCCESS);
    EXPECT_EQ(res.size, 0x20u);
    EXPECT_EQ(media.opened.size(), 2u);
    EXPECT_EQ(fw.count_calls("LocateProtocol"), r.convert ? 0 : 1) << "the protocol is located once and kept";
    free_page_range(res.size, res.address);
  }
}

TEST_P(Initrd, WithoutTheFromTextProtocolTheImagesVolumeServes) {
  // Takes away the text conversion that SetUp registered, so each lookup fails. A failed lookup is
  // not remembered, hence one call for each of the two options.
  fw.located_protocols.clear();
  add_file(*image_volume, u"a.img", pattern(0x10, 1));
  fw.set_load_options(u"initrd=a.img initrd=a.img");
  files_result res = load_files();
  ASSERT_EQ(res.status, EFI_SUCCESS);
  EXPECT_EQ(fw.count_calls("LocateProtocol"), 2) << "asked for again while it is missing";
  EXPECT_TRUE(media.converted_texts.empty());
  free_page_range(res.size, res.address);
}

TEST_P(Initrd, APathEndingInAnotherNodeKindIsALoadError) {
  auto& other = media.add_volume(false);
  // The path leads to a real volume but then has a vendor hardware node, type 1 and subtype 4,
  // where a file path should be. Unlike a conversion that answers null, this does not fall back to
  // the image's volume.
  media.text_to_path = [&](const std::u16string&) {
    std::vector<uint8_t> path = other.path;
    path.resize(path.size() - 4);
    return device_path::join({path, device_path::vendor_hardware(9), device_path::end()});
  };
  fw.set_load_options(u"initrd=x");
  files_result res = load_files();
  EXPECT_EQ(res.status, EFI_LOAD_ERROR);
  EXPECT_EQ(fw.console_utf8(), "EFI stub: WARNING: Unexpected device path node type: (1, 4)\r\n");
  EXPECT_TRUE(media.opened.empty());
}

TEST_P(Initrd, AResultAddressThatIsNullIsRefusedUntouched) {
  fw.set_load_options(u"initrd=a");
  // A valid place for the other result, so that each call has exactly one null pointer to object
  // to.
  uint64_t value = 0;
  static const uint16_t option[] = {'i', 'n', 'i', 't', 'r', 'd', '='};
  fw.clear_calls();
  fw.run_on_low_stack([&] {
    EXPECT_EQ(load_option_files(fw.loaded_image(), option, sizeof option, 0, all_ones, nullptr, &value),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_option_files(fw.loaded_image(), option, sizeof option, 0, all_ones, &value, nullptr),
              EFI_INVALID_PARAMETER);
  });
  // The pointers are checked before the options are searched or a volume is opened, so a refused
  // call leaves no trace in the firmware.
  EXPECT_TRUE(fw.calls.empty());
}

// The suffixes x64 and ia32 replace the numeric index in the test names, so a failure shows which
// firmware kind it belongs to.
INSTANTIATE_TEST_SUITE_P(BothFirmwareKinds, Initrd, ::testing::Values(firmware_width::w64, firmware_width::w32),
                         [](const auto& info) { return info.param == firmware_width::w64 ? "x64" : "ia32"; });

}  // namespace
