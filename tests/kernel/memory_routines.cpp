// Plain byte loops: the kernel moves little data, and these must not turn
// into calls to themselves (built with -fno-tree-loop-distribute-patterns).
#include "memory_routines.h"

#include <stdint.h>

extern "C" {

void* memset(void* destination, int value, size_t length) {
  auto* d = static_cast<uint8_t*>(destination);
  for (size_t i = 0; i < length; ++i) d[i] = static_cast<uint8_t>(value);
  return destination;
}

void* memcpy(void* destination, const void* source, size_t length) {
  return memmove(destination, source, length);
}

void* memmove(void* destination, const void* source, size_t length) {
  auto* d = static_cast<uint8_t*>(destination);
  const auto* s = static_cast<const uint8_t*>(source);
  if (d < s) {
    for (size_t i = 0; i < length; ++i) d[i] = s[i];
  } else {
    for (size_t i = length; i != 0; --i) d[i - 1] = s[i - 1];
  }
  return destination;
}

int memcmp(const void* a, const void* b, size_t length) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < length; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}
}
