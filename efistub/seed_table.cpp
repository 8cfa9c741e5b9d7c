// Seed material for the kernel proper, gathered while boot services last:
// fresh bytes from the firmware's RNG protocol, the persistent "RandomSeed"
// variable (consumed, so it is handed out once), and an earlier stage's
// seed table.
#include "efistub/boot_services_helpers.h"
#include "efistub/firmware_calls.h"
#include "efistub/random_seed.h"
#include "efistub/stub_console.h"
#include "lib/string_routines.h"

namespace {

const uint16_t random_seed_name[] = {'R', 'a', 'n', 'd', 'o', 'm', 'S', 'e', 'e', 'd', 0};

// The earlier table is modified only after a new one has been installed, so on the failure paths
// that call this it is still intact.
void report_no_seed(const seed_table_record* earlier, const char* why) {
  console_print_levelled(why);
  if (earlier) console_print_levelled(STUB_LEVEL_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

}  // namespace

extern "C" efi_status rng_protocol_fill(uint64_t bytes, void* buffer) {
  void* rng = nullptr;
  efi_status status = efi_locate_protocol(&rng_protocol_guid, nullptr, &rng);
  if (status) return status;
  // A null algorithm lets the firmware use its default generator.
  return efi_rng_get_rng(rng, nullptr, bytes, buffer);
}

// Sizes all parts first, allocates one record for them, then fills it in the order fresh,
// variable, carried. The earlier table is given up only once the new one is installed.
extern "C" efi_status publish_seed_table() {
  void* rng = nullptr;
  efi_status rng_lookup = efi_locate_protocol(&rng_protocol_guid, nullptr, &rng);
  uint64_t fresh = rng_lookup == EFI_SUCCESS ? fresh_seed_bytes : 0;
  uint64_t variable = 0;
  // Asks only for the size: with no buffer, an existing variable fails the call but sets its
  // length, and an absent one leaves 0. The status is therefore not needed.
  efi_get_variable(random_seed_name, &seed_table_guid, nullptr, &variable, nullptr);
  if (!fresh && !variable) return rng_lookup;

  auto* earlier = static_cast<seed_table_record*>(stub_vendor_table_by_guid(seed_table_guid));
  uint32_t carried = carried_seed_bytes(earlier);
  uint64_t request = seed_record_request_bytes(fresh, variable, carried);
  void* buffer = nullptr;
  // Pool of this type outlasts boot services, so the kernel proper can still read the record. An
  // oversized request is all ones and fails here.
  efi_status status = efi_allocate_pool(EfiACPIReclaimMemory, request, &buffer);
  if (status) {
    report_no_seed(earlier, STUB_LEVEL_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    return status;
  }
  auto* record = static_cast<seed_table_record*>(buffer);

  // Counts the bytes gathered so far; a source that fails does not advance it, so the next one
  // takes its place.
  uint64_t offset = 0;
  if (fresh) {
    status = efi_rng_get_rng(rng, &EFI_RNG_ALGORITHM_RAW, fresh, record->seed_data);
    // Raw output is optional for firmware, so only EFI_UNSUPPORTED leads to a second try with the
    // default algorithm.
    if (status == EFI_UNSUPPORTED) status = efi_rng_get_rng(rng, nullptr, fresh, record->seed_data);
    if (status == EFI_SUCCESS) offset = fresh;
  }
  if (variable) {
    uint8_t* into = record->seed_data + offset;
    uint64_t read = variable;
    status = efi_get_variable(random_seed_name, &seed_table_guid, nullptr, &read, into);
    // Setting a size of 0 deletes the variable. This comes before its bytes are counted.
    if (status == EFI_SUCCESS) status = efi_set_variable(random_seed_name, &seed_table_guid, 0, 0, nullptr);
    // Bytes that could not be deleted at the source would be handed out again.
    if (status == EFI_SUCCESS)
      offset += read;
    else
      BOOTLIB_NAME(memset)(into, 0, variable);
  }

  // Carried bytes alone do not justify a new table. With 32 fresh, 512 variable and 512 carried
  // bytes, offset is 544 and seed_length becomes 1056.
  if (offset) {
    if (carried) BOOTLIB_NAME(memcpy)(record->seed_data + offset, earlier->seed_data, carried);
    record->seed_length = static_cast<uint32_t>(offset + carried);
    status = efi_install_configuration_table(&seed_table_guid, record);
    if (status == EFI_SUCCESS) {
      if (carried) {
        // The new record now holds these bytes and has replaced the table under the same GUID, so
        // the old copy is wiped before its pool is released.
        BOOTLIB_NAME(memset)(earlier->seed_data, 0, carried);
        efi_free_pool(earlier);
      }
      return EFI_SUCCESS;
    }
  }
  // Wipes the whole request, so no seed bytes remain in the freed pool.
  BOOTLIB_NAME(memset)(record, 0, request);
  efi_free_pool(record);
  report_no_seed(earlier, STUB_LEVEL_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  return status;
}
