// The graphics step on the simulated firmware of both layouts: the mode the
// "video=efifb:" request chooses (and the SetMode it costs), the listing and
// its key wait, the instance preferred, the display_record of each pixel
// layout, and the UGA fallback.
#include "efistub/graphics_output.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "device_firmware.h"
#include "efistub/firmware_calls.h"
#include "efistub/video_setting.h"
#include "lib/stub_options.h"

namespace {

// googletest takes these as the last part of the test name, so a failing run shows which firmware
// layout it used.
const char* layout_name(const testing::TestParamInfo<firmware_width>& info) {
  return info.param == firmware_width::w64 ? "x64" : "ia32";
}

// The highest bit set in the three colour masks is bit 23 and there is no reserved mask, so the
// depth works out as 24 and not 32. The depth requests below rely on that difference.
constexpr efi_pixel_bitmask rgb24_masks{0x00ff0000, 0x0000ff00, 0x000000ff, 0};

// Modes of the tables below: 3 is a 24-bit bit-mask mode and 4 cannot be
// drawn into.
std::vector<gop_mode> test_modes() {
  // The index here is the mode number that the rows below expect, so reordering breaks them. Modes
  // 2, 3 and 5 share one resolution and differ in pixel format or depth, which lets a suffix such
  // as -bgr or -24 pick between them. Mode 4 has the largest area, so "auto" choosing it would
  // show that unusable modes were not skipped.
  return {
      {640, 480, PixelBlueGreenRedReserved8BitPerColor},
      {800, 600, PixelBlueGreenRedReserved8BitPerColor},
      {1024, 768, PixelRedGreenBlueReserved8BitPerColor},
      {1024, 768, PixelBitMask, rgb24_masks},
      {1280, 1024, PixelBltOnly},
      {1024, 768, PixelBlueGreenRedReserved8BitPerColor},
  };
}

class Graphics : public testing::TestWithParam<firmware_width> {
 protected:
  // Members are constructed in declaration order, and both dev and block are built from fw, so fw
  // has to stay first.
  simulated_firmware fw{GetParam()};
  device_firmware dev{fw};
  boot_parameter_block* block =
      static_cast<boot_parameter_block*>(fw.firmware_allocate(sizeof(boot_parameter_block), 4096));

  void SetUp() override {
    video_option = {};
    stub_message_threshold = default_message_threshold;
    // A non-zero fill, so that a zero seen later comes from the clearing in graphics_step and not
    // from fresh memory.
    std::memset(&block->display, 0x5c, sizeof block->display);
  }

  // The main flow's graphics step.
  void graphics_step(const char* setting = "") {
    decode_video_setting(setting);
    // The calls inside pass addresses of locals such as bytes, and 32-bit firmware takes 32-bit
    // pointers, so the stack has to lie low enough for them.
    fw.run_on_low_stack([&] {
      std::memset(&block->display, 0, sizeof block->display);
      uint64_t bytes = 0;
      // This call only asks for the size. With a zero-byte buffer, EFI_BUFFER_TOO_SMALL is the
      // good answer: at least one handle exists and bytes now holds the room needed. Without any
      // graphics output handle another error comes back and configure_framebuffer is skipped.
      efi_status status = efi_locate_handle(ByProtocol, &graphics_output_protocol_guid, nullptr, &bytes, nullptr);
      if (status == EFI_BUFFER_TOO_SMALL)
        status = configure_framebuffer(block, &graphics_output_protocol_guid, bytes);
      // One status serves two cases: no graphics output handle was found, or there were some but
      // configure_framebuffer could not use them. Both lead to the UGA path.
      if (status != EFI_SUCCESS) uga_display_fallback(block);
    });
  }

