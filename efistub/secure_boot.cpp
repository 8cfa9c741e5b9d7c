// The Secure Boot verdict from "SecureBoot" and "SetupMode", with shim's
// volatile "MokSBStateRT" able to say that validation is off.
#include "efistub/secure_boot.h"

#include "efistub/firmware_calls.h"
#include "efistub/stub_console.h"
#include "image/boot_parameter_block.h"

namespace {
constexpr efi_guid global_variable_guid = make_efi_guid(0x8be4df61, 0x93ca, 0x11d2, 0xaa0d00e098032b8cull);
constexpr efi_guid mok_variable_vendor_guid = make_efi_guid(0x605dab50, 0xe046, 0x4300, 0xabb63dd810dd8b23ull);
const uint16_t secure_boot_name[] = {'S', 'e', 'c', 'u', 'r', 'e', 'B', 'o', 'o', 't', 0};
const uint16_t setup_mode_name[] = {'S', 'e', 't', 'u', 'p', 'M', 'o', 'd', 'e', 0};
const uint16_t mok_state_name[] = {'M', 'o', 'k', 'S', 'B', 'S', 't', 'a', 't', 'e', 'R', 'T', 0};
constexpr uint32_t variable_non_volatile = 1;

efi_status read_byte_variable(const uint16_t* name, const efi_guid& vendor, uint32_t* attributes, uint8_t* value) {
  // One byte of room: a longer variable makes the call fail instead of writing past value.
  // attributes may be null when the caller has no use for them.
  uint64_t size = 1;
  return efi_get_variable(name, &vendor, attributes, &size, value);
}
}  // namespace

extern "C" uint8_t secure_boot_verdict() {
  uint8_t secure_boot = 0;
  efi_status status = read_byte_variable(secure_boot_name, global_variable_guid, nullptr, &secure_boot);
  // Firmware without the variable does not implement Secure Boot, which is a definite answer;
  // other errors leave the state unknown.
  if (status == EFI_NOT_FOUND) return secure_boot_disabled;
  if (status != EFI_SUCCESS) {
    console_print_levelled(STUB_LEVEL_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return secure_boot_unknown;
  }
  uint8_t setup_mode = 0;
  // The status is ignored on purpose of the default: an unreadable SetupMode leaves 0, which
  // counts as not being in setup mode.
  read_byte_variable(setup_mode_name, global_variable_guid, nullptr, &setup_mode);
  if (secure_boot == 0 || setup_mode == 1) return secure_boot_disabled;

  uint8_t mok_state = 0;
  uint32_t attributes = 0;
  // The override counts only when the variable is volatile and exactly 1. A missing, persistent or
  // differently valued one leaves the verdict at enabled.
  if (read_byte_variable(mok_state_name, mok_variable_vendor_guid, &attributes, &mok_state) == EFI_SUCCESS &&
      (attributes & variable_non_volatile) == 0 && mok_state == 1)
    return secure_boot_disabled;

  console_print_levelled(STUB_LEVEL_INFO "UEFI Secure Boot is enabled.\n");
  return secure_boot_enabled;
}
