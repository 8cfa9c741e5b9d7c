/*
 * Passes each call on to zstd, adding a few null checks. Lengths and errors share one size_t
 * result, so a caller tests it with zstd_glue_is_error before using it as a length. Contexts and
 * dictionaries may come from an allocator and are then released; a context or stream may instead
 * live in a caller's workspace, sized by the matching estimate and given back by the caller, not
 * by a release call.
 */
#include "lib/unpack/zstd_glue.h"

namespace {
ZSTD_customMem as_custom_mem(const zstd_glue_allocator& allocator) {
  return ZSTD_customMem{allocator.alloc, allocator.free, allocator.opaque};
}
}  // namespace

int zstd_glue_is_error(size_t result) { return ZSTD_isError(result) ? 1 : 0; }

uint32_t zstd_glue_error_code(size_t result) {
  // zstd returns an error as its negated code: the size_t form of -20 gives 20 here.
  return ZSTD_isError(result) ? static_cast<uint32_t>(0 - result) : 0;
}

const char* zstd_glue_error_text(size_t result) {
  return ZSTD_getErrorName(result);
}

size_t zstd_glue_context_workspace_size() { return ZSTD_estimateDCtxSize(); }

zstd_glue_context* zstd_glue_context_create(const zstd_glue_allocator& allocator) {
  // A half-given allocator would make the library fall back to malloc.
  if (allocator.alloc == nullptr || allocator.free == nullptr) return nullptr;
  return ZSTD_createDCtx_advanced(as_custom_mem(allocator));
}

size_t zstd_glue_context_release(zstd_glue_context* context) { return ZSTD_freeDCtx(context); }

// Builds the context inside the workspace, so the block must outlive it; one that is too small or
// not 8-byte aligned gives null.
zstd_glue_context* zstd_glue_context_init(void* workspace, size_t size) {
  if (workspace == nullptr) return nullptr;
  return ZSTD_initStaticDCtx(workspace, size);
}

size_t zstd_glue_decompress(zstd_glue_context* context, void* dst, size_t capacity,
                            const void* src, size_t length) {
  return ZSTD_decompressDCtx(context, dst, capacity, src, length);
}

zstd_glue_dictionary* zstd_glue_dictionary_create(const void* bytes, size_t length,
                                                  const zstd_glue_allocator& allocator) {
  if (allocator.alloc == nullptr || allocator.free == nullptr) return nullptr;
  // By reference: the dictionary keeps pointing into bytes, so they must stay in place and
  // unchanged until its release.
  return ZSTD_createDDict_advanced(bytes, length, ZSTD_dlm_byRef, ZSTD_dct_auto,
                                   as_custom_mem(allocator));
}

size_t zstd_glue_dictionary_release(zstd_glue_dictionary* dictionary) {
  if (dictionary == nullptr) return 0;
  return ZSTD_freeDDict(dictionary);
}

size_t zstd_glue_decompress_with_dictionary(zstd_glue_context* context, void* dst,
                                            size_t capacity, const void* src, size_t length,
                                            const zstd_glue_dictionary* dictionary) {
  return ZSTD_decompress_usingDDict(context, dst, capacity, src, length, dictionary);
}

size_t zstd_glue_stream_workspace_size(size_t window) { return ZSTD_estimateDStreamSize(window); }

// The window is not read here: the workspace size decides which frames fit, and one that needs
// more buffer fails while decoding.
zstd_glue_stream* zstd_glue_stream_init(size_t, void* workspace, size_t size) {
  if (workspace == nullptr) return nullptr;
  return ZSTD_initStaticDStream(workspace, size);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
size_t zstd_glue_stream_reset(zstd_glue_stream* stream) {
  // The older reset call is the one that reports the input length wanted next.
  return ZSTD_resetDStream(stream);
}
#pragma GCC diagnostic pop

size_t zstd_glue_stream_decompress(zstd_glue_stream* stream, zstd_glue_output_record* output,
                                   zstd_glue_input_record* input) {
  return ZSTD_decompressStream(stream, output, input);
}

// Steps from block header to block header without decoding, so bytes after the first frame do not
// matter.
size_t zstd_glue_frame_compressed_size(const void* src, size_t length) {
  return ZSTD_findFrameCompressedSize(src, length);
}

size_t zstd_glue_frame_header(zstd_glue_frame_header_record* header, const void* src,
                              size_t length) {
  return ZSTD_getFrameHeader(header, src, length);
}