  std::vector<uint64_t> set_modes() const {
    std::vector<uint64_t> out;
    // SetMode takes the protocol pointer first, so the mode number is argument 1.
    for (const auto& c : fw.calls)
      if (c.service == "SetMode") out.push_back(c.arguments[1]);
    return out;
  }
  uint64_t console_input_word() const {
    if (fw.is_64()) return static_cast<efi_system_table<uint64_t>*>(fw.system_table())->con_in;
    return static_cast<efi_system_table<uint32_t>*>(fw.system_table())->con_in;
  }
  // Writing 0 makes the console input look absent to the stub. The caller has to keep the old word
  // if it wants to restore it.
  void set_console_input_word(uint64_t value) {
    if (fw.is_64())
      static_cast<efi_system_table<uint64_t>*>(fw.system_table())->con_in = value;
    else
      static_cast<efi_system_table<uint32_t>*>(fw.system_table())->con_in = static_cast<uint32_t>(value);
  }
  bool record_is_zero() const {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&block->display);
    return std::all_of(p, p + sizeof block->display, [](uint8_t b) { return b == 0; });
  }
};

// current is the mode in force before the step, and failing_queries holds the modes whose
// QueryMode reports an error. An empty set_mode means that no SetMode call may happen, and console
// is the whole expected output, not a part of it.
struct choice_row {
  const char* name;
  const char* setting;
  uint32_t current;
  std::set<uint32_t> failing_queries;
  std::vector<uint64_t> set_mode;  // SetMode calls
  const char* console;
};

TEST_P(Graphics, TheRequestChoosesTheMode) {
  // Two rows traced. "1024x768-32" from mode 3: modes 2, 3 and 5 have the size, 3 has only 24
  // bits, and 2 comes before 5, so SetMode(2). "auto" from mode 0: mode 4 is larger but unusable,
  // modes 2 and 5 tie at 1024x768 with 32 bits, and the lower number wins; starting from mode 5
  // the same tie keeps 5 and costs no call.
  const choice_row rows[] = {
      {"no request keeps the current mode", "", 0, {}, {}, ""},
      {"mode number", "mode=1", 0, {}, {1}, ""},
      {"mode number in hexadecimal", "mode=0x2", 0, {}, {2}, ""},
      {"the current mode's number costs no SetMode", "mode=0", 0, {}, {}, ""},
      {"number at MaxMode", "mode=6", 0, {}, {}, "EFI stub: ERROR: Requested mode is invalid\r\n"},
      {"number of an unusable mode", "mode=4", 0, {}, {}, "EFI stub: ERROR: Invalid PixelFormat\r\n"},
      {"number whose query fails", "mode=3", 0, {3}, {}, "EFI stub: ERROR: Couldn't get mode information\r\n"},
      {"malformed number item", "mode=3x", 0, {}, {}, ""},
      {"unknown item", "1024", 0, {}, {}, ""},
      {"resolution", "800x600", 0, {}, {1}, ""},
      {"resolution: first match in mode order", "1024x768", 0, {}, {2}, ""},
      {"resolution with bgr", "1024x768-bgr", 0, {}, {5}, ""},
      {"resolution with rgb", "1024x768-rgb", 5, {}, {2}, ""},
      {"resolution with depth 24: the bit-mask mode", "1024x768-24", 0, {}, {3}, ""},
      {"resolution with depth 32, any format", "1024x768-32", 3, {}, {2}, ""},
      {"the current resolution costs no SetMode", "1024x768", 5, {}, {}, ""},
      {"resolution only of an unusable mode", "1280x1024", 0, {}, {},
       "EFI stub: ERROR: Couldn't find requested mode\r\n"},
      {"resolution whose only match fails its query", "1024x768-rgb", 0, {2}, {},
       "EFI stub: ERROR: Couldn't find requested mode\r\n"},
      {"resolution with a bare dash is ignored", "1024x768-", 0, {}, {}, ""},
      {"auto: largest area, most bits, lowest number", "auto", 0, {}, {2}, ""},
      {"auto: more bits than the current mode of that area", "auto", 3, {}, {2}, ""},
      {"auto: the current mode wins a full tie", "auto", 5, {}, {}, ""},
      {"auto: a failing query is passed over", "auto", 0, {2}, {5}, ""},
      {"the last accepted item wins", "1024x768-bgr,auto", 0, {}, {2}, ""},
      {"an ignored item after an accepted one", "mode=1,bogus", 0, {}, {1}, ""},
  };
  for (const choice_row& row : rows) {
    SCOPED_TRACE(row.name);
    fw.clear_calls();
    fw.console_text.clear();
    // An ignored item leaves an earlier choice standing, as the "mode=1,bogus" row shows, so
    // without this reset one row's request could carry over into the next.
    video_option = {};
    // Instances and handles are kept in separate lists, so both are cut back before the row adds
    // its single instance.
    dev.gops.clear();
    fw.handles.resize(1);  // the image's own
    simulated_gop& gop = dev.add_gop(test_modes(), row.current);
    gop.failing_queries = row.failing_queries;
    graphics_step(row.setting);
    EXPECT_EQ(set_modes(), row.set_mode);
    EXPECT_EQ(fw.console_utf8(), row.console);
    // gop.current is read after the step, so the same checks serve rows that switch modes and rows
    // that keep the old one. A rejected request must still leave a full description of the current
    // mode.
    const gop_mode& now = gop.modes[gop.current];
    EXPECT_EQ(block->display.display_class, display_class_efi_frame_buffer);
    EXPECT_EQ(block->display.frame_width, now.width);
    EXPECT_EQ(block->display.frame_height, now.height);
    EXPECT_TRUE(fw.pool.empty()) << "mode information or the handle buffer left allocated";
  }
}

