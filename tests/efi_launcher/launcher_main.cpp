// The IA32 EFI launcher: started by 32-bit firmware from its volume, it
// loads bootimage from the same volume and enters it through the .compat
// entry (as a PE loader would, with the image laid out by its sections) or
// through the 32-bit handover entry (as a boot-protocol loader would, with
// a block it fills). Lines on ConOut, which OVMF copies to COM1:
//   launcher: load options <its own options, as received>
//   launcher: entering <entry> at 0x...
//   launcher: <entry> returned 0x...      (only when the entry returns)
//   launcher: error: ...
// Options, after the program's own name: entry=compat|handover,
// image=<path on the volume> (default \bootimage), fragment=<N> (N single
// pages of ACPI reclaimable memory spread over free memory first, so that
// the firmware's memory map grows by 2N descriptors), then "--" and the
// image's command line.
#include <stddef.h>
#include <stdint.h>

#include "efistub/efi_base.h"
#include "efistub/firmware_tables.h"
#include "file_protocols.h"
#include "image/boot_parameter_block.h"
#include "pe_image.h"

extern "C" void* memset(void* target, int value, size_t bytes) {
  auto* p = static_cast<uint8_t*>(target);
  while (bytes-- != 0) *p++ = static_cast<uint8_t>(value);
  return target;
}

extern "C" void* memcpy(void* target, const void* source, size_t bytes) {
  auto* p = static_cast<uint8_t*>(target);
  const auto* q = static_cast<const uint8_t*>(source);
  while (bytes-- != 0) *p++ = *q++;
  return target;
}

