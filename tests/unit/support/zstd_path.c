/* Reads the choice from the context the library initialised, with the
 * library's own layout of it (same definitions as the decoder's build). */
#define ZSTD_STATIC_LINKING_ONLY
#include "decompress/zstd_decompress_internal.h"

int zstd_context_uses_bmi2(const void* context) {
  const ZSTD_DCtx* dctx = (const ZSTD_DCtx*)context;
  /* A context placed in a workspace records the workspace's size. */
  if (dctx->staticSize != sizeof(ZSTD_DCtx)) return -1;
  return ZSTD_DCtx_get_bmi2(dctx);
}

int zstd_huffman_assembly_built_in(void) { return ZSTD_ENABLE_ASM_X86_64_BMI2; }
