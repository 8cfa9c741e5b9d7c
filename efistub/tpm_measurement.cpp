// Only the road of a firmware without a measurement protocol is built so
// far: nothing is measured or published, and no variable is set. Where a
// TCG2 or confidential-computing measurement protocol exists, measuring is
// still to come; until then it answers as if neither existed.
#include "efistub/tpm_measurement.h"

#include "efistub/firmware_calls.h"
#include "efistub/firmware_services.h"

extern "C" efi_status measure_boot_event(uint64_t, uint64_t, uint32_t) {
  void* protocol = nullptr;
  if (efi_locate_protocol(&tcg2_protocol_guid, nullptr, &protocol) != EFI_SUCCESS)
    efi_locate_protocol(&cc_measurement_protocol_guid, nullptr, &protocol);
  return EFI_UNSUPPORTED;
}

extern "C" void publish_event_log_table() {}

extern "C" void enable_memory_overwrite_request() {}
