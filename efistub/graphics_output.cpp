/*
 * Finds a display through the firmware and writes its frame buffer into the block's display
 * record. The graphics-output path looks up the handles, picks one instance, lets video_option
 * choose a mode, sets it if it differs from the current one, then reads the mode again before
 * describing it. The UGA path fills part of the same record from an older protocol. Listing the
 * modes pauses on the timed key read that is also offered to outside callers.
 */
#include "efistub/graphics_output.h"

#include "efistub/firmware_calls.h"
#include "efistub/stub_console.h"
#include "efistub/video_setting.h"

namespace {

// This leans on the enum's order: the RGB, BGR and bit-mask formats come first and have a linear
// frame buffer, while PixelBltOnly follows and has none to draw in.
constexpr uint32_t last_usable_format = PixelBitMask;
// Microseconds, the unit of both key_or_timeout and efi_stall; the texts in list_modes that
// promise 10 seconds depend on it.
constexpr uint64_t list_wait_us = 10000000;

bool usable(uint32_t pixel_format) { return pixel_format <= last_usable_format; }

// What the stub reads of an instance's mode record, from either layout.
struct gop_mode_view {
  uint32_t max_mode;
  uint32_t mode;
  // Points into firmware memory, not to a copy, so a view must be read again after a mode change.
  const efi_graphics_output_mode_information* info;
  uint64_t frame_buffer_base;
};

template <typename W>
bool read_mode_in(const void* gop, gop_mode_view* out) {
  const auto* mode = firmware_record<W, efi_graphics_output_mode<W>>(
      protocol_view<efi_graphics_output_protocol, W>(gop).mode);
  if (!mode) return false;
  out->max_mode = mode->max_mode;
  out->mode = mode->mode;
  out->info = firmware_record<W, efi_graphics_output_mode_information>(mode->info);
  out->frame_buffer_base = mode->frame_buffer_base;
  return out->info != nullptr;
}

bool read_mode(const void* gop, gop_mode_view* out) {
  return firmware_is_native() ? read_mode_in<uint64_t>(gop, out) : read_mode_in<uint32_t>(gop, out);
}

// The firmware's answer is copied and its pool released at once.
bool query_mode(void* gop, uint32_t mode, efi_graphics_output_mode_information* out) {
  uint64_t size = 0;
  efi_graphics_output_mode_information* info = nullptr;
  // UEFI allocates the answer from pool and leaves the freeing to the caller. On false *out is
  // unwritten, so callers must test the result first.
  if (efi_gop_query_mode(gop, mode, &size, &info) != EFI_SUCCESS || !info) return false;
  *out = *info;
  efi_free_pool(info);
  return true;
}

uint8_t depth_of(const efi_graphics_output_mode_information& info) {
  return bits_per_pixel_of_format(info.pixel_format, info.pixel_information);
}

// The first usable instance on the console device, else the first usable one.
void* choose_instance(const void* handles, uint64_t count, const efi_guid* guid) {
  void* first = nullptr;
  for (uint64_t i = 0; i < count; i++) {
    efi_handle handle = firmware_handle_at(handles, i);
    void* gop = nullptr;
    gop_mode_view current;
    if (efi_handle_protocol(handle, guid, &gop) != EFI_SUCCESS || !gop) continue;
    if (!read_mode(gop, &current) || !usable(current.info->pixel_format)) continue;
    void* console = nullptr;
    // Only the presence of the console protocol on the handle counts; its interface goes unused.
    // If handles 1 and 3 are usable and just 3 carries it, 3 wins over the remembered 1.
    if (efi_handle_protocol(handle, &console_out_device_guid, &console) == EFI_SUCCESS) return gop;
    if (!first) first = gop;
  }
  return first;
}

uint32_t mode_by_number(void* gop, const gop_mode_view& current) {
  const uint32_t wanted = video_option.mode_or_width;
  // The refusals below return current.mode, which configure_framebuffer takes as no change. With
  // max_mode 4, a request for 4 is refused and 3 is the highest accepted.
  if (wanted == current.mode) return wanted;
  if (wanted >= current.max_mode) {
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Requested mode is invalid\n");
    return current.mode;
  }
  efi_graphics_output_mode_information info;
  if (!query_mode(gop, wanted, &info)) {
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Couldn't get mode information\n");
    return current.mode;
  }
  if (!usable(info.pixel_format)) {
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Invalid PixelFormat\n");
    return current.mode;
  }
  return wanted;
}

bool resolution_matches(const efi_graphics_output_mode_information& info) {
  // mode_or_width is a width here but a mode number in mode_by_number. A negative format or a zero
  // depth matches anything; the sign is tested before the cast, which would turn -1 into a large
  // unsigned value.
  return info.horizontal_resolution == video_option.mode_or_width &&
         info.vertical_resolution == video_option.request_height &&
         (video_option.request_format < 0 ||
          info.pixel_format == static_cast<uint32_t>(video_option.request_format)) &&
         (video_option.request_depth == 0 || depth_of(info) == video_option.request_depth);
}

uint32_t mode_by_resolution(void* gop, const gop_mode_view& current) {
  // Testing the current mode first avoids a mode switch when it already fits, even if a
  // lower-numbered mode fits too.
  if (resolution_matches(*current.info)) return current.mode;
  for (uint32_t n = 0; n < current.max_mode; n++) {
    efi_graphics_output_mode_information info;
    if (n == current.mode || !query_mode(gop, n, &info) || !usable(info.pixel_format)) continue;
    if (resolution_matches(info)) return n;
  }
  console_print_levelled(STUB_LEVEL_ERROR "ERROR: Couldn't find requested mode\n");
  return current.mode;
}

// The largest area, then the most bits per pixel; ties keep the earlier.
uint32_t largest_mode(void* gop, const gop_mode_view& current) {
  uint32_t best = current.mode;
  uint32_t best_area = current.info->horizontal_resolution * current.info->vertical_resolution;
  uint8_t best_depth = depth_of(*current.info);
  for (uint32_t n = 0; n < current.max_mode; n++) {
    efi_graphics_output_mode_information info;
    if (n == current.mode || !query_mode(gop, n, &info) || !usable(info.pixel_format)) continue;
    const uint32_t area = info.horizontal_resolution * info.vertical_resolution;
    const uint8_t depth = depth_of(info);
    // Depth decides only between equal areas: 1920x1080 at 32 bits beats 1920x1080 at 24, but
    // 1280x1024 at 32 does not.
    if (area > best_area || (area == best_area && depth > best_depth)) {
      best = n;
      best_area = area;
      best_depth = depth;
    }
  }
  return best;
}

void list_modes(void* gop, const gop_mode_view& current) {
  console_print_levelled("Available graphics modes are 0-%u\n", current.max_mode - 1);
  console_write_utf8("  * = current mode\n  - = unusable mode\n");
  for (uint32_t n = 0; n < current.max_mode; n++) {
    efi_graphics_output_mode_information info;
    if (!query_mode(gop, n, &info)) continue;
    const char* format = "xxx";
    uint8_t depth = 0;
    switch (info.pixel_format) {
      case PixelRedGreenBlueReserved8BitPerColor: format = "rgb"; break;
      case PixelBlueGreenRedReserved8BitPerColor: format = "bgr"; break;
      case PixelBitMask: format = ""; depth = depth_of(info); break;
      case PixelBltOnly: format = "blt"; break;
      default: break;
    }
    // Under printf's rules a zero with precision 0 prints nothing, so a depth appears just for
    // bit-mask modes: "-24" there, but "-rgb" for the first format.
    console_print_levelled("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", n, n == current.mode ? '*' : ' ',
                           usable(info.pixel_format) ? ' ' : '-', info.horizontal_resolution,
                           info.vertical_resolution, format, depth);
  }
  console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  efi_input_key key;
  const efi_status status = key_or_timeout(list_wait_us, &key);
  // A timeout is a normal end. Another failure, such as having no console input, can come back
  // without the full wait, so the stall keeps the list on screen.
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    efi_stall(list_wait_us);
  }
}

