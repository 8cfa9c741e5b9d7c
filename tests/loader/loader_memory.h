// Byte copies and fills of the test loader (it has no C library).
#pragma once

#include <stddef.h>
#include <stdint.h>

void loader_copy(void* destination, const void* source, size_t bytes);
void loader_fill(void* destination, uint8_t value, size_t bytes);
