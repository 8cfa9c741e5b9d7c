#include "tests/loader/loader_memory.h"

// The compiler may turn loops into calls of these names; the loader
// provides them itself.
extern "C" void* memcpy(void* destination, const void* source, size_t bytes) {
  auto* to = static_cast<uint8_t*>(destination);
  const auto* from = static_cast<const uint8_t*>(source);
  for (size_t i = 0; i < bytes; ++i) to[i] = from[i];
  return destination;
}

extern "C" void* memset(void* destination, int value, size_t bytes) {
  auto* to = static_cast<uint8_t*>(destination);
  for (size_t i = 0; i < bytes; ++i) to[i] = static_cast<uint8_t>(value);
  return destination;
}

void loader_copy(void* destination, const void* source, size_t bytes) {
  memcpy(destination, source, bytes);
}

void loader_fill(void* destination, uint8_t value, size_t bytes) {
  memset(destination, value, bytes);
}
