/*
 * Calls the measurement firmware through whichever protocol table layout the running firmware has,
 * 64-bit members for native calls and 32-bit members for mixed ones. Each wrapper reads one member
 * from the table it is given and returns the result of the call unchanged; nothing is kept between
 * calls.
 */
#include "efistub/measurement_protocols.h"

#include "efistub/firmware_call_forms.h"

namespace {

using w64 = uint64_t;
using w32 = uint32_t;

using word::high;
using word::low;
using word::pointer;

}  // namespace

efi_status efi_measurement_get_event_log(void* protocol, uint32_t format, uint64_t* location, uint64_t* last_entry,
                                         uint8_t* truncated) {
  // Both addresses are EFI_PHYSICAL_ADDRESS, 64 bits on either firmware.
  if (firmware_is_native())
    return call_native(protocol_view<efi_tcg2_protocol, w64>(protocol).get_event_log, protocol, format, location,
                       last_entry, truncated);
  return call_mixed(protocol_view<efi_tcg2_protocol, w32>(protocol).get_event_log, pointer(protocol), format,
                    pointer(location), pointer(last_entry), pointer(truncated));
}

efi_status efi_measurement_hash_log_extend_event(void* protocol, uint64_t flags, uint64_t data, uint64_t length,
                                                 void* event) {
  if (firmware_is_native())
    return call_native(protocol_view<efi_tcg2_protocol, w64>(protocol).hash_log_extend_event, protocol, flags, data,
                       length, event);
  // The three 64-bit values take two 32-bit slots each, low half first: a length of 0x100000020
  // goes as 0x20, then 1.
  return call_mixed(protocol_view<efi_tcg2_protocol, w32>(protocol).hash_log_extend_event, pointer(protocol),
                    low(flags), high(flags), low(data), high(data), low(length), high(length), pointer(event));
}

// Only a confidential-computing protocol fits here: the TCG2 table has submit_command in this
// slot, at 0x18 or 0xc.
efi_status efi_cc_map_pcr_to_mr_index(void* protocol, uint32_t pcr, uint32_t* mr_index) {
  if (firmware_is_native())
    return call_native(protocol_view<efi_cc_measurement_protocol, w64>(protocol).map_pcr_to_mr_index, protocol, pcr,
                       mr_index);
  return call_mixed(protocol_view<efi_cc_measurement_protocol, w32>(protocol).map_pcr_to_mr_index,
                    pointer(protocol), pcr, pointer(mr_index));
}
