// The few C memory routines the compiler may call on its own.
#pragma once

#include <stddef.h>

extern "C" {
void* memset(void* destination, int value, size_t length);
void* memcpy(void* destination, const void* source, size_t length);
void* memmove(void* destination, const void* source, size_t length);
int memcmp(const void* a, const void* b, size_t length);
}