// 800x600 is mode 1, so SetMode(1) is tried once and refused. The record then has to show the 640
// pixels of mode 0, which is still in force, and not the size that was asked for.
TEST_P(Graphics, AFailedSetModeIsReportedAndTheCurrentModeDescribed) {
  simulated_gop& gop = dev.add_gop(test_modes(), 0);
  gop.set_mode_failure = EFI_DEVICE_ERROR;
  graphics_step("800x600");
  EXPECT_EQ(set_modes(), std::vector<uint64_t>{1});
  EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Failed to set requested mode\r\n");
  EXPECT_EQ(block->display.frame_width, 640);
}

TEST_P(Graphics, TheListShowsEveryModeAndWaitsForAKeyOrTheTimer) {
  dev.add_gop(test_modes(), 1);
  // Mode 5 cannot be queried, so its line is missing from the list while the heading still says
  // 0-5, the range being taken from the mode count. Mode 4 can be queried but not drawn into, so
  // it is listed with a dash.
  dev.gops.back().failing_queries = {5};
  dev.add_console_input();
  graphics_step("list");
  EXPECT_EQ(fw.console_utf8(),
            "Available graphics modes are 0-5\r\n"
            "  * = current mode\r\n"
            "  - = unusable mode\r\n"
            "Mode   0   : Resolution 640x480-bgr\r\n"
            "Mode   1 * : Resolution 800x600-bgr\r\n"
            "Mode   2   : Resolution 1024x768-rgb\r\n"
            "Mode   3   : Resolution 1024x768-24\r\n"
            "Mode   4  -: Resolution 1280x1024-blt\r\n"
            "\r\nPress any key to continue (or wait 10 seconds)\r\n");
  EXPECT_TRUE(set_modes().empty());
  EXPECT_EQ(block->display.frame_width, 800);
  // A relative timer of 10 s in 100 ns units, waited on with the key.
  std::vector<std::string> wait;
  // WaitForEvent is recorded as the number of events followed by the events themselves, the key
  // first and the timer second.
  for (const auto& c : fw.calls) {
    if (c.service == "CreateEvent") EXPECT_EQ(c.arguments[0], EVT_TIMER);
    if (c.service == "SetTimer")
      EXPECT_EQ(c.arguments, (std::vector<uint64_t>{dev.timer_event, TimerRelative, 100000000}));
    if (c.service == "WaitForEvent")
      EXPECT_EQ(c.arguments, (std::vector<uint64_t>{2, dev.wait_for_key_event, dev.timer_event}));
    if (c.service == "CloseEvent") EXPECT_EQ(c.arguments[0], dev.timer_event);
    // "Event" matches CreateEvent, WaitForEvent and CloseEvent; the others need naming.
    // ReadKeyStroke and Stall are collected so that their absence is checked too.
    if (c.service.find("Event") != std::string::npos || c.service == "SetTimer" || c.service == "ReadKeyStroke" ||
        c.service == "Stall")
      wait.push_back(c.service);
  }
  // The timer ended the wait, so there is no key to read, and the ten seconds have already passed,
  // so no Stall follows.
  EXPECT_EQ(wait, (std::vector<std::string>{"CreateEvent", "SetTimer", "WaitForEvent", "CloseEvent"}));
  EXPECT_TRUE(fw.pool.empty());

  // MaxMode 0: the range as an unsigned 32-bit value and no mode lines.
  fw.console_text.clear();
  // The last mode number is the count minus one, and 0 - 1 wraps to 4294967295 in 32 bits. The
  // override is followed by refresh, as the frame buffer base is in the record test below; the
  // failure settings are used without it.
  dev.gops.back().max_mode_override = 0;
  dev.refresh(dev.gops.back());
  graphics_step("list");
  EXPECT_EQ(fw.console_utf8(),
            "Available graphics modes are 0-4294967295\r\n"
            "  * = current mode\r\n"
            "  - = unusable mode\r\n"
            "\r\nPress any key to continue (or wait 10 seconds)\r\n");
}

