/*
 * Answers the measurement calls of a stub under test from fields a test has set. The constructor
 * places a record in the firmware area, fills its slots with entry points that fit the firmware's
 * width, and appends it to located_protocols, where LocateProtocol finds it. A call then arrives
 * at an n_ function as ms_abi arguments or at an m_ function as 32-bit stack words. Both log it
 * through enter and pass it to the same model method of the current instance, which records its
 * input before it answers.
 */
#include "simulated_measurement.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "efistub/firmware_call_forms.h"
#include "efistub/measurement_protocols.h"

namespace {

// The entry points are plain functions with no context argument, so they reach the model through
// this pointer. The constructor sets it and the destructor clears it.
simulated_measurement* current_measurement = nullptr;
simulated_measurement& measurement() { return simulated_measurement::current(); }

uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }
template <typename T = void>
T* at(uint64_t address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}
uint64_t join(uint32_t low, uint32_t high) { return low | static_cast<uint64_t>(high) << 32; }
simulated_firmware& fw() { return simulated_firmware::current(); }

efi_status EFIAPI n_get_event_log(void* self, uint32_t format, uint64_t* location, uint64_t* last, uint8_t* truncated) {
  fw().enter("GetEventLog", {address_of(self), format, address_of(location), address_of(last), address_of(truncated)});
  return measurement().get_event_log(format, location, last, truncated);
}
efi_status EFIAPI n_hash_log_extend_event(void* self, uint64_t flags, uint64_t data, uint64_t length, void* event) {
  fw().enter("HashLogExtendEvent", {address_of(self), flags, data, length, address_of(event)});
  return measurement().hash_log_extend_event(flags, data, length, address_of(event));
}
efi_status EFIAPI n_map_pcr_to_mr_index(void* self, uint32_t pcr, uint32_t* mr) {
  fw().enter("MapPcrToMrIndex", {address_of(self), pcr, address_of(mr)});
  return measurement().map_pcr_to_mr_index(pcr, mr);
}

uint32_t m_get_event_log(const uint32_t* w) {
  fw().enter("GetEventLog", {w[0], w[1], w[2], w[3], w[4]});
  // The location and last-entry cells are 64 bits wide on 32-bit firmware too, so the model writes
  // them directly. Only the pointers to them are single words.
  return narrow_status_32(measurement().get_event_log(w[1], at<uint64_t>(w[2]), at<uint64_t>(w[3]), at<uint8_t>(w[4])));
}
uint32_t m_hash_log_extend_event(const uint32_t* w) {
  // A 64-bit argument takes two words, low half first: self is w[0], flags w[1] and w[2], data
  // w[3] and w[4], length w[5] and w[6], and event w[7], which uses up all eight.
  fw().enter("HashLogExtendEvent", {w[0], join(w[1], w[2]), join(w[3], w[4]), join(w[5], w[6]), w[7]});
  return narrow_status_32(measurement().hash_log_extend_event(join(w[1], w[2]), join(w[3], w[4]), join(w[5], w[6]), w[7]));
}
uint32_t m_map_pcr_to_mr_index(const uint32_t* w) {
  fw().enter("MapPcrToMrIndex", {w[0], w[1], w[2]});
  return narrow_status_32(measurement().map_pcr_to_mr_index(w[1], at<uint32_t>(w[2])));
}

template <typename W>
void* build_record(simulated_firmware& fw, simulated_measurement::kind k) {
  auto slot = [&](void* native, uint32_t (*mixed)(const uint32_t*)) -> W {
    if constexpr (sizeof(W) == 8)
      return address_of(native);
    else
      return fw.add_mixed_service(mixed);
  };
  // Both records begin GetCapability, GetEventLog, HashLogExtendEvent; the
  // confidential-computing one has MapPcrToMrIndex next.
  auto* record = static_cast<efi_cc_measurement_protocol<W>*>(fw.firmware_allocate(sizeof(efi_tcg2_protocol<W>), 8));
  // Slots not set here keep the zero that firmware_allocate left in them.
  record->get_event_log = slot(reinterpret_cast<void*>(&n_get_event_log), m_get_event_log);
  record->hash_log_extend_event = slot(reinterpret_cast<void*>(&n_hash_log_extend_event), m_hash_log_extend_event);
  if (k == simulated_measurement::kind::cc)
    record->map_pcr_to_mr_index = slot(reinterpret_cast<void*>(&n_map_pcr_to_mr_index), m_map_pcr_to_mr_index);
  return record;
}

}  // namespace

simulated_measurement& simulated_measurement::current() {
  if (!current_measurement) throw std::logic_error("no simulated measurement protocol");
  return *current_measurement;
}

// The check comes before the assignment, so a refused second instance leaves the first one
// current; its destructor does not run after the throw.
simulated_measurement::simulated_measurement(simulated_firmware& fw, kind protocol_kind) : fw_(fw) {
  if (current_measurement) throw std::logic_error("one simulated measurement protocol at a time");
  current_measurement = this;
  void* record = fw.is_64() ? build_record<uint64_t>(fw, protocol_kind) : build_record<uint32_t>(fw, protocol_kind);
  fw.located_protocols.push_back(
      {protocol_kind == kind::tcg2 ? tcg2_protocol_guid : cc_measurement_protocol_guid, record});
}

simulated_measurement::~simulated_measurement() { current_measurement = nullptr; }

efi_status simulated_measurement::get_event_log(uint32_t format, uint64_t* location, uint64_t* last_entry,
                                                uint8_t* truncated) {
  formats_asked.push_back(format);
  // The check also keeps the index inside logs, whose element 0 is unused. A refused format is
  // still in formats_asked.
  if (format != 1 && format != 2) return EFI_INVALID_PARAMETER;
  const log_answer& answer = logs[format];
  if (answer.status != EFI_SUCCESS) return answer.status;
  *location = answer.location;
  *last_entry = answer.last_entry;
  *truncated = 0;
  return EFI_SUCCESS;
}

efi_status simulated_measurement::hash_log_extend_event(uint64_t flags, uint64_t data, uint64_t length,
                                                        uint64_t event) {
  uint32_t event_size;
  // The event record starts with its own 32-bit size, which counts from the start of the record. A
  // size of 24 therefore copies 24 bytes, size field included.
  std::memcpy(&event_size, at(event), sizeof event_size);
  const uint8_t* event_bytes = at<uint8_t>(event);
  const uint8_t* data_bytes = at<uint8_t>(data);
  // Data and event are copied now, because the caller may free or reuse both after the call. The
  // last field is true only if the event's address is the start of a live pool allocation.
  extensions.push_back({flags, data, std::vector<uint8_t>(data_bytes, data_bytes + length),
                        std::vector<uint8_t>(event_bytes, event_bytes + event_size), fw_.pool.count(event) == 1});
  return extend_answer;
}

efi_status simulated_measurement::map_pcr_to_mr_index(uint32_t pcr, uint32_t* mr) {
  mapped_pcrs.push_back(pcr);
  if (map_answer != EFI_SUCCESS) return map_answer;
  *mr = mr_index;
  return EFI_SUCCESS;
}
