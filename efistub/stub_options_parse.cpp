/*
 * Turns the command line into the stub's option variables. A private copy is split into name and
 * value pairs, and apply_parameter handles them in order until the text or the options end, so a
 * later setting can override an earlier one.
 */
#include "efistub/stub_options_parse.h"

#include "efistub/firmware_services.h"
#include "efistub/video_setting.h"
#include "lib/cmdline_tokenizer.h"
#include "lib/string_routines.h"
#include "lib/stub_options.h"

namespace {

constexpr uint64_t parsed_bytes = 0x7ff;
// Messages print when their level is below the threshold: 4 keeps errors and drops warnings, while
// 10 lets every level digit through.
constexpr int32_t quiet_message_threshold = 4;
constexpr int32_t debug_message_threshold = 10;

bool is(const char* name, const char* option) { return BOOTLIB_NAME(strcmp)(name, option) == 0; }

void efi_items(const char* list) {
  // no_chunk and no_soft_reserve are set afresh by each efi= option, while no_vamap stays set once
  // given.
  no_chunk = list_contains(list, "nochunk");
  no_vamap = no_vamap || list_contains(list, "novamap");
  no_soft_reserve = list_contains(list, "nosoftreserve");
  if (list_contains(list, "disable_early_pci_dma")) disable_early_pci_dma = true;
  // Tested second, so it wins when one list holds both words.
  if (list_contains(list, "no_disable_early_pci_dma")) disable_early_pci_dma = false;
  if (list_contains(list, "debug")) stub_message_threshold = debug_message_threshold;
}

void mem_encrypt_items(const char* list) {
  if (list_contains(list, "on"))
    mem_encrypt_choice = 1;
  else if (list_contains(list, "off"))
    mem_encrypt_choice = -1;
}

// false once "--" ends the options.
bool apply_parameter(const char* name, const char* value) {
  // A bare "--" stops the parsing; "--" with a value is ignored like an unknown option.
  if (is(name, "--")) return value != nullptr;
  if (is(name, "nokaslr")) {
    no_kaslr = true;
  } else if (is(name, "quiet")) {
    stub_message_threshold = quiet_message_threshold;
  } else if (is(name, "noinitrd")) {
    no_initrd = true;
  } else if (is(name, "no5lvl")) {
    no_5lvl = true;
  } else if (value == nullptr) {
    // The remaining options need a value.
  } else if (is(name, "mem_encrypt")) {
    mem_encrypt_items(value);
  } else if (is(name, "efi")) {
    efi_items(value);
  } else if (is(name, "video") && begins_with(value, "efifb:")) {
    decode_video_setting(value + 6);
  }
  return true;
}

}  // namespace

extern "C" efi_status stub_options_from_command_line(const char* command_line) {
  if (command_line == nullptr) return EFI_SUCCESS;
  // At most 2047 bytes are taken, so with the terminator the copy needs no more than 2048.
  uint64_t length = BOOTLIB_NAME(strnlen)(command_line, parsed_bytes);
  void* pool = nullptr;
  efi_status status = stub_allocate_pool(EfiLoaderData, length + 1, &pool);
  if (status != EFI_SUCCESS) return status;
  auto* copy = static_cast<char*>(pool);
  BOOTLIB_NAME(memcpy)(copy, command_line, length);
  copy[length] = 0;

  char* parameter = first_non_blank(copy);
  while (*parameter != 0) {
    char* name = nullptr;
    char* value = nullptr;
    parameter = take_name_value_pair(parameter, &name, &value);
    // Leaves the loop rather than the function, so the copy is still freed.
    if (!apply_parameter(name, value)) break;
  }
  stub_free_pool(copy);
  return EFI_SUCCESS;
}
