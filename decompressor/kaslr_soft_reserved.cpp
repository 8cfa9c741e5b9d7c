// The boot-protocol road's answer. Once the EFI stub parses its options it
// provides honour_soft_reserved itself and this file goes.
#include "decompressor/kaslr_soft_reserved.h"

extern "C" bool honour_soft_reserved() { return true; }
