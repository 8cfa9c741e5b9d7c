/*
 * Parses a comma-separated video request into the global video_option. The decoder offers each
 * item to the matchers in turn; a matcher moves the cursor to the item's end only when it accepts,
 * and otherwise leaves both cursor and option alone. An item no matcher takes is skipped up to its
 * comma.
 */
#include "efistub/video_setting.h"

#include "lib/string_routines.h"

extern "C" {
// The zero format equals video_format_rgb, not video_format_any, so request_format means something
// only once a resolution has been accepted.
video_request video_option;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool ends_item(char c) { return c == 0 || c == ','; }

// "mode=N" with N in any base parse_unsigned knows.
bool mode_item(const char*& p) {
  if (!begins_with(p, "mode=")) return false;
  const char* digits = p + 5;
  const char* end = nullptr;
  uint64_t mode = parse_unsigned(digits, &end, 0);
  if (end == digits || !ends_item(*end)) return false;
  video_option.request_kind = video_request_mode;
  video_option.mode_or_width = static_cast<uint32_t>(mode);
  p = end;
  return true;
}

// "WxH", "WxH-rgb", "WxH-bgr" or "WxH-depth", all decimal.
bool resolution_item(const char*& p) {
  if (!is_digit(*p)) return false;
  const char* end = nullptr;
  uint64_t width = parse_unsigned(p, &end, 10);
  // end[1] is read only after an 'x' was found, so the test stays inside the string.
  if (end[0] != 'x' || !is_digit(end[1])) return false;
  uint64_t height = parse_unsigned(end + 1, &end, 10);
  int32_t format = video_format_any;
  uint64_t depth = 0;
  if (*end == '-') {
    const char* suffix = end + 1;
    if (begins_with(suffix, "rgb")) {
      format = video_format_rgb;
      end = suffix + 3;
    } else if (begins_with(suffix, "bgr")) {
      format = video_format_bgr;
      end = suffix + 3;
    } else if (is_digit(*suffix)) {
      depth = parse_unsigned(suffix, &end, 10);
    } else {
      return false;
    }
  }
  // Nothing is stored before this test, so "800x600-rgbx" leaves the earlier request whole.
  if (!ends_item(*end)) return false;
  video_option.request_kind = video_request_resolution;
  video_option.mode_or_width = static_cast<uint32_t>(width);
  video_option.request_height = static_cast<uint32_t>(height);
  video_option.request_format = format;
  video_option.request_depth = static_cast<uint8_t>(depth);
  p = end;
  return true;
}

bool word_item(const char*& p, const char* word, uint32_t kind) {
  uint64_t length = BOOTLIB_NAME(strlen)(word);
  // The terminator test rejects "automatic" for "auto", since p[4] is 'm'.
  if (!begins_with(p, word) || !ends_item(p[length])) return false;
  video_option.request_kind = kind;
  p += length;
  return true;
}

}  // namespace

extern "C" {

bool begins_with(const char* text, const char* prefix) {
  return BOOTLIB_NAME(strncmp)(text, prefix, BOOTLIB_NAME(strlen)(prefix)) == 0;
}

void decode_video_setting(const char* text) {
  const char* p = text;
  while (*p != 0) {
    if (!mode_item(p) && !resolution_item(p) && !word_item(p, "auto", video_request_auto) &&
        !word_item(p, "list", video_request_list)) {
      while (*p != 0 && *p != ',') ++p;
    }
    // Stepping over the comma guarantees progress even for an empty item, as in ",,".
    if (*p == ',') ++p;
  }
}

}  // extern "C"