namespace {

// The launcher runs on the firmware's word: table slots are 32-bit
// addresses, statuses 32-bit (the error bit in bit 31).
using word = uint32_t;
using status = uint32_t;
using system_table = efi_system_table<word>;
using boot_services = efi_boot_services<word>;
using loaded_image = efi_loaded_image<word>;
using file_protocol = efi_file_protocol<word>;

constexpr status status_32(efi_status value) { return static_cast<status>(value) | static_cast<status>(value >> 32); }
constexpr status success = 0;
constexpr status load_error = status_32(EFI_LOAD_ERROR);
constexpr status invalid_parameter = status_32(EFI_INVALID_PARAMETER);
constexpr status unsupported = status_32(EFI_UNSUPPORTED);
constexpr status buffer_too_small = status_32(EFI_BUFFER_TOO_SMALL);
constexpr status out_of_resources = status_32(EFI_OUT_OF_RESOURCES);
constexpr uint32_t allocate_any_pages = 0;
constexpr uint32_t allocate_address = 2;

template <typename T>
T* at(word address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// The functions the launcher calls, in the firmware's convention (the
// default one of the *-windows target it is built for).
using output_string_function = status (*)(void* self, const char16_t* text);
using allocate_pages_function = status (*)(uint32_t kind, uint32_t memory_type, uintptr_t pages, uint64_t* address);
using get_memory_map_function = status (*)(uintptr_t* map_bytes, void* map, uintptr_t* map_key,
                                           uintptr_t* descriptor_size, uint32_t* descriptor_version);
using allocate_pool_function = status (*)(uint32_t memory_type, uintptr_t bytes, void** buffer);
using free_pool_function = status (*)(void* buffer);
using handle_protocol_function = status (*)(efi_handle owner, const efi_guid* protocol, void** interface);
using open_volume_function = status (*)(void* self, file_protocol** root);
using file_open_function = status (*)(file_protocol* self, file_protocol** opened, const char16_t* name,
                                      uint64_t mode, uint64_t attributes);
using file_close_function = status (*)(file_protocol* self);
using file_read_function = status (*)(file_protocol* self, uintptr_t* bytes, void* buffer);
using get_position_function = status (*)(file_protocol* self, uint64_t* position);
using set_position_function = status (*)(file_protocol* self, uint64_t position);

template <typename F>
F function(word address) {
  return reinterpret_cast<F>(static_cast<uintptr_t>(address));
}

constexpr uint32_t page_bytes = 0x1000;
// What lies past the file data on the handover road until the image clears
// it: anything but zero, so that an image relying on zeroes it did not
// write shows it.
constexpr uint8_t past_file_pattern = 0xa5;
constexpr uint8_t loader_id_undefined = 0xff;
constexpr unsigned option_capacity = 2048;
constexpr unsigned fragment_limit = 400;

system_table* firmware;

boot_services* boot() { return at<boot_services>(firmware->boot_services); }

status handle_protocol(efi_handle owner, const efi_guid& protocol, void** interface) {
  return function<handle_protocol_function>(boot()->handle_protocol)(owner, &protocol, interface);
}

void print(const char* text) {
  char16_t line[130];
  while (*text != 0) {
    unsigned n = 0;
    while (*text != 0 && n < 126) {
      if (*text == '\n') line[n++] = u'\r';
      line[n++] = static_cast<unsigned char>(*text++);
    }
    line[n] = 0;
    auto* out = at<efi_simple_text_output<word>>(firmware->con_out);
    function<output_string_function>(out->output_string)(out, line);
  }
}

void print_hex(uint64_t value) {
  char digits[19] = "0x";
  unsigned n = 0;
  char reversed[16];
  do {
    reversed[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0);
  for (unsigned i = 0; i < n; ++i) digits[2 + i] = reversed[n - 1 - i];
  digits[2 + n] = 0;
  print(digits);
}

status fail(const char* what, status code) {
  print("launcher: error: ");
  print(what);
  print(" (status ");
  print_hex(code);
  print(")\n");
  return code;
}

bool same_word(const char* text, unsigned length, const char* name) {
  unsigned i = 0;
  for (; i < length && name[i] != 0; ++i)
    if (text[i] != name[i]) return false;
  return i == length && name[i] == 0;
}

enum class entry_road { compat, handover };

struct launcher_options {
  entry_road entry = entry_road::compat;
  char16_t image_path[128] = u"\\bootimage";
  uint32_t fragment_pages = 0;
  const char* command_line = "";  // inside the options text
};

// The load options as the Shell passes them: the program's own name, the
// launcher's words, "--", the image's command line. ASCII only.
const char* parse_options(char* text, launcher_options* options) {
  char* p = text;
  auto skip_blanks = [&] {
    while (*p == ' ') ++p;
  };
  auto word_end = [&] {
    char* q = p;
    while (*q != 0 && *q != ' ') ++q;
    return q;
  };
  skip_blanks();
  p = word_end();  // the program's name
  for (;;) {
    skip_blanks();
    if (*p == 0) return nullptr;
    char* end = word_end();
    unsigned length = static_cast<unsigned>(end - p);
    if (same_word(p, length, "--")) {
      p = end;
      skip_blanks();
      options->command_line = p;
      return nullptr;
    }
    if (same_word(p, length, "entry=compat")) {
      options->entry = entry_road::compat;
    } else if (same_word(p, length, "entry=handover")) {
      options->entry = entry_road::handover;
    } else if (length > 6 && same_word(p, 6, "image=")) {
      if (length - 6 >= 127) return "image path too long";
      for (unsigned i = 6; i < length; ++i) options->image_path[i - 6] = static_cast<unsigned char>(p[i]);
      options->image_path[length - 6] = 0;
    } else if (length > 9 && same_word(p, 9, "fragment=")) {
      uint32_t n = 0;
      for (unsigned i = 9; i < length; ++i) {
        if (p[i] < '0' || p[i] > '9' || n > fragment_limit) return "fragment= wants a number up to 400";
        n = n * 10 + static_cast<uint32_t>(p[i] - '0');
      }
      if (n > fragment_limit) return "fragment= wants a number up to 400";
      options->fragment_pages = n;
    } else {
      return "unknown option";
    }
    p = end;
  }
}

status read_file(efi_handle image, const char16_t* path, uint8_t** data, uint32_t* bytes) {
  loaded_image* self = nullptr;
  status s = handle_protocol(image, loaded_image_protocol_guid, reinterpret_cast<void**>(&self));
  if (s != success) return fail("no loaded-image protocol", s);
  efi_simple_file_system<word>* volume = nullptr;
  s = handle_protocol(at<void>(self->device_handle), simple_file_system_protocol_guid,
                      reinterpret_cast<void**>(&volume));
  if (s != success) return fail("no file system on the launcher's volume", s);
  file_protocol* root = nullptr;
  s = function<open_volume_function>(volume->open_volume)(volume, &root);
  if (s != success) return fail("cannot open the volume", s);
  file_protocol* f = nullptr;
  s = function<file_open_function>(root->open)(root, &f, path, efi_file_mode_read, 0);
  if (s != success) return fail("cannot open the image file", s);
  uint64_t size = 0;
  s = function<set_position_function>(f->set_position)(f, efi_file_position_end);
  if (s == success) s = function<get_position_function>(f->get_position)(f, &size);
  if (s == success) s = function<set_position_function>(f->set_position)(f, 0);
  if (s != success || size == 0 || size > 0x40000000) return fail("cannot size the image file", s);
  void* buffer = nullptr;
  s = function<allocate_pool_function>(boot()->allocate_pool)(EfiLoaderData, static_cast<uintptr_t>(size), &buffer);
  if (s != success) return fail("no pool for the image file", s);
  uintptr_t got = static_cast<uintptr_t>(size);
  s = function<file_read_function>(f->read)(f, &got, buffer);
  if (s != success || got != size) return fail("short read of the image file", s);
  function<file_close_function>(f->close)(f);
  function<file_close_function>(root->close)(root);
  *data = static_cast<uint8_t*>(buffer);
  *bytes = static_cast<uint32_t>(size);
  return success;
}

// N single pages of ACPI reclaimable memory, every other page from the top
// of the largest free range down: each splits that range, so the map the
// image converts has far more entries than the block's table holds.
status fragment_memory_map(uint32_t pages) {
  uintptr_t map_bytes = 0, key = 0, descriptor_size = 0;
  uint32_t version = 0;
  auto get_memory_map = function<get_memory_map_function>(boot()->get_memory_map);
  status s = get_memory_map(&map_bytes, nullptr, &key, &descriptor_size, &version);
  if (s != buffer_too_small) return fail("memory map sizing", s);
  map_bytes += 8 * descriptor_size;
  void* map = nullptr;
  s = function<allocate_pool_function>(boot()->allocate_pool)(EfiLoaderData, map_bytes, &map);
  if (s != success) return fail("no pool for the memory map", s);
  s = get_memory_map(&map_bytes, map, &key, &descriptor_size, &version);
  if (s != success) return fail("memory map", s);
  uint64_t best_start = 0, best_pages = 0;
  for (uintptr_t offset = 0; offset + descriptor_size <= map_bytes; offset += descriptor_size) {
    const auto* d = reinterpret_cast<const efi_memory_descriptor*>(static_cast<uint8_t*>(map) + offset);
    if (d->type == EfiConventionalMemory && d->number_of_pages > best_pages) {
      best_start = d->physical_start;
      best_pages = d->number_of_pages;
    }
  }
  function<free_pool_function>(boot()->free_pool)(map);
  if (best_pages < 2 * uint64_t{pages} + 1) return fail("no free range to fragment", out_of_resources);
  uint64_t top = best_start + best_pages * page_bytes;
  for (uint32_t i = 0; i < pages; ++i) {
    uint64_t address = top - (2 * uint64_t{i} + 2) * page_bytes;
    s = function<allocate_pages_function>(boot()->allocate_pages)(allocate_address, EfiACPIReclaimMemory, 1, &address);
    if (s != success) return fail("fragmenting page allocation", s);
  }
  print("launcher: fragmented the memory map with ");
  print_hex(pages);
  print(" pages below ");
  print_hex(top);
  print("\n");
  return success;
}

status allocate_pages(uint32_t bytes, uint32_t memory_type, uint8_t** memory) {
  uint64_t address = 0;
  status s = function<allocate_pages_function>(boot()->allocate_pages)(allocate_any_pages, memory_type,
                                                                        (bytes + page_bytes - 1) / page_bytes, &address);
  *memory = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
  return s;
}

// UTF-16 copy of the command line, as the image's load options.
status set_load_options(efi_handle image, const char* command_line) {
  loaded_image* self = nullptr;
  status s = handle_protocol(image, loaded_image_protocol_guid, reinterpret_cast<void**>(&self));
  if (s != success) return fail("no loaded-image protocol", s);
  uint32_t length = 0;
  while (command_line[length] != 0) ++length;
  void* text = nullptr;
  s = function<allocate_pool_function>(boot()->allocate_pool)(EfiLoaderData, 2 * (length + 1), &text);
  if (s != success) return fail("no pool for the load options", s);
  auto* units = static_cast<char16_t*>(text);
  for (uint32_t i = 0; i <= length; ++i) units[i] = static_cast<unsigned char>(command_line[i]);
  self->load_options = static_cast<word>(reinterpret_cast<uintptr_t>(text));
  self->load_options_size = 2 * (length + 1);
  return success;
}

using compat_entry_function = status (*)(efi_handle image, system_table* system);
using handover_entry_function = void (*)(efi_handle image, system_table* system, void* block);

// A PE loader's view: the image laid out by its sections, zero-filled past
// each section's file data, entered with the handle whose load options
// carry the command line.
status enter_compat(efi_handle image, const uint8_t* file, const pe_image_facts& facts,
                          const char* command_line) {
  if (facts.compat_entry == 0) return fail("the image has no i386 .compat entry", unsupported);
  uint8_t* memory = nullptr;
  status s = allocate_pages(facts.size_of_image, EfiLoaderCode, &memory);
  if (s != success) return fail("no pages for the image", s);
  memset(memory, past_file_pattern, facts.size_of_image);
  lay_out_pe_image(file, facts, memory);
  s = set_load_options(image, command_line);
  if (s != success) return s;
  auto entry = reinterpret_cast<compat_entry_function>(memory + facts.compat_entry);
  print("launcher: image at ");
  print_hex(reinterpret_cast<uintptr_t>(memory));
  print("\nlauncher: entering .compat entry at ");
  print_hex(reinterpret_cast<uintptr_t>(entry));
  print("\n");
  status returned = entry(image, firmware);
  print("launcher: .compat entry returned ");
  print_hex(returned);
  print("\n");
  return returned;
}

// A boot-protocol loader's view: the protected-mode part copied to a page
// boundary, everything past the file data up to the image's end in memory
// left non-zero, and a block holding the image's header, the loader's id,
// the load address and the command line.
status enter_handover(efi_handle image, const uint8_t* file, uint32_t file_bytes,
                            const pe_image_facts& facts, const char* command_line) {
  uint32_t span = facts.size_of_image - facts.head_offset;
  uint32_t part_bytes = file_bytes - facts.head_offset;
  if (facts.size_of_image <= facts.head_offset || part_bytes > span)
    return fail("the image's memory span is shorter than its file", load_error);
  uint8_t* head = nullptr;
  status s = allocate_pages(span, EfiLoaderCode, &head);
  if (s != success) return fail("no pages for the image", s);
  memset(head, past_file_pattern, span);
  memcpy(head, file + facts.head_offset, part_bytes);

  uint8_t* block_page = nullptr;
  s = allocate_pages(sizeof(boot_parameter_block), EfiLoaderData, &block_page);
  if (s != success) return fail("no page for the block", s);
  memset(block_page, 0, sizeof(boot_parameter_block));
  auto* block = reinterpret_cast<boot_parameter_block*>(block_page);
  // The header as the image carries it, up to where the setup jump lands.
  uint32_t header_end = offsetof(image_boot_header, header_magic) + image_boot_header_offset +
                        reinterpret_cast<const image_boot_header*>(file + image_boot_header_offset)->setup_entry_jump[1];
  if (header_end > image_boot_header_offset + sizeof(image_boot_header))
    header_end = image_boot_header_offset + sizeof(image_boot_header);
  memcpy(&block->header_copy, file + image_boot_header_offset, header_end - image_boot_header_offset);
  block->header_copy.loader_id = loader_id_undefined;
  uint32_t head_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(head));
  block->header_copy.protected_mode_entry = head_address;

  uint32_t length = 0;
  while (command_line[length] != 0) ++length;
  uint8_t* line = nullptr;
  s = allocate_pages(length + 1, EfiLoaderData, &line);
  if (s != success) return fail("no page for the command line", s);
  memcpy(line, command_line, length + 1);
  block->header_copy.command_line_low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(line));

  auto entry = reinterpret_cast<handover_entry_function>(head + facts.handover_offset);
  print("launcher: _head at ");
  print_hex(head_address);
  print(" block at ");
  print_hex(reinterpret_cast<uintptr_t>(block));
  print("\nlauncher: entering 32-bit handover entry at ");
  print_hex(reinterpret_cast<uintptr_t>(entry));
  print("\n");
  entry(image, firmware, block);
  print("launcher: 32-bit handover entry returned\n");
  return load_error;
}

}  // namespace