// The four statuses are what the simulated calls return, 0 being EFI_SUCCESS. services is the
// exact order of calls expected, and error_line tells whether the "Unable to read key" message
// must appear.
struct key_row {
  const char* name;
  bool console_input;
  bool key_pressed;
  efi_status create, timer, wait, read;
  std::vector<std::string> services;
  bool error_line;
};

TEST_P(Graphics, TheKeyWaitOutcomes) {
  // Two rules run through the rows. Once CreateEvent has succeeded, CloseEvent follows whatever
  // fails later, so the timer event is not leaked. Any failure ends in a Stall, so the list stays
  // on the screen for the promised time even without a working key wait.
  const key_row rows[] = {
      {"a key is read", true, true, 0, 0, 0, 0, {"CreateEvent", "SetTimer", "WaitForEvent", "ReadKeyStroke", "CloseEvent"}, false},
      {"a failed key read", true, true, 0, 0, 0, EFI_DEVICE_ERROR,
       {"CreateEvent", "SetTimer", "WaitForEvent", "ReadKeyStroke", "CloseEvent", "Stall"}, true},
      {"no console input", false, false, 0, 0, 0, 0, {"Stall"}, true},
      {"no timer event", true, false, EFI_OUT_OF_RESOURCES, 0, 0, 0, {"CreateEvent", "Stall"}, true},
      {"the timer refused", true, false, 0, EFI_INVALID_PARAMETER, 0, 0, {"CreateEvent", "SetTimer", "CloseEvent", "Stall"}, true},
      {"the wait failed", true, false, 0, 0, EFI_INVALID_PARAMETER, 0, {"CreateEvent", "SetTimer", "WaitForEvent", "CloseEvent", "Stall"}, true},
  };
  dev.add_gop(test_modes(), 0);
  dev.add_console_input();
  // Taken before the loop, because the "no console input" row overwrites the word with 0 and later
  // rows need the real one back.
  const uint64_t con_in = console_input_word();
  for (const key_row& row : rows) {
    SCOPED_TRACE(row.name);
    fw.clear_calls();
    fw.console_text.clear();
    video_option = {};
    set_console_input_word(row.console_input ? con_in : 0);
    dev.key_pressed = row.key_pressed;
    dev.create_event_status = row.create;
    dev.set_timer_status = row.timer;
    dev.wait_status = row.wait;
    dev.read_key_status = row.read;
    graphics_step("list");
    std::vector<std::string> services;
    for (const auto& c : fw.calls) {
      // Stall counts in microseconds, so 10000000 is the 10 seconds the message names.
      if (c.service == "Stall") EXPECT_EQ(c.arguments[0], 10000000u);
      if (c.service == "CreateEvent" || c.service == "SetTimer" || c.service == "WaitForEvent" ||
          c.service == "ReadKeyStroke" || c.service == "CloseEvent" || c.service == "Stall")
        services.push_back(c.service);
    }
    EXPECT_EQ(services, row.services);
    // A search and not a comparison, since the mode list is printed ahead of the message.
    const bool error_line = fw.console_utf8().find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n") !=
                            std::string::npos;
    EXPECT_EQ(error_line, row.error_line) << fw.console_utf8();
    EXPECT_TRUE(set_modes().empty());
  }
}

