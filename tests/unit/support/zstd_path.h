// Which decoding path zstd's run-time selection chose for a context.
#pragma once

extern "C" {
// 1 when the context decodes on the BMI2 path (chosen from CPUID when the
// context was initialised), else 0; -1 when no context initialised in a
// workspace of the context's size lies there.
int zstd_context_uses_bmi2(const void* context);
// 1 when the decoder was built with its amd64 Huffman assembly.
int zstd_huffman_assembly_built_in(void);
}
