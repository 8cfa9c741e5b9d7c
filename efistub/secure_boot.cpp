// Only a firmware without a "SecureBoot" variable gets its verdict so far
// (disabled). Where the variable exists, its reading together with
// "SetupMode" and "MokSBStateRT" is still to come, and the verdict stays
// unknown rather than claiming either state.
#include "efistub/secure_boot.h"

#include "efistub/firmware_calls.h"
#include "image/boot_parameter_block.h"

namespace {
constexpr efi_guid global_variable_guid = make_efi_guid(0x8be4df61, 0x93ca, 0x11d2, 0xaa0d00e098032b8cull);
const uint16_t secure_boot_name[] = {'S', 'e', 'c', 'u', 'r', 'e', 'B', 'o', 'o', 't', 0};
}  // namespace

extern "C" uint8_t secure_boot_verdict() {
  uint8_t value = 0;
  uint64_t size = sizeof value;
  efi_status status = efi_get_variable(secure_boot_name, &global_variable_guid, nullptr, &size, &value);
  if (status == EFI_NOT_FOUND) return secure_boot_disabled;
  return secure_boot_unknown;
}