TEST_P(Graphics, AnInstanceOnTheConsoleIsPreferredAndUnusableOnesAreSkipped) {
  // The third argument puts an instance on the console. The first is on the console but cannot be
  // drawn into, the second is usable but off the console, and the third is both usable and on the
  // console, so 800 wins although it comes last.
  dev.add_gop({{1280, 1024, PixelBltOnly}}, 0, true);
  dev.add_gop({{640, 480, PixelBlueGreenRedReserved8BitPerColor}}, 0);
  dev.add_gop({{800, 600, PixelBlueGreenRedReserved8BitPerColor}}, 0, true);
  graphics_step();
  EXPECT_EQ(block->display.frame_width, 800);

  dev.gops.clear();
  fw.handles.resize(1);
  dev.add_gop({{1280, 1024, PixelBltOnly}}, 0, true);
  dev.add_gop({{640, 480, PixelBlueGreenRedReserved8BitPerColor}}, 0);
  dev.add_gop({{800, 600, PixelBlueGreenRedReserved8BitPerColor}}, 0);
  graphics_step();
  EXPECT_EQ(block->display.frame_width, 640) << "without a console instance the first usable one";
}

// The last number of a gop_mode, where given, is its pixels per scan line, which may exceed the
// width. feature_bits is 1 for a base below 4 GiB and 3 above it, where bit 1 says that the high
// half of the address counts.
struct record_row {
  const char* name;
  gop_mode mode;
  uint64_t frame_buffer;
  uint8_t sizes[4], shifts[4];  // red, green, blue, spare
  uint16_t depth, line_bytes;
  uint32_t feature_bits;
};

