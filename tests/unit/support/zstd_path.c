/* Reads the choice from the context the library initialised, with the
 * library's own layout of it (same definitions as the decoder's build). */
#define ZSTD_STATIC_LINKING_ONLY
#include "decompress/zstd_decompress_internal.h"

int zstd_context_uses_bmi2(const void* context) { return ZSTD_DCtx_get_bmi2((const ZSTD_DCtx*)context); }

int zstd_huffman_assembly_built_in(void) { return ZSTD_ENABLE_ASM_X86_64_BMI2; }
