// UEFI's basic vocabulary as the stub uses it: status codes, memory types
// and the GUID record. Values as the UEFI specification defines them.
#pragma once

#include <stdint.h>

#include "image/record_layout.h"

// 64-bit status; the high bit marks an error.
using efi_status = uint64_t;

constexpr efi_status efi_error_bit = 0x8000000000000000ull;
constexpr efi_status EFI_SUCCESS = 0;
constexpr efi_status EFI_LOAD_ERROR = efi_error_bit | 1;
constexpr efi_status EFI_INVALID_PARAMETER = efi_error_bit | 2;
constexpr efi_status EFI_UNSUPPORTED = efi_error_bit | 3;
constexpr efi_status EFI_BAD_BUFFER_SIZE = efi_error_bit | 4;
constexpr efi_status EFI_BUFFER_TOO_SMALL = efi_error_bit | 5;
constexpr efi_status EFI_NOT_READY = efi_error_bit | 6;
constexpr efi_status EFI_DEVICE_ERROR = efi_error_bit | 7;
constexpr efi_status EFI_OUT_OF_RESOURCES = efi_error_bit | 9;
constexpr efi_status EFI_NOT_FOUND = efi_error_bit | 14;
constexpr efi_status EFI_SECURITY_VIOLATION = efi_error_bit | 26;

// EFI_MEMORY_TYPE values the stub allocates with.
constexpr uint32_t EfiLoaderCode = 1;
constexpr uint32_t EfiLoaderData = 2;
constexpr uint32_t EfiACPIReclaimMemory = 9;

struct __attribute__((packed)) efi_guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
RECORD_SIZE_IS(efi_guid, 16);