TEST_P(Graphics, TheRecordDescribesEachPixelLayout) {
  // Line bytes follow from the scan line and the depth, not from the visible width: 1040 pixels of
  // 32 bits give 4160 in the first row although the width is 1024, 1024 pixels of 24 bits give
  // 3072, and 640 pixels of 16 bits give 1280.
  const record_row rows[] = {
      {"rgb", {1024, 768, PixelRedGreenBlueReserved8BitPerColor, {}, 1040}, 0xc0000000, {8, 8, 8, 8}, {0, 8, 16, 24},
       32, 4160, 1},
      {"bgr", {800, 600, PixelBlueGreenRedReserved8BitPerColor}, 0x80000000, {8, 8, 8, 8}, {16, 8, 0, 24}, 32, 3200, 1},
      {"bit mask of 24 bits", {1024, 768, PixelBitMask, rgb24_masks, 1024}, 0xc0000000, {8, 8, 8, 0}, {16, 8, 0, 0}, 24,
       3072, 1},
      {"bit mask of 16 bits", {640, 480, PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}, 640}, 0xc0000000, {5, 6, 5, 0},
       {11, 5, 0, 0}, 16, 1280, 1},
      {"frame buffer above 4 GiB", {800, 600, PixelBlueGreenRedReserved8BitPerColor}, 0x800000000ull, {8, 8, 8, 8},
       {16, 8, 0, 24}, 32, 3200, 3},
  };
  for (const record_row& row : rows) {
    SCOPED_TRACE(row.name);
    dev.gops.clear();
    fw.handles.resize(1);
    simulated_gop& gop = dev.add_gop({row.mode}, 0);
    gop.frame_buffer_base = row.frame_buffer;
    dev.refresh(gop);
    graphics_step();
    const display_record& d = block->display;
    EXPECT_EQ(d.display_class, 0x70);
    EXPECT_EQ(d.frame_width, row.mode.width);
    EXPECT_EQ(d.frame_height, row.mode.height);
    EXPECT_EQ(d.frame_depth, row.depth);
    EXPECT_EQ(d.frame_line_bytes, row.line_bytes);
    // In bytes, padding at the line ends included: 4160 * 768 = 3194880 for the first row.
    EXPECT_EQ(d.frame_memory_size, uint32_t{row.line_bytes} * row.mode.height);
    // For the base 0x800000000 the low half is 0 and the high half is 8, so a record that dropped
    // the high half would point at address 0.
    EXPECT_EQ(d.frame_base_low, static_cast<uint32_t>(row.frame_buffer));
    EXPECT_EQ(d.frame_base_high, static_cast<uint32_t>(row.frame_buffer >> 32));
    EXPECT_EQ(d.frame_page_count, 1);
    EXPECT_EQ(d.display_feature_bits, row.feature_bits);
    const uint8_t sizes[4] = {d.red_bits, d.green_bits, d.blue_bits, d.spare_bits};
    const uint8_t shifts[4] = {d.red_shift, d.green_shift, d.blue_shift, d.spare_shift};
    // Copied into vectors because plain arrays would be compared by address and not by content.
    EXPECT_EQ(std::vector<uint8_t>(sizes, sizes + 4), std::vector<uint8_t>(row.sizes, row.sizes + 4));
    EXPECT_EQ(std::vector<uint8_t>(shifts, shifts + 4), std::vector<uint8_t>(row.shifts, row.shifts + 4));
    EXPECT_EQ(d.cursor_column, 0) << "the rest of the record stays zero";
    EXPECT_EQ(d.vbe_mode_attributes, 0);
  }
}

TEST_P(Graphics, UgaIsTheFallbackAndPrefersAnInstanceOnPci) {
  graphics_step();
  EXPECT_TRUE(record_is_zero()) << "neither GOP nor UGA";

  // This instance makes the handle search succeed but cannot be used, so the fallback is now
  // reached through configure_framebuffer's failure; the step above reached it with no instance at
  // all.
  dev.add_gop({{1280, 1024, PixelBltOnly}}, 0);
  // The order of the instances matters. The first is on PCI but fails to report a mode and is
  // passed over, 640x480 is usable but off PCI, 800x600 is the first working one on PCI and wins,
  // and the later 1280x720 on PCI must not replace it.
  simulated_uga& failing = dev.add_uga(1600, 1200, true);
  failing.status = EFI_DEVICE_ERROR;
  dev.add_uga(640, 480, false);
  dev.add_uga(1024, 768, false);
  dev.add_uga(800, 600, true);
  dev.add_uga(1280, 720, true);
  graphics_step();
  const display_record& d = block->display;
  EXPECT_EQ(d.display_class, 0x70);
  EXPECT_EQ(d.frame_width, 800);
  EXPECT_EQ(d.frame_height, 600);
  EXPECT_EQ(d.frame_depth, 32);
  EXPECT_EQ(std::vector<uint8_t>({d.red_bits, d.red_shift, d.green_bits, d.green_shift, d.blue_bits, d.blue_shift,
                                  d.spare_bits, d.spare_shift}),
            std::vector<uint8_t>({8, 16, 8, 8, 8, 0, 8, 24}));
  // The fallback fills in size and colour layout but no frame buffer address or line length, so
  // these keep the zeros from graphics_step.
  EXPECT_EQ(d.frame_base_low, 0u);
  EXPECT_EQ(d.frame_line_bytes, 0);
  EXPECT_EQ(d.display_feature_bits, 0u);
  EXPECT_TRUE(fw.pool.empty());

  dev.ugas.clear();
  fw.handles.resize(1);
  dev.add_uga(640, 480, false);
  dev.add_uga(1024, 768, false);
  graphics_step();
  EXPECT_EQ(block->display.frame_width, 640) << "without PCI the first that reports a mode";
}