extern "C" status efi_main(efi_handle image, system_table* system) {
  firmware = system;
  loaded_image* self = nullptr;
  status s = handle_protocol(image, loaded_image_protocol_guid, reinterpret_cast<void**>(&self));
  if (s != success) return fail("no loaded-image protocol", s);

  static char text[option_capacity + 1];
  uint32_t units = self->load_options_size / 2;
  if (units > option_capacity) return fail("load options too long", invalid_parameter);
  const auto* wide = at<const char16_t>(self->load_options);
  uint32_t n = 0;
  for (; n < units && wide[n] != 0; ++n) {
    if (wide[n] >= 0x80) return fail("load options not ASCII", invalid_parameter);
    text[n] = static_cast<char>(wide[n]);
  }
  text[n] = 0;
  print("launcher: load options ");
  print(text);
  print("\n");

  static launcher_options options;
  if (const char* problem = parse_options(text, &options)) return fail(problem, invalid_parameter);
  if (options.fragment_pages != 0) {
    s = fragment_memory_map(options.fragment_pages);
    if (s != success) return s;
  }

  uint8_t* file = nullptr;
  uint32_t file_bytes = 0;
  s = read_file(image, options.image_path, &file, &file_bytes);
  if (s != success) return s;
  static pe_image_facts facts;
  if (const char* refusal = read_pe_image(file, file_bytes, &facts)) return fail(refusal, load_error);

  if (options.entry == entry_road::compat) return enter_compat(image, file, facts, options.command_line);
  return enter_handover(image, file, file_bytes, facts, options.command_line);
}
