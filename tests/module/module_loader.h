// Loads kernel modules (ELF64 x86-64 relocatable objects) into the running
// process the way a kernel proper would: maps their sections below 2 GiB so
// kernel-code-model references resolve, binds their imports to the host's
// exports, checks version magic and interface checksums, applies the
// relocations, sets parameters and runs the module's init.
// Threads that run module code must have whatever per-CPU state the module
// expects (a GS base, for kernel-model code) set by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class export_kind : uint8_t {
  function,  // called or referenced as code: far ones get a trampoline
  data,      // must itself lie within reach of the module
  absolute,  // the value is used as it is (e.g. a per-CPU offset)
};

struct kernel_export {
  uint64_t value;
  export_kind kind;
};

struct loaded_module;

struct module_host {
  void *context;
  // False when the host exports no symbol of that name.
  bool (*resolve)(void *context, const char *name, kernel_export *out);
  // The host's checksum of an interface; false when it has none.
  bool (*checksum)(void *context, const char *name, uint64_t *out);
  const char *vermagic;
  // Optional. Runs when the module's memory is about to go (a failed load,
  // or after its exit), while it is still mapped: the last moment anything
  // the host still holds that points into it can be read and let go.
  void (*going)(void *context, const loaded_module *mod);
  // Optional: what a kernel proper would only warn about.
  void (*warn)(void *context, const std::string &text);
};

// `arguments` is "name=value ..." (null for none). Returns 0 with *out set,
// or a negative error number with the reason in *message; a failed load
// leaves nothing mapped.
int load_module(const module_host &host, const uint8_t *image, size_t size, const char *arguments,
                loaded_module **out, std::string *message);

// Runs the module's exit, then unmaps it.
void unload_module(loaded_module *mod);

// Address of a symbol the module defines (local ones included), or null.
void *module_symbol(const loaded_module *mod, const char *name);
// Where a section of the module was placed, or null.
void *module_section(const loaded_module *mod, const char *name, size_t *size);
// True when the address lies in the module's memory.
bool module_contains(const loaded_module *mod, const void *address);
// The value of a ".modinfo" key, or null.
const char *module_info(const loaded_module *mod, const char *key);

// Offset and size of a named section in an ELF64 image; false if absent.
bool elf_find_section(const uint8_t *image, size_t size, const char *name, size_t *offset, size_t *length);