// The size query still finds the handle, and the failure comes when room for the handle list is
// allocated. With no UGA instance to fall back on, the record stays zero, and no mode has been
// queried.
TEST_P(Graphics, AFailedHandleBufferAllocationFallsBackWithoutAWord) {
  dev.add_gop(test_modes(), 0);
  fw.pool_failure = EFI_OUT_OF_RESOURCES;
  graphics_step("auto");
  EXPECT_TRUE(record_is_zero());
  EXPECT_EQ(fw.console_utf8(), "");
  EXPECT_EQ(fw.count_calls("QueryMode"), 0);
}

TEST(GraphicsHelpers, DepthOfEachFormatAndFieldsOfMasks) {
  // Formats 0 and 1 are the fixed 32-bit layouts, 2 is the bit mask and 3 is blt-only. The masks
  // matter for format 2, where the depth is the span from the lowest to the highest bit set in all
  // four together: 0x0ff0 covers bits 4 to 11, which makes 8, and no bits at all make 0.
  EXPECT_EQ(bits_per_pixel_of_format(0, {1, 2, 4, 8}), 32) << "masks of other formats are not looked at";
  EXPECT_EQ(bits_per_pixel_of_format(1, {}), 32);
  EXPECT_EQ(bits_per_pixel_of_format(3, {}), 32);
  EXPECT_EQ(bits_per_pixel_of_format(2, {}), 0);
  EXPECT_EQ(bits_per_pixel_of_format(2, rgb24_masks), 24);
  EXPECT_EQ(bits_per_pixel_of_format(2, {0x3ff00000, 0x000ffc00, 0x000003ff, 0xc0000000}), 32);
  EXPECT_EQ(bits_per_pixel_of_format(2, {0, 0x0ff0, 0, 0}), 8) << "span from the lowest bit, not from bit 0";
  // The size is a span too, holes included: 0x0810 has bits 4 and 11 set, giving position 4 and
  // size 11 - 4 + 1 = 8. An empty mask gives 0 for both.
  struct {
    uint32_t mask;
    uint8_t position, size;
  } rows[] = {{0, 0, 0}, {1, 0, 1}, {0x80000000, 31, 1}, {0x00ff0000, 16, 8}, {0xffffffff, 0, 32}, {0x0810, 4, 8}};
  for (const auto& row : rows) {
    // Preset to a value no row expects, so a result left unwritten, for the zero mask as well,
    // makes the check fail.
    uint8_t position = 0xee, size = 0xee;
    mask_to_field(row.mask, &position, &size);
    EXPECT_EQ(position, row.position) << std::hex << row.mask;
    EXPECT_EQ(size, row.size) << std::hex << row.mask;
  }
}

// Runs the Graphics tests once per firmware layout. GraphicsHelpers calls no firmware and is a
// plain test that runs once.
INSTANTIATE_TEST_SUITE_P(BothFirmwareKinds, Graphics, testing::Values(firmware_width::w64, firmware_width::w32),
                         layout_name);

}  // namespace
