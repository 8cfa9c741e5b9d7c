// The confidential guests that whole roads run on, as rows of a table: each
// turns the reset simulated machine into one kind of guest, says how memory
// the firmware left unaccepted looks on it, and whether a page has been made
// usable since. A road test runs once per row and checks the same outcome.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

struct confidential_guest {
  const char* name;
  // Makes the machine this guest (after reset_simulated_machine).
  void (*become)();
  // Gives [start, end) the state of memory nobody has accepted yet.
  void (*leave_unaccepted)(uint64_t start, uint64_t end);
  // True when the 4 KiB page at address has been accepted (or validated).
  bool (*accepted)(uint64_t address);
  // Every acceptance the platform saw, as merged [start, end) runs.
  std::vector<std::pair<uint64_t, uint64_t>> (*accepted_runs)();
  // Makes the platform refuse to accept (or validate) the page at address,
  // and the text the guest then stops with.
  void (*refuse_acceptance)(uint64_t address);
  const char* refusal_stop;
};

// The guests the simulated platform models end to end. SEV-SNP and SEV-ES
// rows join once their start-up and #VC handling run on the host.
const std::vector<confidential_guest>& confidential_guests();

inline std::string row_name(const confidential_guest& guest) { return guest.name; }
inline void PrintTo(const confidential_guest& guest, std::ostream* out) { *out << guest.name; }