void describe_frame_buffer(display_record& d, const gop_mode_view& mode) {
  const efi_graphics_output_mode_information& info = *mode.info;
  d.display_class = display_class_efi_frame_buffer;
  d.frame_width = static_cast<uint16_t>(info.horizontal_resolution);
  d.frame_height = static_cast<uint16_t>(info.vertical_resolution);
  d.frame_base_low = static_cast<uint32_t>(mode.frame_buffer_base);
  d.frame_base_high = static_cast<uint32_t>(mode.frame_buffer_base >> 32);
  // The base is split into 32-bit halves: 0x4000000000 is stored as low 0 and high 0x40, and this
  // bit is set because the high half is in use.
  if (d.frame_base_high) d.display_feature_bits |= 2;
  d.frame_page_count = 1;
  uint64_t depth, line_bytes;
  if (info.pixel_format == PixelBitMask) {
    const efi_pixel_bitmask& m = info.pixel_information;
    mask_to_field(m.red_mask, &d.red_shift, &d.red_bits);
    mask_to_field(m.green_mask, &d.green_shift, &d.green_bits);
    mask_to_field(m.blue_mask, &d.blue_shift, &d.blue_bits);
    mask_to_field(m.reserved_mask, &d.spare_shift, &d.spare_bits);
    depth = d.red_bits + d.green_bits + d.blue_bits + d.spare_bits;
    line_bytes = depth * info.pixels_per_scan_line / 8;
  } else {
    const bool red_first = info.pixel_format == PixelRedGreenBlueReserved8BitPerColor;
    d.red_shift = red_first ? 0 : 16;
    d.blue_shift = red_first ? 16 : 0;
    d.red_bits = d.green_bits = d.blue_bits = d.spare_bits = 8;
    d.green_shift = 8;
    d.spare_shift = 24;
    depth = 32;
    // Scan lines may be longer than the picture: 1366 visible pixels in lines of 1376 take 5504
    // bytes per line, not 5464.
    line_bytes = uint64_t{info.pixels_per_scan_line} * 4;
  }
  d.frame_line_bytes = static_cast<uint16_t>(line_bytes);
  d.frame_memory_size = uint32_t{d.frame_height} * d.frame_line_bytes;
  d.frame_depth = static_cast<uint16_t>(depth);
  d.display_feature_bits |= 1;
}

