// The program's only door to the zstd library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"

// Memory callbacks for contexts and dictionaries made at run time. Both functions must be set or
// creation returns null; opaque is handed back to them unchanged.
struct zstd_glue_allocator {
  void* (*alloc)(void* opaque, size_t size);
  void (*free)(void* opaque, void* address);
  void* opaque;
};

using zstd_glue_context = ZSTD_DCtx;
using zstd_glue_dictionary = ZSTD_DDict;
using zstd_glue_stream = ZSTD_DStream;
using zstd_glue_frame_header_record = ZSTD_frameHeader;
using zstd_glue_output_record = ZSTD_outBuffer;
using zstd_glue_input_record = ZSTD_inBuffer;

int zstd_glue_is_error(size_t result);
// The positive zstd error number, or 0 when result is not an error.
uint32_t zstd_glue_error_code(size_t result);
const char* zstd_glue_error_text(size_t result);

size_t zstd_glue_context_workspace_size();
zstd_glue_context* zstd_glue_context_create(const zstd_glue_allocator& allocator);
size_t zstd_glue_context_release(zstd_glue_context* context);
zstd_glue_context* zstd_glue_context_init(void* workspace, size_t size);
// Returns the bytes written, or an error. length must end exactly at a frame's end, so measure a
// frame with trailing bytes first.
size_t zstd_glue_decompress(zstd_glue_context* context, void* dst, size_t capacity,
                            const void* src, size_t length);

zstd_glue_dictionary* zstd_glue_dictionary_create(const void* bytes, size_t length,
                                                  const zstd_glue_allocator& allocator);
size_t zstd_glue_dictionary_release(zstd_glue_dictionary* dictionary);
size_t zstd_glue_decompress_with_dictionary(zstd_glue_context* context, void* dst,
                                            size_t capacity, const void* src, size_t length,
                                            const zstd_glue_dictionary* dictionary);

// Grows with window, the largest frame window the stream has to accept.
size_t zstd_glue_stream_workspace_size(size_t window);
zstd_glue_stream* zstd_glue_stream_init(size_t window, void* workspace, size_t size);
size_t zstd_glue_stream_reset(zstd_glue_stream* stream);
// Advances pos in both records. Returns 0 once a frame is decoded and flushed, otherwise a hint
// for the next input length, or an error.
size_t zstd_glue_stream_decompress(zstd_glue_stream* stream, zstd_glue_output_record* output,
                                   zstd_glue_input_record* input);

size_t zstd_glue_frame_compressed_size(const void* src, size_t length);
// Returns 0 when the header is filled, a larger number for the input length needed, or an error.
size_t zstd_glue_frame_header(zstd_glue_frame_header_record* header, const void* src,
                              size_t length);
