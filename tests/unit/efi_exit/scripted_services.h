// Scripted answers for single firmware services of the 64-bit simulated
// firmware, whose tables hold host functions: a slot is pointed at
// scripted<s, Args...>, which answers from s.answers (recording the call as
// the firmware would) and passes every forward answer, and every call once
// the script is used up, on to the simulation's own function.
#pragma once

#include <deque>
#include <type_traits>
#include <vector>

#include "efistub/firmware_call_forms.h"
#include "simulated_firmware.h"

constexpr efi_status forward = ~0ull;

struct service_script {
  const char* service;
  uint64_t real = 0;
  std::deque<efi_status> answers;
  std::vector<uint64_t> last_arguments;  // of the last scripted answer
};

template <typename T>
uint64_t argument_word(T value) {
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<uintptr_t>(value);
  else
    return static_cast<uint64_t>(value);
}

template <service_script& s, typename... Args>
efi_status EFIAPI scripted(Args... args) {
  if (!s.answers.empty()) {
    efi_status answer = s.answers.front();
    s.answers.pop_front();
    if (answer != forward) {
      s.last_arguments = {argument_word(args)...};
      simulated_firmware::current().enter(s.service, s.last_arguments);
      return answer;
    }
  }
  return call_native(s.real, args...);
}

// Points slot at the scripted function, keeping the simulation's own.
template <service_script& s, typename... Args>
void script_slot(const uint64_t& slot, std::deque<efi_status> answers) {
  auto& writable = const_cast<uint64_t&>(slot);
  s.real = writable;
  s.answers = std::move(answers);
  writable = reinterpret_cast<uint64_t>(&scripted<s, Args...>);
}