template <typename W>
void* console_input_in(uint64_t* wait_for_key) {
  void* con_in = reinterpret_cast<void*>(static_cast<uintptr_t>(system_table<W>().con_in));
  if (con_in) *wait_for_key = protocol_view<efi_simple_text_input, W>(con_in).wait_for_key;
  return con_in;
}

}  // namespace

extern "C" {

uint8_t bits_per_pixel_of_format(uint32_t pixel_format, efi_pixel_bitmask masks) {
  if (pixel_format != PixelBitMask) return 32;
  const uint32_t all = masks.red_mask | masks.green_mask | masks.blue_mask | masks.reserved_mask;
  if (all == 0) return 0;
  // Masks 0xff0000, 0xff00 and 0xff join to 0xffffff: 32 less 8 leading zeros and 0 trailing zeros
  // is 24. The zero test above is needed because both builtins are undefined for 0.
  return static_cast<uint8_t>((32 - __builtin_clz(all)) - __builtin_ctz(all));
}

void mask_to_field(uint32_t mask, uint8_t* position, uint8_t* size) {
  // Zero is handled apart because the builtins below are undefined for it. Otherwise 0xff0000
  // gives position 16 and size 32 - 8 - 16 = 8.
  if (mask == 0) {
    *position = *size = 0;
    return;
  }
  *position = static_cast<uint8_t>(__builtin_ctz(mask));
  *size = static_cast<uint8_t>(32 - __builtin_clz(mask) - *position);
}

efi_status key_or_timeout(uint64_t timeout_us, efi_input_key* key) {
  uint64_t wait_for_key = 0;
  void* con_in = firmware_is_native() ? console_input_in<uint64_t>(&wait_for_key)
                                      : console_input_in<uint32_t>(&wait_for_key);
  if (!con_in) return EFI_UNSUPPORTED;
  void* timer = nullptr;
  efi_status status = efi_create_event(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS) return status;
  // Timer periods are in units of 100 ns, hence the factor 10: 10000000 microseconds become
  // 100000000 units.
  status = efi_set_timer(timer, TimerRelative, timeout_us * 10);
  if (status == EFI_SUCCESS) {
    // The event array has the firmware's width.
    const uint64_t timer_word = reinterpret_cast<uintptr_t>(timer);
    // The key event must stay first, since the returned index decides between reading a key and
    // reporting a timeout. Given this 64-bit array, 32-bit firmware would take the upper half of
    // the first word as the second event.
    const uint64_t events64[2] = {wait_for_key, timer_word};
    const uint32_t events32[2] = {static_cast<uint32_t>(wait_for_key), static_cast<uint32_t>(timer_word)};
    uint64_t index = 0;
    status = efi_wait_for_event(2, firmware_is_native() ? static_cast<const void*>(events64) : events32, &index);
    if (status == EFI_SUCCESS) status = index == 0 ? efi_read_key_stroke(con_in, key) : EFI_TIMEOUT;
  }
  // Reached also when setting the timer fails, so the created event is not left behind.
  efi_close_event(timer);
  return status;
}

efi_status configure_framebuffer(boot_parameter_block* block, const efi_guid* graphics_output_guid,
                                 uint64_t handle_buffer_bytes) {
  void* handles = nullptr;
  efi_status status = efi_allocate_pool(EfiLoaderData, handle_buffer_bytes, &handles);
  if (status != EFI_SUCCESS) return status;
  // The call rewrites handle_buffer_bytes with the size it filled, which gives the count below: 24
  // bytes are three handles on 64-bit firmware and six on 32-bit.
  status = efi_locate_handle(ByProtocol, graphics_output_guid, nullptr, &handle_buffer_bytes, handles);
  if (status != EFI_SUCCESS) {
    efi_free_pool(handles);
    return status;
  }
  void* gop = choose_instance(handles, handle_buffer_bytes / firmware_handle_width(), graphics_output_guid);
  if (!gop) {
    efi_free_pool(handles);
    return EFI_NOT_FOUND;
  }

  gop_mode_view mode;
  read_mode(gop, &mode);
  uint32_t chosen = mode.mode;
  switch (video_option.request_kind) {
    case video_request_mode: chosen = mode_by_number(gop, mode); break;
    case video_request_resolution: chosen = mode_by_resolution(gop, mode); break;
    case video_request_auto: chosen = largest_mode(gop, mode); break;
    case video_request_list: list_modes(gop, mode); break;
    default: break;
  }
  // Setting a mode clears the screen, so it is skipped when nothing changes. A failure is reported
  // but not returned; the read below then describes the mode that is in force.
  if (chosen != mode.mode && efi_gop_set_mode(gop, chosen) != EFI_SUCCESS)
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Failed to set requested mode\n");

  // The record describes whatever mode is current now.
  if (read_mode(gop, &mode)) describe_frame_buffer(block->display, mode);
  efi_free_pool(handles);
  return EFI_SUCCESS;
}

void uga_display_fallback(boot_parameter_block* block) {
  uint64_t bytes = 0;
  // With no buffer, "too small" is the one answer that means handles exist; it also leaves the
  // needed size in bytes.
  if (efi_locate_handle(ByProtocol, &uga_draw_protocol_guid, nullptr, &bytes, nullptr) != EFI_BUFFER_TOO_SMALL)
    return;
  void* handles = nullptr;
  if (efi_allocate_pool(EfiLoaderData, bytes, &handles) != EFI_SUCCESS) return;
  if (efi_locate_handle(ByProtocol, &uga_draw_protocol_guid, nullptr, &bytes, handles) == EFI_SUCCESS) {
    // The first instance on a PCI device, else the first that reports a mode.
    uint32_t width = 0, height = 0;
    bool remembered = false;
    for (uint64_t i = 0; i < bytes / firmware_handle_width(); i++) {
      efi_handle handle = firmware_handle_at(handles, i);
      void* uga = nullptr;
      if (efi_handle_protocol(handle, &uga_draw_protocol_guid, &uga) != EFI_SUCCESS || !uga) continue;
      void* pci_io = nullptr;
      efi_handle_protocol(handle, &pci_io_protocol_guid, &pci_io);
      uint32_t w = 0, h = 0, depth = 0, refresh = 0;
      if (efi_uga_get_mode(uga, &w, &h, &depth, &refresh) != EFI_SUCCESS) continue;
      // With a non-PCI 800x600 instance remembered, a later non-PCI one is skipped, but a PCI one
      // replaces it and ends the loop.
      if (remembered && !pci_io) continue;
      width = w;
      height = h;
      if (pci_io) break;
      remembered = true;
    }
    // Only the size comes from the mode call; the colour layout is the fixed BGR one. Frame base
    // and line length are not written here.
    if (width || height) {
      display_record& d = block->display;
      d.display_class = display_class_efi_frame_buffer;
      d.frame_depth = 32;
      d.frame_width = static_cast<uint16_t>(width);
      d.frame_height = static_cast<uint16_t>(height);
      d.red_bits = d.green_bits = d.blue_bits = d.spare_bits = 8;
      d.red_shift = 16;
      d.green_shift = 8;
      d.blue_shift = 0;
      d.spare_shift = 24;
    }
  }
  efi_free_pool(handles);
}

}  // extern "C"
