// The "video=efifb:" request: which graphics mode the stub is to set.
// Filled by the option parser, read by the graphics setup.
#pragma once

#include <stdint.h>

enum : uint32_t {
  video_request_none = 0,
  video_request_mode = 1,        // mode_or_width is a mode number
  video_request_resolution = 2,  // width, height, format, depth
  video_request_auto = 3,        // the largest mode
  video_request_list = 4,        // list the modes, keep the current one
};

enum : int32_t {
  video_format_any = -1,
  video_format_rgb = 0,
  video_format_bgr = 1,
};

struct video_request {
  uint32_t request_kind;
  uint32_t mode_or_width;
  uint32_t request_height;
  int32_t request_format;
  uint8_t request_depth;  // bits per pixel; 0 any
};

extern "C" {
// Zero at start.
extern video_request video_option;

// Items of the text after "efifb:", separated by ',': "mode=N", "WxH"
// with an optional "-rgb", "-bgr" or "-depth", "auto", "list". The last
// accepted item wins; malformed items change nothing.
void decode_video_setting(const char* text);

// Whether text starts with the whole of prefix.
bool begins_with(const char* text, const char* prefix);
}
