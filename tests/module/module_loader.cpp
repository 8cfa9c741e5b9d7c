/*
 * Loads a relocatable x86-64 kernel module into the host process much as insmod would. load_module
 * checks the ELF image and its version data, resolves imports through the module_host callbacks,
 * places the sections in low memory, relocates them, sets page protection, applies the arguments
 * and calls init. One loaded_module owns the result, including the image copy that its section
 * headers and names point into. A failure on the way returns a negative error, and the destructor
 * releases what was mapped. Afterwards module_section and module_symbol find addresses in the
 * placed sections, and unload_module runs exit before the memory goes.
 */
#include "tests/module/module_loader.h"

#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "drivers/net/kernel_api/module.h"

namespace {

// 6 bytes of jump and 8 of address make 14; rounding to 16 keeps the slots aligned.
constexpr size_t trampoline_size = 16;  // jmp *0(%rip) and the 8-byte target
constexpr const char this_module_section[] = ".gnu.linkonce.this_module";

// The order is the layout order in the mapping and also indexes `protection` in load_module, so
// the two must change together.
enum placement_group { group_text, group_rodata, group_data, group_count };

// The two addresses a relocation may use for one symbol: relocate tries far first and takes near
// when a 32-bit field cannot reach it.
struct import_binding {
  uint64_t far;   // the host's own address or value
  uint64_t near;  // a trampoline near the module for far functions, else far
};

}  // namespace

// Owns the mapping and the image copy. The copy must not be resized or replaced after loading,
// because `sections` and `section_names` point into it.
struct loaded_module {
  module_host host;
  std::vector<uint8_t> image;  // kept for symbol lookup, like a kernel's symbol table
  // Null until mmap has succeeded, which tells the destructor that there is nothing to undo.
  uint8_t *base = nullptr;
  size_t size = 0;
  std::vector<uint64_t> section_address;  // 0 for sections not placed
  const Elf64_Shdr *sections = nullptr;
  size_t section_count = 0;
  const char *section_names = nullptr;
  // Lies inside the mapping and is set only after relocation, which fills in the pointers it
  // holds.
  module *record = nullptr;

  // Also runs when a load fails after mapping, so host.going can be called for a module whose init
  // failed or never ran. The call comes before munmap, while the module's memory can still be
  // read.
  ~loaded_module() {
    if (!base) return;
    if (host.going) host.going(host.context, this);
    munmap(base, size);
  }
};

