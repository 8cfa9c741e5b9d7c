// The A20 gate's pieces, for tests.
#pragma once

#include <stdint.h>

uint32_t rm_a20_is_open(uint32_t loops);
int rm_kbc_drain();
