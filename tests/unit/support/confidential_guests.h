// The confidential guests that whole roads run on, as rows of a table: each
// turns the reset simulated machine into one kind of guest, says how memory
// the firmware left unaccepted looks on it, and whether a page has been made
// usable since. A road test runs once per row and checks the same outcome.
#pragma once

#include <cstdint>

#include "image/boot_parameter_block.h"
#include <ostream>
#include <string>
#include <vector>

struct confidential_guest {
  const char* name;
  // Whether the platform accepts memory at all (TDX, SEV-SNP); on the others
  // a range to accept stops the boot.
  bool accepts_memory;
  // Makes the machine this guest (after reset_simulated_machine).
  void (*become)();
  // Gives [start, end) the state of memory nobody has accepted yet.
  void (*leave_unaccepted)(uint64_t start, uint64_t end);
  // True when the 4 KiB page at address has been accepted (or validated).
  bool (*accepted)(uint64_t address);
  // Every acceptance the platform saw, as merged [start, end) runs.
  std::vector<std::pair<uint64_t, uint64_t>> (*accepted_runs)();
  // Makes the platform refuse to accept the page at address (and, where it
  // accepts in larger pages, any page holding it), and how the guest then
  // stops: with this text, or (null) by the termination request
  // (refusal_set, refusal_code).
  void (*refuse_acceptance)(uint64_t address);
  const char* refusal_stop;
  uint32_t refusal_set, refusal_code;
  // memory_encryption_mask once the guest has started.
  uint64_t encryption_mask;
  // Once the boot-protocol road's identity tables exist: what its page-fault
  // handler would map on the first touch (the GHCB page), which the host
  // cannot fault on. Null: nothing.
  void (*after_page_tables)();
  // On the EFI roads: the firmware's own exception handling, which answers
  // the #VC its guest raises (null: the guest raises none).
  void (*firmware_exception_handling)();
  // What a loader of the boot-protocol road puts into the block for this
  // guest (the CC blob); null: nothing.
  void (*prepare_block)(boot_parameter_block& block);
  // guest_vmpl once the guest has started (0: it validates pages itself).
  uint8_t vmpl;
};

// The guests the simulated platform models end to end.
const std::vector<confidential_guest>& confidential_guests();
// Those of them that accept memory.
std::vector<confidential_guest> accepting_guests();

inline std::string row_name(const confidential_guest& guest) { return guest.name; }
inline void PrintTo(const confidential_guest& guest, std::ostream* out) { *out << guest.name; }
