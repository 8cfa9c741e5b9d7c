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
constexpr efi_status EFI_TIMEOUT = efi_error_bit | 18;
constexpr efi_status EFI_ABORTED = efi_error_bit | 21;
constexpr efi_status EFI_SECURITY_VIOLATION = efi_error_bit | 26;

inline bool efi_failed(efi_status status) { return (status & efi_error_bit) != 0; }

// The calling convention of every firmware function on 64-bit firmware.
#define EFIAPI __attribute__((ms_abi))

// Handles and protocol interfaces are addresses in the firmware's memory;
// on 32-bit firmware they are zero-extended 32-bit addresses.
using efi_handle = void*;

// EFI_MEMORY_TYPE values.
constexpr uint32_t EfiReservedMemoryType = 0;
constexpr uint32_t EfiLoaderCode = 1;
constexpr uint32_t EfiLoaderData = 2;
constexpr uint32_t EfiBootServicesCode = 3;
constexpr uint32_t EfiBootServicesData = 4;
constexpr uint32_t EfiRuntimeServicesCode = 5;
constexpr uint32_t EfiRuntimeServicesData = 6;
constexpr uint32_t EfiConventionalMemory = 7;
constexpr uint32_t EfiUnusableMemory = 8;
constexpr uint32_t EfiACPIReclaimMemory = 9;
constexpr uint32_t EfiACPIMemoryNVS = 10;
constexpr uint32_t EfiMemoryMappedIO = 11;
constexpr uint32_t EfiMemoryMappedIOPortSpace = 12;
constexpr uint32_t EfiPalCode = 13;
constexpr uint32_t EfiPersistentMemory = 14;
constexpr uint32_t EfiUnacceptedMemoryType = 15;

// EFI_ALLOCATE_TYPE values.
constexpr uint32_t AllocateAnyPages = 0;
constexpr uint32_t AllocateMaxAddress = 1;
constexpr uint32_t AllocateAddress = 2;

// EFI_LOCATE_SEARCH_TYPE values.
constexpr uint32_t AllHandles = 0;
constexpr uint32_t ByRegisterNotify = 1;
constexpr uint32_t ByProtocol = 2;

constexpr uint64_t efi_page_size = 0x1000;

struct __attribute__((packed)) efi_guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
RECORD_SIZE_IS(efi_guid, 16);

// The GUID as written in text: data1-data2-data3-d4[0..1]-d4[2..7], the last
// two groups given as one 64-bit number.
constexpr efi_guid make_efi_guid(uint32_t data1, uint16_t data2, uint16_t data3, uint64_t data4) {
  efi_guid g{data1, data2, data3, {}};
  for (int i = 0; i < 8; i++) g.data4[i] = static_cast<uint8_t>(data4 >> (8 * (7 - i)));
  return g;
}
