// A measurement protocol for the simulated firmware: TCG2, or the
// confidential-computing one with its PCR-to-register mapping, in the
// firmware's layout. It records every extension (the data and the event
// record as handed over) and answers GetEventLog per format from a script.
// One instance at a time, made after its simulated_firmware.
#pragma once

#include <cstdint>
#include <vector>

#include "simulated_firmware.h"

class simulated_measurement {
 public:
  enum class kind { tcg2, cc };
  simulated_measurement(simulated_firmware& fw, kind protocol_kind);
  ~simulated_measurement();
  simulated_measurement(const simulated_measurement&) = delete;
  simulated_measurement& operator=(const simulated_measurement&) = delete;
  static simulated_measurement& current();

  struct extension {
    uint64_t flags;
    uint64_t data_address;
    std::vector<uint8_t> data;
    std::vector<uint8_t> event;  // the record's own size bytes
    bool event_in_pool;
  };
  std::vector<extension> extensions;
  efi_status extend_answer = EFI_SUCCESS;

  // MapPcrToMrIndex (confidential computing only).
  std::vector<uint32_t> mapped_pcrs;
  efi_status map_answer = EFI_SUCCESS;
  uint32_t mr_index = 3;

  // GetEventLog answers by format (1 or 2); unset formats fail.
  struct log_answer {
    efi_status status = EFI_INVALID_PARAMETER;
    uint64_t location = 0;
    uint64_t last_entry = 0;
  };
  log_answer logs[3];
  std::vector<uint32_t> formats_asked;

  efi_status get_event_log(uint32_t format, uint64_t* location, uint64_t* last_entry, uint8_t* truncated);
  efi_status hash_log_extend_event(uint64_t flags, uint64_t data, uint64_t length, uint64_t event);
  efi_status map_pcr_to_mr_index(uint32_t pcr, uint32_t* mr);

 private:
  simulated_firmware& fw_;
};
