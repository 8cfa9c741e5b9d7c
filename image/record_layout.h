// Compile-time layout checks shared by every record header.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Asserts that a field of a packed record starts at the documented offset.
#define RECORD_FIELD_AT(record, field, offset)                                 \
  static_assert(offsetof(record, field) == (offset),                           \
                #record "." #field " is not at " #offset)

#define RECORD_SIZE_IS(record, size)                                           \
  static_assert(sizeof(record) == (size), #record " is not " #size " bytes")
