#include "efistub/firmware_call_self_test.h"

#include <stdarg.h>

#include "efistub/firmware_calls.h"
#include "efistub/stub_console.h"
#include "lib/string_routines.h"
#include "lib/stub_format.h"

// The boot-services slots used here beyond those the stub proper calls.
EFI_FIELD_AT(efi_boot_services, protocols_per_handle, 0x130, 0xa4);
EFI_FIELD_AT(efi_boot_services, locate_handle_buffer, 0x138, 0xa8);
EFI_FIELD_AT(efi_boot_services, install_multiple_protocol_interfaces, 0x148, 0xb0);
EFI_FIELD_AT(efi_boot_services, uninstall_multiple_protocol_interfaces, 0x150, 0xb4);

namespace {

using w64 = uint64_t;
using w32 = uint32_t;
using word::high;
using word::low;
using word::natural;
using word::pointer;

// Protocols of our own that no firmware knows.
constexpr efi_guid test_protocol_guids[3] = {
    make_efi_guid(0x3d8a3c40, 0x25f0, 0x4f64, 0xb597eab30a1cad5aull),
    make_efi_guid(0x9eeb7024, 0x0095, 0x42fa, 0x94c66c028223dde5ull),
    make_efi_guid(0x97e3fec8, 0xd355, 0x4004, 0xa131a4fe60b6e3ceull),
};
constexpr efi_guid unknown_protocol_guid = make_efi_guid(0xba437343, 0xa679, 0x4d59, 0xa472fdeb65df96ebull);
// Interfaces are never looked into: distinct addresses are enough.
uint8_t test_interfaces[3];
// The handle they were installed on, for their removal.
efi_handle installed_handle;

// EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, up to its configuration-space access.
template <typename W>
struct efi_pci_root_bridge_io_protocol {
  W parent_handle;
  W poll_mem;
  W poll_io;
  W mem_read;
  W mem_write;
  W io_read;
  W io_write;
  W pci_read;
  W pci_write;
};
EFI_FIELD_AT(efi_pci_root_bridge_io_protocol, pci_read, 0x38, 0x1c);
constexpr efi_guid pci_root_bridge_io_guid = make_efi_guid(0x2f707ebb, 0x4a1a, 0x11d4, 0x9a380090273fc14dull);
constexpr uint32_t pci_width_u32 = 2;  // EfiPciWidthUint32
// A configuration address: register in bits 7:0 (bus, device, function 0
// above it), and in bits 63:32 an extended register that replaces it when
// nonzero.
constexpr uint64_t pci_register(uint32_t offset) { return offset; }
constexpr uint64_t pci_extended_register(uint32_t offset) { return static_cast<uint64_t>(offset) << 32; }
constexpr uint32_t pci_class_revision_offset = 8;

// What an out-parameter holds before the call: a firmware that writes only
// 32 bits leaves the upper half of it unless the call site cleared it.
constexpr uint64_t unwritten = 0xa5a5a5a55a5a5a5aull;
constexpr uint64_t four_gib = 0x100000000ull;

// A UINTN-wide out-parameter after the call: no longer as it was, and on
// 32-bit firmware below 4 GiB.
bool written_by_firmware(uint64_t value) {
  return value != unwritten && (firmware_is_native() || value < four_gib);
}
bool written_by_firmware(const void* value) { return written_by_firmware(reinterpret_cast<uintptr_t>(value)); }
void* unwritten_pointer() { return reinterpret_cast<void*>(static_cast<uintptr_t>(unwritten)); }

// Eight words on 32-bit firmware: the handle's address, three GUID and
// interface pairs, the list's terminating null.
efi_status install_test_protocols(efi_handle* handle) {
  const efi_guid* g = test_protocol_guids;
  uint8_t* i = test_interfaces;
  if (firmware_is_native())
    return call_native(boot_services<w64>().install_multiple_protocol_interfaces, handle, &g[0],
                       static_cast<void*>(&i[0]), &g[1], static_cast<void*>(&i[1]), &g[2],
                       static_cast<void*>(&i[2]), static_cast<void*>(nullptr));
  clear_upper_half(handle);
  return call_mixed(boot_services<w32>().install_multiple_protocol_interfaces, pointer(handle), pointer(&g[0]),
                    pointer(&i[0]), pointer(&g[1]), pointer(&i[1]), pointer(&g[2]), pointer(&i[2]), 0);
}

efi_status uninstall_test_protocols(efi_handle handle) {
  const efi_guid* g = test_protocol_guids;
  uint8_t* i = test_interfaces;
  if (firmware_is_native())
    return call_native(boot_services<w64>().uninstall_multiple_protocol_interfaces, handle, &g[0],
                       static_cast<void*>(&i[0]), &g[1], static_cast<void*>(&i[1]), &g[2],
                       static_cast<void*>(&i[2]), static_cast<void*>(nullptr));
  return call_mixed(boot_services<w32>().uninstall_multiple_protocol_interfaces, pointer(handle), pointer(&g[0]),
                    pointer(&i[0]), pointer(&g[1]), pointer(&i[1]), pointer(&g[2]), pointer(&i[2]), 0);
}

// guids receives a pool array of GUID pointers of the firmware's width.
efi_status protocols_per_handle(efi_handle handle, void** guids, uint64_t* count) {
  if (firmware_is_native()) return call_native(boot_services<w64>().protocols_per_handle, handle, guids, count);
  clear_upper_half(guids);
  clear_upper_half(count);
  return call_mixed(boot_services<w32>().protocols_per_handle, pointer(handle), pointer(guids), pointer(count));
}

efi_status locate_handle_buffer(const efi_guid* protocol, uint64_t* count, void** buffer) {
  if (firmware_is_native())
    return call_native(boot_services<w64>().locate_handle_buffer, ByProtocol, protocol, static_cast<void*>(nullptr),
                       count, buffer);
  clear_upper_half(count);
  clear_upper_half(buffer);
  return call_mixed(boot_services<w32>().locate_handle_buffer, ByProtocol, pointer(protocol), 0, pointer(count),
                    pointer(buffer));
}

// Six words on 32-bit firmware, the address split in two.
efi_status pci_read_u32(void* root_bridge, uint64_t address, uint32_t* value) {
  const uint64_t count = 1;
  if (firmware_is_native())
    return call_native(protocol_view<efi_pci_root_bridge_io_protocol, w64>(root_bridge).pci_read, root_bridge,
                       pci_width_u32, address, count, static_cast<void*>(value));
  return call_mixed(protocol_view<efi_pci_root_bridge_io_protocol, w32>(root_bridge).pci_read, pointer(root_bridge),
                    pci_width_u32, low(address), high(address), natural(count), pointer(value));
}

unsigned long long as_number(uint64_t value) { return value; }
unsigned long long as_number(const void* value) { return reinterpret_cast<uintptr_t>(value); }

// One check's outcome: its problem, empty when it passed.
struct outcome {
  char problem[160];
  bool failed() const { return problem[0] != 0; }
};

__attribute__((format(printf, 2, 3))) void fail(outcome* result, const char* format, ...) {
  if (result->failed()) return;  // the first problem says most
  va_list arguments;
  va_start(arguments, format);
  stub_vsnprintf(result->problem, sizeof result->problem, format, arguments);
  va_end(arguments);
}

// The three protocols on a new handle, and only they (a lost terminator
// would make the firmware read one more pair past the eight words), each
// found again through HandleProtocol (its interface an out-parameter too) and
// the last through LocateHandle: a word lost or shifted on the stack leaves
// one of them out or makes the firmware refuse the list.
void check_install(outcome* result) {
  efi_handle handle = nullptr;
  efi_status status = install_test_protocols(&handle);
  if (status != EFI_SUCCESS) return fail(result, "InstallMultipleProtocolInterfaces: %llx", as_number(status));
  installed_handle = handle;
  if (!handle || !written_by_firmware(handle)) return fail(result, "handle %llx", as_number(handle));
  for (int n = 0; n < 3; n++) {
    void* interface = unwritten_pointer();
    status = efi_handle_protocol(handle, &test_protocol_guids[n], &interface);
    if (status != EFI_SUCCESS || interface != &test_interfaces[n])
      fail(result, "protocol %d: HandleProtocol %llx, interface %llx for %llx", n, as_number(status),
           as_number(interface), as_number(&test_interfaces[n]));
  }
  void* guids = nullptr;
  uint64_t count = 0;
  status = protocols_per_handle(handle, &guids, &count);
  if (status != EFI_SUCCESS || count != 3)
    fail(result, "ProtocolsPerHandle: %llx, %llu protocols", as_number(status), as_number(count));
  // The array holds pointers of the firmware's width, as a handle buffer does.
  for (uint64_t n = 0; status == EFI_SUCCESS && n < count; n++) {
    const void* guid = firmware_handle_at(guids, n);
    bool ours = false;
    for (const efi_guid& g : test_protocol_guids) ours |= compare_bytes(guid, &g, sizeof g) == 0;
    if (!ours) fail(result, "ProtocolsPerHandle: protocol %llu is not one of ours", as_number(n));
  }
  if (status == EFI_SUCCESS) efi_free_pool(guids);
  uint64_t handles[2] = {unwritten, unwritten};
  uint64_t bytes = sizeof handles;
  status = efi_locate_handle(ByProtocol, &test_protocol_guids[2], nullptr, &bytes, handles);
  if (status != EFI_SUCCESS || bytes != firmware_handle_width() || firmware_handle_at(handles, 0) != handle)
    fail(result, "LocateHandle of the last protocol: %llx, %llu bytes, first %llx", as_number(status),
         as_number(bytes), as_number(firmware_handle_at(handles, 0)));
}

// Eight words again; afterwards neither the handle nor the last protocol is
// found.
void check_uninstall(outcome* result) {
  efi_handle handle = installed_handle;
  if (!handle) return fail(result, "nothing was installed");
  efi_status status = uninstall_test_protocols(handle);
  if (status != EFI_SUCCESS) return fail(result, "UninstallMultipleProtocolInterfaces: %llx", as_number(status));
  void* interface = nullptr;
  status = efi_handle_protocol(handle, &test_protocol_guids[0], &interface);
  if (!efi_failed(status)) fail(result, "HandleProtocol after it: %llx", as_number(status));
  uint64_t handles[2];
  uint64_t bytes = sizeof handles;
  status = efi_locate_handle(ByProtocol, &test_protocol_guids[2], nullptr, &bytes, handles);
  if (status != EFI_NOT_FOUND) fail(result, "LocateHandle after it: %llx", as_number(status));
}

// FreePages takes the address by value: freed once, then refused as not
// allocated. Unsplit, the page count would land in the address's high half;
// halves swapped, the address would move above 4 GiB.
void check_free_pages(outcome* result) {
  uint64_t address = 0xffffffff;
  efi_status status = efi_allocate_pages(AllocateMaxAddress, EfiLoaderData, 1, &address);
  if (status != EFI_SUCCESS) return fail(result, "AllocatePages: %llx", as_number(status));
  if (address >= four_gib || address % efi_page_size) return fail(result, "page at %llx", as_number(address));
  status = efi_free_pages(address, 1);
  if (status != EFI_SUCCESS) return fail(result, "FreePages of %llx: %llx", as_number(address), as_number(status));
  status = efi_free_pages(address, 1);
  if (status != EFI_NOT_FOUND)
    fail(result, "second FreePages of %llx: %llx, not EFI_NOT_FOUND", as_number(address), as_number(status));
}

// A u64 whose high half matters: the host bridge's class and revision
// register read through the extended-register half must equal the same
// register read through the low half, and differ from register 0, which
// the low half names alone.
void check_pci_address(outcome* result) {
  void* root_bridge = unwritten_pointer();
  efi_status status = efi_locate_protocol(&pci_root_bridge_io_guid, nullptr, &root_bridge);
  if (status != EFI_SUCCESS) return fail(result, "no PCI root bridge I/O protocol: %llx", as_number(status));
  if (!written_by_firmware(root_bridge)) return fail(result, "root bridge interface %llx", as_number(root_bridge));
  uint32_t identity = 0, by_register = 0, by_extended = 0;
  efi_status statuses[3] = {
      pci_read_u32(root_bridge, pci_register(0), &identity),
      pci_read_u32(root_bridge, pci_register(pci_class_revision_offset), &by_register),
      pci_read_u32(root_bridge, pci_extended_register(pci_class_revision_offset), &by_extended),
  };
  for (efi_status s : statuses)
    if (s != EFI_SUCCESS) return fail(result, "Pci.Read: %llx", as_number(s));
  if (identity == 0xffffffff || by_register == identity || by_extended != by_register)
    fail(result, "register 0 %x, register 8 %x, extended register 8 %x", identity, by_register, by_extended);
}

// AllocatePool's buffer, a pure out-parameter: the firmware writes 32 bits
// of it on 32-bit firmware.
void check_pool_pointer(outcome* result) {
  void* buffer = unwritten_pointer();
  efi_status status = efi_allocate_pool(EfiLoaderData, 64, &buffer);
  if (status != EFI_SUCCESS) return fail(result, "AllocatePool: %llx", as_number(status));
  if (!buffer || !written_by_firmware(buffer)) return fail(result, "buffer %llx", as_number(buffer));
  for (int n = 0; n < 64; n++) static_cast<uint8_t*>(buffer)[n] = static_cast<uint8_t>(n);
  status = efi_free_pool(buffer);
  if (status != EFI_SUCCESS) fail(result, "FreePool: %llx", as_number(status));
}

// LocateHandleBuffer's count and buffer, both UINTN-wide out-parameters; the
// count agrees with the byte count LocateHandle asks for.
void check_handle_count(outcome* result) {
  uint64_t count = unwritten;
  void* buffer = unwritten_pointer();
  efi_status status = locate_handle_buffer(&loaded_image_protocol_guid, &count, &buffer);
  if (status != EFI_SUCCESS) return fail(result, "LocateHandleBuffer: %llx", as_number(status));
  if (!written_by_firmware(count) || !written_by_firmware(buffer))
    fail(result, "count %llx, buffer %llx", as_number(count), as_number(buffer));
  else if (count == 0 || count > 0x10000)
    fail(result, "count %llu", as_number(count));
  uint64_t bytes = 0;
  status = efi_locate_handle(ByProtocol, &loaded_image_protocol_guid, nullptr, &bytes, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL || bytes != count * firmware_handle_width())
    fail(result, "LocateHandle: %llx, %llu bytes for %llu handles", as_number(status), as_number(bytes),
         as_number(count));
  if (written_by_firmware(buffer)) efi_free_pool(buffer);
}

// The firmware's EFI_NOT_FOUND, 0x8000000E on 32-bit firmware, comes back
// as 0x800000000000000E.
void check_error_status(outcome* result) {
  void* interface = nullptr;
  const efi_status status = efi_locate_protocol(&unknown_protocol_guid, nullptr, &interface);
  if (status != EFI_NOT_FOUND) fail(result, "LocateProtocol of an unknown GUID: %llx", as_number(status));
}

struct tally {
  int passed, failed;
};

// Names and checks go by argument, not through a table, which would hold
// absolute addresses.
void run_check(const char* name, void (*check)(outcome*), tally* counts) {
  outcome result{};
  check(&result);
  if (result.failed()) {
    console_print_levelled("thunk %s: FAIL %s\n", name, result.problem);
    counts->failed++;
  } else {
    console_print_levelled("thunk %s: pass\n", name);
    counts->passed++;
  }
}

}  // namespace

extern "C" void firmware_call_self_test() {
  tally counts{};
  run_check("install_8_words", check_install, &counts);
  run_check("uninstall_8_words", check_uninstall, &counts);
  run_check("free_pages_u64", check_free_pages, &counts);
  run_check("pci_address_u64", check_pci_address, &counts);
  run_check("pool_pointer_upper_half", check_pool_pointer, &counts);
  run_check("handle_count_upper_half", check_handle_count, &counts);
  run_check("error_status_bit_31", check_error_status, &counts);
  console_print_levelled("thunk self-test: %d passed, %d failed\n", counts.passed, counts.failed);
}