namespace {

// Borrowed pointers into an image that open_elf has accepted; valid only as long as those bytes
// stay in place.
struct elf_view {
  const uint8_t *image;
  size_t size;
  const Elf64_Ehdr *header;
  const Elf64_Shdr *sections;
  size_t count;
  const char *names;
  size_t names_size;
};

// Subtracts instead of adding, so a huge offset or length cannot wrap around. With limit 100,
// offset 90 and length 20, the test is 20 <= 10 and fails.
bool within(size_t offset, size_t length, size_t limit) { return offset <= limit && length <= limit - offset; }

// Checks the header and that every section's contents lie in the file.
const char *open_elf(const uint8_t *image, size_t size, elf_view *view) {
  // The size comes first because the checks below read header fields.
  if (size < sizeof(Elf64_Ehdr)) return "file too small for an ELF header";
  auto header = reinterpret_cast<const Elf64_Ehdr *>(image);
  if (memcmp(header->e_ident, ELFMAG, SELFMAG) != 0) return "not an ELF file";
  if (header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_ident[EI_DATA] != ELFDATA2LSB)
    return "not a little-endian ELF64 file";
  if (header->e_type != ET_REL) return "not a relocatable object";
  if (header->e_machine != EM_X86_64) return "not an x86-64 object";
  if (header->e_shentsize != sizeof(Elf64_Shdr) || header->e_shnum == 0 || header->e_shstrndx >= header->e_shnum ||
      !within(header->e_shoff, size_t(header->e_shnum) * sizeof(Elf64_Shdr), size))
    return "bad section header table";
  auto sections = reinterpret_cast<const Elf64_Shdr *>(image + header->e_shoff);
  for (size_t i = 0; i < header->e_shnum; i++) {
    // A NOBITS section such as .bss has a size but no bytes in the file, so its range is not
    // checked.
    if (sections[i].sh_type != SHT_NOBITS && !within(sections[i].sh_offset, sections[i].sh_size, size))
      return "section contents outside the file";
  }
  const Elf64_Shdr &names = sections[header->e_shstrndx];
  // The final NUL guarantees that a name starting inside the table also ends inside it, which
  // section_name's callers need for strcmp. The zero-size test must precede the read of the last
  // byte.
  if (names.sh_type != SHT_STRTAB || names.sh_size == 0 || image[names.sh_offset + names.sh_size - 1] != 0)
    return "bad section name table";
  *view = {image, size, header, sections, header->e_shnum,
           reinterpret_cast<const char *>(image + names.sh_offset), names.sh_size};
  // Null means success; otherwise the result is the text of the problem.
  return nullptr;
}

// A name offset outside the table yields an empty name instead of a read past its end.
const char *section_name(const elf_view &view, size_t index) {
  size_t offset = view.sections[index].sh_name;
  return offset < view.names_size ? view.names + offset : "";
}

// Starts at 1 because entry 0 of an ELF section table is reserved. The first match wins, and -1
// means none.
int find_section(const elf_view &view, const char *name) {
  for (size_t i = 1; i < view.count; i++) {
    if (strcmp(section_name(view, i), name) == 0) return int(i);
  }
  return -1;
}

// The NUL-terminated "key=value" texts of .modinfo.
const char *info_value(const elf_view &view, const char *key) {
  int index = find_section(view, ".modinfo");
  if (index < 0) return nullptr;
  auto text = reinterpret_cast<const char *>(view.image + view.sections[index].sh_offset);
  size_t size = view.sections[index].sh_size, key_length = strlen(key);
  for (size_t at = 0; at < size;) {
    // With "name=dummy" at 0 and key "name", length is 10 and the result points at offset 5, just
    // past the '='. For another key the next text starts at 11. Requiring '=' right after the key
    // keeps "name" from matching "namespace=x".
    size_t length = strnlen(text + at, size - at);
    if (at + length == size) break;  // unterminated tail
    if (length > key_length && memcmp(text + at, key, key_length) == 0 && text[at + key_length] == '=')
      return text + at + key_length + 1;
    at += length + 1;
  }
  return nullptr;
}

// The module's own checksum for `name` from its "__versions" table.
bool module_checksum(const elf_view &view, int versions, const char *name, uint64_t *checksum) {
  // `versions` must be a valid section index; load_module checks that and that the size is a whole
  // number of entries.
  auto entries = reinterpret_cast<const modversion_info *>(view.image + view.sections[versions].sh_offset);
  size_t count = view.sections[versions].sh_size / sizeof(modversion_info);
  for (size_t i = 0; i < count; i++) {
    // An entry whose name fills the whole field has no terminator, so it is passed over before
    // strcmp could run beyond it.
    if (strnlen(entries[i].name, sizeof(entries[i].name)) < sizeof(entries[i].name) &&
        strcmp(entries[i].name, name) == 0) {
      *checksum = entries[i].checksum;
      return true;
    }
  }
  return false;
}

// Hands the error back so that callers can store the text and return in one statement; a null
// `message` drops the text.
int fail(std::string *message, int error, const std::string &text) {
  if (message) *message = text;
  return error;
}

// Executable wins over writable: a section with both flags goes with the code and is no longer
// writable once load_module has set the protection.
placement_group group_of(const Elf64_Shdr &section) {
  if (section.sh_flags & SHF_EXECINSTR) return group_text;
  if (section.sh_flags & SHF_WRITE) return group_data;
  return group_rodata;
}

// Works for any alignment but zero, not only powers of two: round_up(20, 16) is 35 / 16 * 16 = 32.
size_t round_up(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

bool fits_signed32(int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

// Applies one RELA section; `values` holds each symbol's binding.
int relocate(const elf_view &view, loaded_module *mod, size_t rela_index, const std::vector<import_binding> &values,
             const std::string &name, std::string *message) {
  const Elf64_Shdr &rela = view.sections[rela_index];
  const Elf64_Shdr &target = view.sections[rela.sh_info];
  // The caller has made sure that sh_info names a placed section, so this address is not 0.
  uint8_t *target_base = reinterpret_cast<uint8_t *>(mod->section_address[rela.sh_info]);
  auto entries = reinterpret_cast<const Elf64_Rela *>(view.image + rela.sh_offset);
  size_t count = rela.sh_size / sizeof(Elf64_Rela);
  for (size_t i = 0; i < count; i++) {
    uint32_t type = ELF64_R_TYPE(entries[i].r_info);
    size_t symbol = ELF64_R_SYM(entries[i].r_info);
    if (type == R_X86_64_NONE) continue;
    if (symbol >= values.size()) return fail(message, -ENOEXEC, name + ": relocation names a missing symbol");
    // The bytes the relocation writes, needed for the bounds check that must come before any
    // write.
    size_t width = (type == R_X86_64_64 || type == R_X86_64_PC64) ? 8 : 4;
    if (!within(entries[i].r_offset, width, target.sh_size))
      return fail(message, -ENOEXEC, name + ": relocation outside its section");
    uint8_t *place = target_base + entries[i].r_offset;
    // Sections already sit at their final addresses, so this is the address PC-relative values are
    // counted from.
    uint64_t where = reinterpret_cast<uint64_t>(place);
    int64_t addend = entries[i].r_addend;
    const import_binding &s = values[symbol];
    switch (type) {
      case R_X86_64_64: {
        // A 64-bit field can hold any address, so it gets the host's own. A function pointer
        // stored in module data therefore equals the host's pointer and not a trampoline's
        // address.
        uint64_t v = s.far + addend;
        // Copied bytewise because a field inside code need not be aligned.
        memcpy(place, &v, 8);
        break;
      }
      case R_X86_64_PC64: {
        uint64_t v = s.far + addend - where;
        memcpy(place, &v, 8);
        break;
      }
      case R_X86_64_PC32:
      case R_X86_64_PLT32:
      case R_X86_64_32S:
      case R_X86_64_32: {
        bool relative = type == R_X86_64_PC32 || type == R_X86_64_PLT32;
        int64_t v = 0;
        bool ok = false;
        // Suppose a call field at 0x40001000 with addend -4 targets a host function at
        // 0x7f0000000000: the distance does not fit 32 bits. Its trampoline at 0x40003000 gives
        // 0x1ffc, which does. Symbols without a trampoline have the same value twice, so the
        // second try changes nothing.
        for (uint64_t candidate : {s.far, s.near}) {
          v = int64_t(candidate + addend - (relative ? where : 0));
          // The processor zero-extends an R_X86_64_32 field and sign-extends the others, so
          // 0x80000000 is valid for the former but out of range for R_X86_64_32S.
          ok = type == R_X86_64_32 ? uint64_t(v) <= UINT32_MAX : fits_signed32(v);
          if (ok) break;
        }
        if (!ok) return fail(message, -ENOEXEC, name + ": relocation out of range in " + section_name(view, rela.sh_info));
        uint32_t v32 = uint32_t(v);
        memcpy(place, &v32, 4);
        break;
      }
      default:
        return fail(message, -ENOEXEC, name + ": unknown relocation type " + std::to_string(type));
    }
  }
  return 0;
}

// Must run after relocation, since the parameter names, ops and set functions are reached through
// pointers in the module's memory.
int apply_arguments(loaded_module *mod, const char *arguments, const std::string &name, std::string *message) {
  size_t size = 0;
  auto params = static_cast<kernel_param *>(module_section(mod, "__param", &size));
  // A module without a "__param" section has no parameters, so any argument given to it fails as
  // unknown.
  size_t count = params ? size / sizeof(kernel_param) : 0;
  const char *at = arguments ? arguments : "";
  while (*at) {
    if (*at == ' ' || *at == '\t' || *at == '\n') {
      at++;
      continue;
    }
    const char *end = at + strcspn(at, " \t\n");
    std::string word(at, end);
    at = end;
    // "count=2" gives key "count" and value "2". A bare "debug" has no '=': substr then takes the
    // whole word as key, and set receives null, which differs from the empty string that "debug="
    // passes.
    size_t equals = word.find('=');
    std::string key = word.substr(0, equals);
    std::string value = equals == std::string::npos ? std::string() : word.substr(equals + 1);
    kernel_param *param = nullptr;
    for (size_t i = 0; i < count; i++) {
      // No break here, so the last of several entries with the same name is used.
      if (key == params[i].name) param = &params[i];
    }
    if (!param) return fail(message, -ENOENT, name + ": Unknown parameter `" + key + "'");
    int err = param->ops->set(equals == std::string::npos ? nullptr : value.c_str(), param);
    if (err < 0) return fail(message, err, name + ": `" + value + "' invalid for parameter `" + key + "'");
  }
  return 0;
}

}  // namespace

// Works on a raw image without loading it and reports a file offset, not an address. The outputs
// are left alone when the result is false.
bool elf_find_section(const uint8_t *image, size_t size, const char *name, size_t *offset, size_t *length) {
  elf_view view;
  if (open_elf(image, size, &view)) return false;
  int index = find_section(view, name);
  if (index < 0) return false;
  *offset = view.sections[index].sh_offset;
  *length = view.sections[index].sh_size;
  return true;
}

// Writes `*out` only on success; the caller then owns the module and ends it with unload_module.
// The caller's image is copied, so it need not outlive the call.
int load_module(const module_host &host, const uint8_t *image, size_t size, const char *arguments,
                loaded_module **out, std::string *message) {
  auto mod = std::make_unique<loaded_module>();
  mod->host = host;
  // Copy before open_elf, so that the view and the pointers kept from it refer to the module's own
  // bytes.
  mod->image.assign(image, image + size);
  elf_view view;
  if (const char *problem = open_elf(mod->image.data(), size, &view))
    return fail(message, -ENOEXEC, std::string("module: ") + problem);

  const char *info_name = info_value(view, "name");
  std::string name = info_name ? info_name : "module";
  const char *vermagic = info_value(view, "vermagic");
  if (!vermagic) return fail(message, -ENOEXEC, name + ": no version magic, refusing");
  if (strcmp(vermagic, host.vermagic) != 0)
    return fail(message, -ENOEXEC,
                name + ": version magic '" + vermagic + "' should be '" + host.vermagic + "'");

  int versions = find_section(view, "__versions");
  if (versions < 0 || view.sections[versions].sh_size % sizeof(modversion_info) != 0)
    return fail(message, -ENOEXEC, name + ": no interface versions, refusing");
  uint64_t theirs, ours;
  // The || order matters: both checksums are filled in before they are compared.
  if (!module_checksum(view, versions, "module_layout", &theirs) ||
      !host.checksum(host.context, "module_layout", &ours) || theirs != ours)
    return fail(message, -ENOEXEC, name + ": disagrees about version of symbol module_layout");

  int this_module = find_section(view, this_module_section);
  // The section is later used as a `module` record, so its size must match the host's structure
  // exactly, and without SHF_ALLOC it would never get an address.
  if (this_module < 0 || view.sections[this_module].sh_size != sizeof(module) ||
      !(view.sections[this_module].sh_flags & SHF_ALLOC))
    return fail(message, -ENOEXEC, name + ": bad " + this_module_section + " section");

  int symtab = -1;
  for (size_t i = 1; i < view.count; i++) {
    if (view.sections[i].sh_type == SHT_SYMTAB) symtab = int(i);
  }
  if (symtab < 0 || view.sections[symtab].sh_link >= view.count)
    return fail(message, -ENOEXEC, name + ": no symbol table");
  const Elf64_Shdr &strtab = view.sections[view.sections[symtab].sh_link];
  // As with section names, a terminated table lets symbol names be used as C strings.
  if (strtab.sh_type != SHT_STRTAB || strtab.sh_size == 0 || view.image[strtab.sh_offset + strtab.sh_size - 1] != 0)
    return fail(message, -ENOEXEC, name + ": bad symbol name table");
  auto symbols = reinterpret_cast<const Elf64_Sym *>(view.image + view.sections[symtab].sh_offset);
  size_t symbol_count = view.sections[symtab].sh_size / sizeof(Elf64_Sym);
  auto symbol_name = [&](const Elf64_Sym &sym) -> const char * {
    return sym.st_name < strtab.sh_size ? reinterpret_cast<const char *>(view.image + strtab.sh_offset + sym.st_name) : "";
  };

  // Imports first: the kind of each decides whether it needs a trampoline.
  std::vector<kernel_export> imports(symbol_count, kernel_export{0, export_kind::absolute});
  size_t trampolines = 0;
  for (size_t i = 1; i < symbol_count; i++) {
    const Elf64_Sym &sym = symbols[i];
    const char *sym_name = symbol_name(sym);
    // A common symbol belongs to no section, so the placement below would give it no storage.
    if (sym.st_shndx == SHN_COMMON)
      return fail(message, -ENOEXEC, name + ": common symbol " + sym_name + ", build with -fno-common");
    // Only undefined symbols with a name are imports; the rest keep the zero binding set above.
    if (sym.st_shndx != SHN_UNDEF || !*sym_name) continue;
    if (!host.resolve(host.context, sym_name, &imports[i])) {
      // A missing weak symbol is allowed and skips the version checks too.
      if (ELF64_ST_BIND(sym.st_info) == STB_WEAK) continue;
      return fail(message, -ENOENT, name + ": Unknown symbol " + sym_name + " (err -2)");
    }
    if (!module_checksum(view, versions, sym_name, &theirs))
      return fail(message, -EINVAL, name + ": no symbol version for " + sym_name);
    if (!host.checksum(host.context, sym_name, &ours) || theirs != ours)
      return fail(message, -EINVAL, name + ": disagrees about version of symbol " + sym_name);
    // Sizes the trampoline area, so the loop that fills the slots must not use more than are
    // counted here.
    if (imports[i].kind == export_kind::function) trampolines++;
  }

  // Code, read-only data and writable data each on pages of their own.
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  size_t group_size[group_count] = {};
  std::vector<size_t> offset_in_group(view.count, 0);
  for (size_t i = 1; i < view.count; i++) {
    const Elf64_Shdr &section = view.sections[i];
    // Sections without SHF_ALLOC, such as debug information and the symbol table, take no room and
    // keep address 0.
    if (!(section.sh_flags & SHF_ALLOC)) continue;
    size_t align = section.sh_addralign > 1 ? section.sh_addralign : 1;
    placement_group g = group_of(section);
    // If the group holds 10 bytes and the section wants alignment 16, it starts at 16 and leaves 6
    // bytes of padding.
    offset_in_group[i] = round_up(group_size[g], align);
    group_size[g] = offset_in_group[i] + section.sh_size;
  }
  // Trampolines follow the code in the same group, so they become executable with it and stay
  // within 32-bit reach.
  size_t trampoline_offset = round_up(group_size[group_text], trampoline_size);
  group_size[group_text] = trampoline_offset + trampolines * trampoline_size;
  size_t group_start[group_count];
  size_t total = 0;
  for (int g = 0; g < group_count; g++) {
    group_start[g] = total;
    // Rounding to whole pages lets mprotect treat each group alone. With 4096-byte pages, groups
    // of 5000, 100 and 0 bytes start at 0, 8192 and 12288.
    total += round_up(group_size[g], page);
  }
  if (total == 0) total = page;

  // MAP_32BIT keeps the addresses small enough for absolute 32-bit fields, signed ones included.
  // The pages stay writable until copying and relocation are done.
  void *memory = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (memory == MAP_FAILED) return fail(message, -ENOMEM, name + ": no memory below 2 GiB");
  // From here on an early return unmaps the memory through the destructor.
  mod->base = static_cast<uint8_t *>(memory);
  mod->size = total;
  mod->sections = view.sections;
  mod->section_count = view.count;
  mod->section_names = view.names;
  mod->section_address.assign(view.count, 0);
  for (size_t i = 1; i < view.count; i++) {
    const Elf64_Shdr &section = view.sections[i];
    if (!(section.sh_flags & SHF_ALLOC)) continue;
    uint8_t *place = mod->base + group_start[group_of(section)] + offset_in_group[i];
    mod->section_address[i] = reinterpret_cast<uint64_t>(place);
    // Anonymous memory starts as zeros, which is what NOBITS sections need, so they are not
    // copied.
    if (section.sh_type != SHT_NOBITS) memcpy(place, view.image + section.sh_offset, section.sh_size);
  }

  std::vector<import_binding> values(symbol_count, import_binding{0, 0});
  uint8_t *trampoline = mod->base + group_start[group_text] + trampoline_offset;
  for (size_t i = 1; i < symbol_count; i++) {
    const Elf64_Sym &sym = symbols[i];
    uint64_t value = 0;
    if (sym.st_shndx == SHN_UNDEF) {
      value = imports[i].value;
      values[i] = {value, value};
      if (*symbol_name(sym) && imports[i].kind == export_kind::function && value) {
        // An indirect jump with displacement 0 reads its target from the bytes right after the
        // instruction, where the address is stored next. No register is changed on the way.
        static const uint8_t jump[6] = {0xff, 0x25, 0, 0, 0, 0};
        memcpy(trampoline, jump, sizeof(jump));
        memcpy(trampoline + sizeof(jump), &value, 8);
        values[i].near = reinterpret_cast<uint64_t>(trampoline);
        trampoline += trampoline_size;
      }
      continue;
    }
    if (sym.st_shndx == SHN_ABS)
      value = sym.st_value;
    else if (sym.st_shndx < view.count && mod->section_address[sym.st_shndx])
      value = mod->section_address[sym.st_shndx] + sym.st_value;
    // A local symbol is already near, so both addresses agree. One in a section that was not
    // placed stays 0.
    values[i] = {value, value};
  }

  for (size_t i = 1; i < view.count; i++) {
    const Elf64_Shdr &section = view.sections[i];
    if (section.sh_type == SHT_REL) return fail(message, -ENOEXEC, name + ": REL relocations are not used on x86-64");
    if (section.sh_type != SHT_RELA || section.sh_info >= view.count || !mod->section_address[section.sh_info])
      continue;  // relocations of sections that are not loaded (debug information)
    // `values` is indexed by the symbols of `symtab`; numbers from another table would pick the
    // wrong bindings.
    if (section.sh_link != size_t(symtab)) return fail(message, -ENOEXEC, name + ": relocations use another symbol table");
    if (int err = relocate(view, mod.get(), i, values, name, message)) return err;
  }

  // Applied only now, because relocation writes into code and read-only data as well.
  static const int protection[group_count] = {PROT_READ | PROT_EXEC, PROT_READ, PROT_READ | PROT_WRITE};
  for (int g = 0; g < group_count; g++) {
    size_t length = round_up(group_size[g], page);
    if (length && mprotect(mod->base + group_start[g], length, protection[g]) != 0)
      return fail(message, -ENOMEM, name + ": cannot protect module memory");
  }

  mod->record = reinterpret_cast<module *>(mod->section_address[this_module]);
  if (strnlen(mod->record->name, sizeof(mod->record->name)) == sizeof(mod->record->name))
    return fail(message, -ENOEXEC, name + ": unterminated module name");

  // Before init, so that init sees the values given, and after mprotect, since parameters are set
  // in writable data.
  if (int err = apply_arguments(mod.get(), arguments, name, message)) return err;

  if (mod->record->init) {
    int err = mod->record->init();
    // Returning here frees the module without calling its exit, as rmmod would only do after a
    // successful init.
    if (err < 0) return fail(message, err, name + ": init returned " + std::to_string(err));
    // A kernel proper takes it as success, but the module broke the 0 or
    // negative-error convention.
    if (err > 0 && host.warn)
      host.warn(host.context, name + ": init returned " + std::to_string(err) + ", not 0 or a negative error");
  }
  *out = mod.release();
  return 0;
}

// exit must run while the code is still mapped; delete then calls host.going and unmaps. A module
// without an exit function is simply released.
void unload_module(loaded_module *mod) {
  if (mod->record->exit) mod->record->exit();
  delete mod;
}

// Finds only sections that were placed, at their loaded address, which is valid until unload.
// `size` may be null and is not written when nothing matches.
void *module_section(const loaded_module *mod, const char *name, size_t *size) {
  for (size_t i = 1; i < mod->section_count; i++) {
    if (mod->section_address[i] && strcmp(mod->section_names + mod->sections[i].sh_name, name) == 0) {
      if (size) *size = mod->sections[i].sh_size;
      return reinterpret_cast<void *>(mod->section_address[i]);
    }
  }
  return nullptr;
}

// Searches the kept image's symbol table, so local symbols are found as well as global ones; the
// first match wins.
void *module_symbol(const loaded_module *mod, const char *name) {
  for (size_t i = 1; i < mod->section_count; i++) {
    const Elf64_Shdr &symtab = mod->sections[i];
    if (symtab.sh_type != SHT_SYMTAB) continue;
    const Elf64_Shdr &strtab = mod->sections[symtab.sh_link];
    auto symbols = reinterpret_cast<const Elf64_Sym *>(mod->image.data() + symtab.sh_offset);
    for (size_t k = 1; k < symtab.sh_size / sizeof(Elf64_Sym); k++) {
      const Elf64_Sym &sym = symbols[k];
      // Imports and symbols of unplaced sections have no address in the module. The upper bound
      // also rejects reserved indexes such as SHN_ABS.
      if (sym.st_shndx == SHN_UNDEF || sym.st_shndx >= mod->section_count || !mod->section_address[sym.st_shndx])
        continue;
      if (ELF64_ST_TYPE(sym.st_info) == STT_SECTION || sym.st_name >= strtab.sh_size) continue;
      if (strcmp(reinterpret_cast<const char *>(mod->image.data() + strtab.sh_offset + sym.st_name), name) == 0)
        return reinterpret_cast<void *>(mod->section_address[sym.st_shndx] + sym.st_value);
    }
  }
  return nullptr;
}

// The range covers the whole mapping, trampolines and padding included; the end address itself is
// outside.
bool module_contains(const loaded_module *mod, const void *address) {
  auto at = static_cast<const uint8_t *>(address);
  return at >= mod->base && at < mod->base + mod->size;
}

// Parses the image copy again because .modinfo need not be placed. The text returned lies in that
// copy and is valid until unload.
const char *module_info(const loaded_module *mod, const char *key) {
  elf_view view;
  if (open_elf(mod->image.data(), mod->image.size(), &view)) return nullptr;
  return info_value(view, key);
}
