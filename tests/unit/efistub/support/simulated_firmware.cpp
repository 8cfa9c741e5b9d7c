/*
 * Emulates UEFI firmware inside a test process: a fixed arena holds 64-bit or 32-bit firmware
 * tables, and the code under test calls through them. A 64-bit slot holds the address of an n_
 * function, a 32-bit slot a token that firmware_call_32 resolves to an m_ decoder. Both kinds
 * record the call through enter, then use the shared simulated_firmware methods and convert
 * results back to the caller's width. Those methods work on lists of regions, handles, tables and
 * variables. One instance exists at a time, found through current_firmware.
 */
#include "simulated_firmware.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "lib/boot_globals.h"
#include "efistub/firmware_call_forms.h"

namespace {

// Services are bare function pointers with no context argument, so they reach their instance
// through this pointer. The constructor sets it once the arena is mapped; the destructor clears
// it.
simulated_firmware* current_firmware = nullptr;

constexpr uint64_t page = efi_page_size;
// Fresh allocations up to this size come filled with allocation_fill, so
// that code relying on zeroed firmware memory shows itself.
constexpr uint64_t filled_allocation_limit = 0x400000;
constexpr uint8_t allocation_fill = 0xa5;
// Extra bytes of a descriptor beyond the record itself.
constexpr uint8_t descriptor_padding_fill = 0xcc;
// The upper half of every 32-bit firmware answer.
constexpr uint64_t garbage_upper_half = 0xbad5a17eull << 32;

simulated_firmware& sim() { return simulated_firmware::current(); }

uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }
// Address 0 becomes a null pointer, so a zero word from a 32-bit caller reaches the shared methods
// as null.
template <typename T = void>
T* at(uint64_t address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// With 4096-byte pages, 1 and 4096 bytes give 1 page and 4097 give 2. Zero bytes give 0 pages,
// which is why the pool methods raise the result to at least 1.
uint64_t round_up_pages(uint64_t bytes) { return (bytes + page - 1) / page; }

// ---- native (ms_abi) services ----------------------------------------------

efi_status EFIAPI n_allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages, uint64_t* memory) {
  // The incoming *memory is recorded too, since it carries the address limit or the wanted address
  // and is overwritten on success.
  sim().enter("AllocatePages", {type, memory_type, pages, address_of(memory), *memory});
  return sim().allocate_pages(type, memory_type, pages, memory);
}
efi_status EFIAPI n_free_pages(uint64_t memory, uint64_t pages) {
  sim().enter("FreePages", {memory, pages});
  return sim().free_pages(memory, pages);
}
efi_status EFIAPI n_get_memory_map(uint64_t* size, void* map, uint64_t* key, uint64_t* descriptor_size,
                                   uint32_t* version) {
  sim().enter("GetMemoryMap", {address_of(size), address_of(map), address_of(key), address_of(descriptor_size),
                               address_of(version)});
  return sim().get_memory_map(size, map, key, descriptor_size, version);
}
efi_status EFIAPI n_allocate_pool(uint32_t memory_type, uint64_t size, void** buffer) {
  sim().enter("AllocatePool", {memory_type, size, address_of(buffer)});
  // The shared method writes a 64-bit address, so it goes through a local; the caller's pointer
  // stays untouched when the allocation fails.
  uint64_t address = 0;
  efi_status status = sim().allocate_pool(memory_type, size, &address);
  if (status == EFI_SUCCESS) *buffer = at(address);
  return status;
}
efi_status EFIAPI n_free_pool(void* buffer) {
  sim().enter("FreePool", {address_of(buffer)});
  return sim().free_pool(address_of(buffer));
}
efi_status EFIAPI n_handle_protocol(efi_handle handle, const efi_guid* guid, void** interface) {
  sim().enter("HandleProtocol", {address_of(handle), address_of(guid), address_of(interface)});
  uint64_t found = 0;
  efi_status status = sim().handle_protocol(handle, guid, &found);
  if (status == EFI_SUCCESS) *interface = at(found);
  return status;
}
efi_status EFIAPI n_locate_handle(uint32_t search_type, const efi_guid* guid, void* key, uint64_t* size,
                                  void* buffer) {
  sim().enter("LocateHandle", {search_type, address_of(guid), address_of(key), address_of(size), address_of(buffer)});
  return sim().locate_handle(search_type, guid, size, buffer);
}
efi_status EFIAPI n_locate_device_path(const efi_guid* guid, void** path, efi_handle* device) {
  sim().enter("LocateDevicePath", {address_of(guid), address_of(path), address_of(device)});
  // The path pointer is input and output: the search starts from *path and, on success, moves it
  // past the part that matched.
  uint64_t remainder = address_of(*path), found = 0;
  efi_status status = sim().locate_device_path(guid, &remainder, &found);
  if (status == EFI_SUCCESS) {
    *path = at(remainder);
    *device = at(found);
  }
  return status;
}
efi_status EFIAPI n_install_configuration_table(const efi_guid* guid, void* table) {
  sim().enter("InstallConfigurationTable", {address_of(guid), address_of(table)});
  return sim().install_configuration_table(guid, address_of(table));
}
efi_status EFIAPI n_exit(efi_handle image, efi_status status, uint64_t data_size, uint16_t* data) {
  sim().enter("Exit", {address_of(image), status, data_size, address_of(data)});
  // sim().exit leaves by an exception in both of its cases. exit_returned is turned into an
  // ordinary return here, to play firmware whose Exit comes back; firmware_exit passes through to
  // whoever runs the stub.
  try {
    sim().exit(image, status);
  } catch (const simulated_firmware::exit_returned&) {
    return EFI_SUCCESS;
  }
}
efi_status EFIAPI n_exit_boot_services(efi_handle image, uint64_t key) {
  sim().enter("ExitBootServices", {address_of(image), key});
  return sim().exit_boot_services(image, key);
}
// No time passes; the recorded call is the whole effect, so a test reads the requested delay from
// the call list.
efi_status EFIAPI n_stall(uint64_t microseconds) {
  sim().enter("Stall", {microseconds});
  return EFI_SUCCESS;
}
efi_status EFIAPI n_disconnect_controller(efi_handle controller, efi_handle driver, efi_handle child) {
  sim().enter("DisconnectController", {address_of(controller), address_of(driver), address_of(child)});
  return EFI_SUCCESS;
}
efi_status EFIAPI n_locate_protocol(const efi_guid* guid, void* registration, void** interface) {
  sim().enter("LocateProtocol", {address_of(guid), address_of(registration), address_of(interface)});
  // Unlike HandleProtocol above, the out-parameter is written on failure as well: locate_protocol
  // leaves 0 in found, so the caller receives null.
  uint64_t found = 0;
  efi_status status = sim().locate_protocol(guid, &found);
  *interface = at(found);
  return status;
}
efi_status EFIAPI n_get_variable(const uint16_t* name, const efi_guid* vendor, uint32_t* attributes,
                                 uint64_t* size, void* data) {
  sim().enter("GetVariable", {address_of(name), address_of(vendor), address_of(attributes), address_of(size),
                              address_of(data)});
  return sim().get_variable(name, vendor, attributes, size, data);
}
efi_status EFIAPI n_set_variable(const uint16_t* name, const efi_guid* vendor, uint32_t attributes,
                                 uint64_t size, const void* data) {
  sim().enter("SetVariable", {address_of(name), address_of(vendor), attributes, size, address_of(data)});
  return sim().set_variable(name, vendor, attributes, size, data);
}
efi_status EFIAPI n_output_string(void* con_out, const uint16_t* text) {
  sim().enter("OutputString", {address_of(con_out), address_of(text)});
  sim().output_string(text);
  return EFI_SUCCESS;
}
efi_status EFIAPI n_get_rng(void* rng, const efi_guid* algorithm, uint64_t size, void* buffer) {
  sim().enter("GetRNG", {address_of(rng), address_of(algorithm), size, address_of(buffer)});
  return sim().get_rng(algorithm, size, buffer);
}
// Answers from two preset fields and does not look at base or length; the attributes are stored
// whatever the status is.
efi_status EFIAPI n_get_memory_attributes(void* protocol, uint64_t base, uint64_t length, uint64_t* attributes) {
  sim().enter("GetMemoryAttributes", {address_of(protocol), base, length, address_of(attributes)});
  *attributes = sim().memory_attributes_answer;
  return sim().attribute_status;
}
// Set and clear share one method; its first argument tells them apart in the recorded attribute
// calls.
efi_status EFIAPI n_set_memory_attributes(void* protocol, uint64_t base, uint64_t length, uint64_t attributes) {
  sim().enter("SetMemoryAttributes", {address_of(protocol), base, length, attributes});
  return sim().memory_attributes(true, base, length, attributes);
}
efi_status EFIAPI n_clear_memory_attributes(void* protocol, uint64_t base, uint64_t length, uint64_t attributes) {
  sim().enter("ClearMemoryAttributes", {address_of(protocol), base, length, attributes});
  return sim().memory_attributes(false, base, length, attributes);
}
efi_status EFIAPI n_allow_unaccepted(void* protocol) {
  sim().enter("AllowUnacceptedMemory", {address_of(protocol)});
  return sim().acceptance_status;
}
// Stands in slots of many signatures. Under the Microsoft x64 convention the caller owns the
// argument space, so a function without parameters can be called with arguments. The test is
// marked failed, but the stub goes on with EFI_UNSUPPORTED.
efi_status EFIAPI n_unexpected() {
  sim().enter("(a service the simulation does not offer)", {});
  ADD_FAILURE() << "the stub called a firmware service the simulation does not offer";
  return EFI_UNSUPPORTED;
}

// ---- 32-bit services, as their words arrive on the stack --------------------

// UINTN-wide values and out-parameters of 32-bit firmware are 32 bits wide.
uint32_t* natural_out(uint32_t word) { return at<uint32_t>(word); }
uint32_t narrow(efi_status status) { return narrow_status_32(status); }

// The memory argument points to a physical address, which is 64 bits wide on 32-bit firmware too;
// hence at<uint64_t> here and not natural_out.
uint32_t m_allocate_pages(const uint32_t* w) {
  sim().enter("AllocatePages", {w[0], w[1], w[2], w[3], *at<uint64_t>(w[3])});
  return narrow(sim().allocate_pages(w[0], w[1], w[2], at<uint64_t>(w[3])));
}
uint32_t m_free_pages(const uint32_t* w) {
  // A 64-bit argument takes two stack words, low half first: w[0] = 0x1000 and w[1] = 1 mean
  // 0x100001000. The page count therefore follows in w[2].
  uint64_t memory = w[0] | static_cast<uint64_t>(w[1]) << 32;
  sim().enter("FreePages", {memory, w[2]});
  return narrow(sim().free_pages(memory, w[2]));
}
uint32_t m_get_memory_map(const uint32_t* w) {
  sim().enter("GetMemoryMap", {w[0], w[1], w[2], w[3], w[4]});
  // Size, key and descriptor size are 32-bit for this caller, while the shared method writes
  // 64-bit values. Passing the caller's pointers straight on would overwrite the four bytes after
  // each of them.
  uint64_t size = *natural_out(w[0]), key = 0, descriptor_size = 0;
  efi_status status = sim().get_memory_map(&size, at(w[1]), &key, &descriptor_size, at<uint32_t>(w[4]));
  *natural_out(w[0]) = static_cast<uint32_t>(size);
  // For these two results the shared method has filled key and descriptor_size; the caller needs
  // the descriptor size even when its buffer was too small.
  if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) {
    *natural_out(w[2]) = static_cast<uint32_t>(key);
    *natural_out(w[3]) = static_cast<uint32_t>(descriptor_size);
  }
  return narrow(status);
}
uint32_t m_allocate_pool(const uint32_t* w) {
  sim().enter("AllocatePool", {w[0], w[1], w[2]});
  uint64_t address = 0;
  efi_status status = sim().allocate_pool(w[0], w[1], &address);
  if (status == EFI_SUCCESS) *natural_out(w[2]) = static_cast<uint32_t>(address);
  return narrow(status);
}
uint32_t m_free_pool(const uint32_t* w) {
  sim().enter("FreePool", {w[0]});
  return narrow(sim().free_pool(w[0]));
}
uint32_t m_handle_protocol(const uint32_t* w) {
  sim().enter("HandleProtocol", {w[0], w[1], w[2]});
  uint64_t found = 0;
  efi_status status = sim().handle_protocol(at(w[0]), at<efi_guid>(w[1]), &found);
  if (status == EFI_SUCCESS) *natural_out(w[2]) = static_cast<uint32_t>(found);
  return narrow(status);
}
uint32_t m_locate_handle(const uint32_t* w) {
  sim().enter("LocateHandle", {w[0], w[1], w[2], w[3], w[4]});
  // The size goes through a 64-bit local and is written back whatever the result: the needed size
  // when the buffer is too small, the old value when nothing is found.
  uint64_t size = *natural_out(w[3]);
  efi_status status = sim().locate_handle(w[0], at<efi_guid>(w[1]), &size, at(w[4]));
  *natural_out(w[3]) = static_cast<uint32_t>(size);
  return narrow(status);
}
uint32_t m_locate_device_path(const uint32_t* w) {
  sim().enter("LocateDevicePath", {w[0], w[1], w[2]});
  // The path pointer itself is a 32-bit word in the caller's memory, so it is widened for the
  // search and narrowed again on success.
  uint64_t remainder = *natural_out(w[1]), found = 0;
  efi_status status = sim().locate_device_path(at<efi_guid>(w[0]), &remainder, &found);
  if (status == EFI_SUCCESS) {
    *natural_out(w[1]) = static_cast<uint32_t>(remainder);
    *natural_out(w[2]) = static_cast<uint32_t>(found);
  }
  return narrow(status);
}
uint32_t m_install_configuration_table(const uint32_t* w) {
  sim().enter("InstallConfigurationTable", {w[0], w[1]});
  return narrow(sim().install_configuration_table(at<efi_guid>(w[0]), w[1]));
}
uint32_t m_exit(const uint32_t* w) {
  sim().enter("Exit", {w[0], w[1], w[2], w[3]});
  try {
    // The status word is widened first, so that the exception carries the same status value for
    // both firmware widths.
    sim().exit(at(w[0]), widen_status_32(w[1]));
  } catch (const simulated_firmware::exit_returned&) {
    return 0;
  }
}
uint32_t m_exit_boot_services(const uint32_t* w) {
  sim().enter("ExitBootServices", {w[0], w[1]});
  return narrow(sim().exit_boot_services(at(w[0]), w[1]));
}
uint32_t m_stall(const uint32_t* w) {
  sim().enter("Stall", {w[0]});
  return 0;
}
uint32_t m_disconnect_controller(const uint32_t* w) {
  sim().enter("DisconnectController", {w[0], w[1], w[2]});
  return 0;
}
uint32_t m_locate_protocol(const uint32_t* w) {
  sim().enter("LocateProtocol", {w[0], w[1], w[2]});
  uint64_t found = 0;
  efi_status status = sim().locate_protocol(at<efi_guid>(w[0]), &found);
  *natural_out(w[2]) = static_cast<uint32_t>(found);
  return narrow(status);
}
uint32_t m_get_variable(const uint32_t* w) {
  sim().enter("GetVariable", {w[0], w[1], w[2], w[3], w[4]});
  uint64_t size = *natural_out(w[3]);
  // An attributes word of 0 becomes a null pointer, which the shared method skips. The size is
  // stored back on every result, so a too-small buffer learns what it needs.
  efi_status status = sim().get_variable(at<uint16_t>(w[0]), at<efi_guid>(w[1]), at<uint32_t>(w[2]), &size, at(w[4]));
  *natural_out(w[3]) = static_cast<uint32_t>(size);
  return narrow(status);
}
uint32_t m_set_variable(const uint32_t* w) {
  sim().enter("SetVariable", {w[0], w[1], w[2], w[3], w[4]});
  return narrow(sim().set_variable(at<uint16_t>(w[0]), at<efi_guid>(w[1]), w[2], w[3], at(w[4])));
}
uint32_t m_output_string(const uint32_t* w) {
  sim().enter("OutputString", {w[0], w[1]});
  sim().output_string(at<uint16_t>(w[1]));
  return 0;
}
uint32_t m_get_rng(const uint32_t* w) {
  sim().enter("GetRNG", {w[0], w[1], w[2], w[3]});
  return narrow(sim().get_rng(at<efi_guid>(w[1]), w[2], at(w[3])));
}
// Rebuilds a 64-bit argument from its two stack words: join(0x2000, 1) is 0x100002000.
uint64_t join(uint32_t low, uint32_t high) { return low | static_cast<uint64_t>(high) << 32; }
// Words are the protocol, base in two, length in two, then one pointer. The value behind that
// pointer is 64 bits wide in both layouts.
uint32_t m_get_memory_attributes(const uint32_t* w) {
  sim().enter("GetMemoryAttributes", {w[0], join(w[1], w[2]), join(w[3], w[4]), w[5]});
  *at<uint64_t>(w[5]) = sim().memory_attributes_answer;
  return narrow(sim().attribute_status);
}
// Three 64-bit arguments after the protocol word use seven words, which still fits the eight that
// firmware_call_32 carries.
uint32_t m_set_memory_attributes(const uint32_t* w) {
  sim().enter("SetMemoryAttributes", {w[0], join(w[1], w[2]), join(w[3], w[4]), join(w[5], w[6])});
  return narrow(sim().memory_attributes(true, join(w[1], w[2]), join(w[3], w[4]), join(w[5], w[6])));
}
uint32_t m_clear_memory_attributes(const uint32_t* w) {
  sim().enter("ClearMemoryAttributes", {w[0], join(w[1], w[2]), join(w[3], w[4]), join(w[5], w[6])});
  return narrow(sim().memory_attributes(false, join(w[1], w[2]), join(w[3], w[4]), join(w[5], w[6])));
}
uint32_t m_allow_unaccepted(const uint32_t* w) {
  sim().enter("AllowUnacceptedMemory", {w[0]});
  return narrow(sim().acceptance_status);
}
// Records all eight words as they arrived, so a test can check how the thunk passes arguments. It
// has no n_ counterpart and no table slot; mixed_probe_function hands out its token.
uint32_t m_probe(const uint32_t* w) {
  sim().enter("Probe", {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]});
  return sim().probe_answer;
}
uint32_t m_unexpected(const uint32_t*) {
  sim().enter("(a service the simulation does not offer)", {});
  ADD_FAILURE() << "the stub called a firmware service the simulation does not offer";
  return narrow(EFI_UNSUPPORTED);
}

// A 32-bit function's address in the tables: a token naming its decoder.
using mixed_service = uint32_t (*)(const uint32_t* words);
// Host function addresses may not fit a 32-bit slot, so the slot holds token_base plus the
// service's index; FreePages, index 2, is 0xfe000002.
constexpr uint32_t token_base = 0xfe000000;
// Indexed by service_id, so the order here must follow the enum below exactly. A new service needs
// a row here and an enumerator at the same position.
const mixed_service mixed_services[] = {
    m_unexpected,          m_allocate_pages,        m_free_pages,          m_get_memory_map,
    m_allocate_pool,       m_free_pool,             m_handle_protocol,     m_locate_handle,
    m_locate_device_path,  m_install_configuration_table, m_exit,          m_exit_boot_services,
    m_stall,               m_disconnect_controller, m_locate_protocol,     m_get_variable,
    m_set_variable,        m_output_string,         m_get_rng,             m_get_memory_attributes,
    m_set_memory_attributes, m_clear_memory_attributes, m_probe, m_allow_unaccepted,
};
// The names matter as well as the order: SLOT pastes a service name onto s_ and n_, so both must
// exist under the same name. service_count must stay last.
enum service_id : uint32_t {
  s_unexpected, s_allocate_pages, s_free_pages, s_get_memory_map, s_allocate_pool, s_free_pool,
  s_handle_protocol, s_locate_handle, s_locate_device_path, s_install_configuration_table, s_exit,
  s_exit_boot_services, s_stall, s_disconnect_controller, s_locate_protocol, s_get_variable,
  s_set_variable, s_output_string, s_get_rng, s_get_memory_attributes, s_set_memory_attributes,
  s_clear_memory_attributes, s_probe, s_allow_unaccepted, service_count,
};
// Compares the number of entries only; two swapped rows would compile and send calls to the wrong
// decoder.
static_assert(sizeof mixed_services / sizeof mixed_services[0] == service_count);

// The slot value of a service in layout W.
template <typename W>
W slot(void* native, service_id id);
// 64-bit code calls the n_ function directly, so the real address goes in and the id is not
// needed.
template <>
uint64_t slot<uint64_t>(void* native, service_id) {
  return address_of(native);
}
// 32-bit code goes through firmware_call_32, so the token goes in and the native function is not
// needed.
template <>
uint32_t slot<uint32_t>(void*, service_id id) {
  return token_base + id;
}
// Takes the layout explicitly because the return type alone depends on it; SLOT(uint32_t, stall)
// yields token_base + s_stall.
#define SLOT(W, name) slot<W>(reinterpret_cast<void*>(&n_##name), s_##name)

// Narrows an address for a record in layout W. For 32-bit layouts any bit above the low 32 fails
// the test, but the truncated value is still returned. For 64-bit layouts the check is compiled
// out.
template <typename W>
W word_of(uint64_t address) {
  if constexpr (sizeof(W) < sizeof(uint64_t))
    EXPECT_EQ(address >> (8 * sizeof(W)), 0u) << "a firmware record above the layout's reach";
  return static_cast<W>(address);
}

// ucontext plumbing for run_on_low_stack.
ucontext_t caller_context, body_context;
// makecontext passes only int arguments portably, so the body to run is handed to the trampoline
// through this variable.
const std::function<void()>* low_stack_body;
std::exception_ptr low_stack_error;
// An exception cannot unwind from one context's stack into another's. It is caught at the bottom
// of the low stack and kept for run_on_low_stack to throw again on the caller's stack.
void low_stack_trampoline() {
  try {
    (*low_stack_body)();
  } catch (...) {
    low_stack_error = std::current_exception();
  }
}

}  // namespace

// The host stand-in for the thunk.
extern "C" uint64_t firmware_call_32(uint64_t function, uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3,
                                     uint64_t w4, uint64_t w5, uint64_t w6, uint64_t w7) {
  const uint64_t words[8] = {w0, w1, w2, w3, w4, w5, w6, w7};
  uint32_t low[8];
  // Checks each word before narrowing it. A pointer such as 0x100000010 would reach real 32-bit
  // firmware as 0x10, so the test fails here, and the call then continues with the low half as
  // that firmware would see it.
  for (int i = 0; i < 8; i++) {
    if (words[i] >> 32)
      ADD_FAILURE() << "word " << i << " of a 32-bit firmware call is 0x" << std::hex << words[i]
                    << ": at or above 4 GiB, the firmware would see only its low half";
    low[i] = static_cast<uint32_t>(words[i]);
  }
  // Checked here and not through sim(), which would throw; the caller gets an error status and the
  // test is marked failed.
  EXPECT_NE(current_firmware, nullptr) << "a 32-bit firmware call without a simulated firmware";
  if (!current_firmware) return garbage_upper_half | narrow_status_32(EFI_UNSUPPORTED);
  EXPECT_FALSE(current_firmware->is_64()) << "a mixed-form call on 64-bit firmware";
  // Unsigned wraparound folds both bounds into one later test: a function below token_base, such
  // as 0x1000, becomes 0x2001000, far above service_count.
  uint32_t id = static_cast<uint32_t>(function) - token_base;
  // Index among the services added by add_mixed_service, whose tokens follow the built-in ones.
  // The subtraction wraps for built-in tokens, so the condition below first requires a token of at
  // least token_base + service_count.
  const uint64_t added = static_cast<uint32_t>(function) - token_base - uint64_t{service_count};
  if (!(function >> 32) && static_cast<uint32_t>(function) >= token_base + service_count &&
      added < current_firmware->added_mixed_services.size())
    return garbage_upper_half | current_firmware->added_mixed_services[added](low);
  // A function with upper bits set is no token, even if its low half looks like one.
  if (function >> 32 || id >= service_count) {
    ADD_FAILURE() << "a 32-bit firmware call to 0x" << std::hex << function << ", which names no service";
    return garbage_upper_half | narrow_status_32(EFI_UNSUPPORTED);
  }
  // The upper half of the answer is garbage on purpose: a caller that takes the full 64 bits as
  // the status, without narrowing, gets a wrong value.
  return garbage_upper_half | mixed_services[id](low);
}

// A byte comparison is exact here, as the record's fields (4, 2, 2 and 8 bytes) leave no padding.
bool operator==(const efi_guid& a, const efi_guid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The text has 36 characters plus the terminator, so 40 bytes hold it. guid_key uses the same
// text, so it must stay unique per GUID.
std::string describe_guid(const efi_guid& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

// The token encodes the position in the vector, so entries may be appended but not removed or
// reordered while tables hold tokens. With 24 built-in services the first added one gets
// 0xfe000018.
uint32_t simulated_firmware::add_mixed_service(mixed_decoder decoder) {
  added_mixed_services.push_back(std::move(decoder));
  return token_base + service_count + static_cast<uint32_t>(added_mixed_services.size() - 1);
}

uint32_t simulated_firmware::mixed_probe_function() { return token_base + s_probe; }

std::string simulated_firmware::guid_key(const efi_guid& guid) { return describe_guid(guid); }

simulated_firmware& simulated_firmware::current() {
  if (!current_firmware) throw std::logic_error("no simulated firmware");
  return *current_firmware;
}

simulated_firmware::simulated_firmware(firmware_width width) : width_(width) {
  if (current_firmware) throw std::logic_error("one simulated firmware at a time");
  // MAP_FIXED_NOREPLACE fails if something already occupies the range, where plain MAP_FIXED would
  // silently replace it. MAP_NORESERVE keeps the large, mostly untouched arena from reserving swap
  // space.
  arena_ = mmap(at(arena_base), arena_size, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  // Kernels that do not know MAP_FIXED_NOREPLACE treat the address as a hint and may map
  // elsewhere, so the returned address is compared as well.
  if (arena_ == MAP_FAILED || address_of(arena_) != arena_base)
    throw std::runtime_error("the simulated firmware's arena cannot be mapped at its address");
  current_firmware = this;
  // The firmware's own area is listed as boot-services data, so the allocator does not hand out
  // the tables, and the memory map shows them. Free memory follows it and ends 0x10000000 bytes
  // above arena_base.
  regions = {{EfiBootServicesData, arena_base, firmware_area_size / page},
             {EfiConventionalMemory, arena_base + firmware_area_size, (0x10000000 - firmware_area_size) / page}};
  if (is_64())
    build_tables<uint64_t>();
  else
    build_tables<uint32_t>();
  // The stub's code finds the firmware through these two globals. The old values are kept so that
  // the destructor can put them back.
  previous_system_table_ = firmware_system_table_pointer;
  previous_native_ = native_firmware_calls;
  firmware_system_table_pointer = system_table_;
  native_firmware_calls = is_64() ? 1 : 0;
}

// The globals are restored before the arena is unmapped, so they do not go on pointing at tables
// that are gone.
simulated_firmware::~simulated_firmware() {
  firmware_system_table_pointer = previous_system_table_;
  native_firmware_calls = previous_native_;
  current_firmware = nullptr;
  munmap(arena_, arena_size);
}

void* simulated_firmware::firmware_allocate(uint64_t bytes, uint64_t alignment) {
  // A bump allocator: blocks are not given back until the arena goes. Rounding up with a mask
  // needs a power-of-two alignment; with 0x15 bytes used and alignment 8 the block starts at
  // offset 0x18.
  uint64_t offset = (firmware_area_used_ + alignment - 1) & ~(alignment - 1);
  // The top low_stack_size bytes of the firmware area belong to run_on_low_stack and must stay out
  // of reach of the records.
  if (offset + bytes > firmware_area_size - low_stack_size) throw std::runtime_error("firmware area full");
  firmware_area_used_ = offset + bytes;
  void* p = at(arena_base + offset);
  std::memset(p, 0, bytes);
  return p;
}

// Writes the tables in the layout of W, both the records and the slots in them. The records come
// from the arena, so the pointers between them fit 32-bit words.
template <typename W>
void simulated_firmware::build_tables() {
  auto* st = static_cast<efi_system_table<W>*>(firmware_allocate(sizeof(efi_system_table<W>)));
  auto* bs = static_cast<efi_boot_services<W>*>(firmware_allocate(sizeof(efi_boot_services<W>)));
  auto* rt = static_cast<efi_runtime_services<W>*>(firmware_allocate(sizeof(efi_runtime_services<W>)));
  auto* con_out = static_cast<efi_simple_text_output<W>*>(firmware_allocate(sizeof(efi_simple_text_output<W>)));
  auto* image = static_cast<efi_loaded_image<W>*>(firmware_allocate(sizeof(efi_loaded_image<W>)));
  system_table_ = st;
  loaded_image_ = image;

  // Every slot first names the refusing service.
  W unexpected = slot<W>(reinterpret_cast<void*>(&n_unexpected), s_unexpected);
  // Walks the members as an array of W, which relies on every member from raise_tpl to
  // create_event_ex being one slot of type W with nothing between them. The real services must be
  // filled in after this.
  for (W* s = &bs->raise_tpl; s <= &bs->create_event_ex; s++) *s = unexpected;
  for (W* s = &rt->get_time; s <= &rt->query_variable_info; s++) *s = unexpected;
  // Stops before mode, which is a data pointer and not a service.
  for (W* s = &con_out->reset; s < &con_out->mode; s++) *s = unexpected;

  bs->header.signature = 0x56524553544f4f42ull;  // "BOOTSERV"
  bs->allocate_pages = SLOT(W, allocate_pages);
  bs->free_pages = SLOT(W, free_pages);
  bs->get_memory_map = SLOT(W, get_memory_map);
  bs->allocate_pool = SLOT(W, allocate_pool);
  bs->free_pool = SLOT(W, free_pool);
  bs->handle_protocol = SLOT(W, handle_protocol);
  bs->locate_handle = SLOT(W, locate_handle);
  bs->locate_device_path = SLOT(W, locate_device_path);
  bs->install_configuration_table = SLOT(W, install_configuration_table);
  bs->exit = SLOT(W, exit);
  bs->exit_boot_services = SLOT(W, exit_boot_services);
  bs->stall = SLOT(W, stall);
  bs->disconnect_controller = SLOT(W, disconnect_controller);
  bs->locate_protocol = SLOT(W, locate_protocol);
  rt->header.signature = 0x56524553544e5552ull;  // "RUNTSERV"
  rt->get_variable = SLOT(W, get_variable);
  rt->set_variable = SLOT(W, set_variable);
  con_out->output_string = SLOT(W, output_string);

  st->header.signature = efi_system_table_signature;
  st->header.revision = 0x00020046;
  st->header.header_size = sizeof *st;
  st->boot_services = word_of<W>(address_of(bs));
  st->runtime_services = word_of<W>(address_of(rt));
  st->con_out = word_of<W>(address_of(con_out));
  // install_configuration_table rewrites this array in place and the pointer to it does not
  // change, so the number of entries must stay within the capacity.
  constexpr int table_capacity = 64;
  st->configuration_table = word_of<W>(address_of(firmware_allocate(table_capacity * sizeof(efi_configuration_entry<W>))));

  // A handle is just a distinct address for its holder to compare; nothing is stored in these
  // bytes.
  image_handle_ = firmware_allocate(16);
  image->revision = 0x1000;
  image->system_table = word_of<W>(address_of(st));
  // Registering the loaded-image record on the image's own handle lets the stub find it with
  // HandleProtocol.
  handles.push_back({image_handle_, {{loaded_image_protocol_guid, loaded_image_}}});
  // Must come after system_table_ is set above, because it stores the pointer into that table.
  set_firmware_vendor(u"EDK II");
}

void simulated_firmware::set_firmware_vendor(const std::u16string& vendor) {
  // Room for one more unit than the text has: the memory comes zeroed, so the last unit is the
  // terminator. Six characters take 14 bytes. A later call allocates anew and leaves the earlier
  // text in place.
  vendor_text_ = static_cast<uint16_t*>(firmware_allocate((vendor.size() + 1) * 2, 2));
  std::memcpy(vendor_text_, vendor.data(), vendor.size() * 2);
  if (is_64())
    static_cast<efi_system_table<uint64_t>*>(system_table_)->firmware_vendor = address_of(vendor_text_);
  else
    static_cast<efi_system_table<uint32_t>*>(system_table_)->firmware_vendor = word_of<uint32_t>(address_of(vendor_text_));
}

void simulated_firmware::set_revision(uint32_t revision) {
  // The header is the first member of the system table in both layouts, so the revision can be set
  // without asking for the width.
  static_cast<efi_table_header*>(system_table_)->revision = revision;
}

// Stores the bytes as given, with no terminator added, so a test can present odd lengths or
// unterminated text. Empty input gives a null pointer and size 0.
void simulated_firmware::set_load_options_bytes(const std::vector<uint8_t>& bytes) {
  void* copy = bytes.empty() ? nullptr : firmware_allocate(bytes.size(), 2);
  if (copy) std::memcpy(copy, bytes.data(), bytes.size());
  if (is_64()) {
    auto* image = static_cast<efi_loaded_image<uint64_t>*>(loaded_image_);
    image->load_options = address_of(copy);
    image->load_options_size = static_cast<uint32_t>(bytes.size());
  } else {
    auto* image = static_cast<efi_loaded_image<uint32_t>*>(loaded_image_);
    image->load_options = word_of<uint32_t>(address_of(copy));
    image->load_options_size = static_cast<uint32_t>(bytes.size());
  }
}

void simulated_firmware::set_load_options(const std::u16string& text) {
  std::vector<uint8_t> bytes(text.size() * 2);
  // Two bytes per unit and no terminator: "ab" becomes 4 bytes. The guard avoids a memcpy with the
  // possibly null data() of an empty vector.
  if (!bytes.empty()) std::memcpy(bytes.data(), text.data(), bytes.size());
  set_load_options_bytes(bytes);
}

// Appends without looking for the GUID, so adding one twice yields two entries, unlike a firmware
// call, which replaces the first. It reports no map change either.
void simulated_firmware::add_configuration_table(const efi_guid& guid, uint64_t table) {
  configuration_tables.push_back({guid, table});
  install_configuration_table(nullptr, 0);  // rewrites the array only
}

// Order counts: handles are searched in the order they were added, and protocols in the order
// given. The interface pointers are kept as they are, so their records must outlive the handle's
// use.
efi_handle simulated_firmware::add_handle(std::vector<std::pair<efi_guid, void*>> protocols) {
  efi_handle handle = firmware_allocate(16);
  handles.push_back({handle, std::move(protocols)});
  return handle;
}

// The record is listed in located_protocols and not on a handle, so LocateProtocol finds it while
// HandleProtocol and LocateHandle do not. GetInfo refuses; only GetRNG is answered.
void* simulated_firmware::add_rng_protocol() {
  if (is_64()) {
    auto* p = static_cast<efi_rng_protocol<uint64_t>*>(firmware_allocate(sizeof(efi_rng_protocol<uint64_t>)));
    p->get_info = slot<uint64_t>(reinterpret_cast<void*>(&n_unexpected), s_unexpected);
    p->get_rng = SLOT(uint64_t, get_rng);
    rng_ = p;
  } else {
    auto* p = static_cast<efi_rng_protocol<uint32_t>*>(firmware_allocate(sizeof(efi_rng_protocol<uint32_t>)));
    p->get_info = token_base + s_unexpected;
    p->get_rng = SLOT(uint32_t, get_rng);
    rng_ = p;
  }
  located_protocols.push_back({rng_protocol_guid, rng_});
  return rng_;
}

void* simulated_firmware::add_memory_attribute_protocol() {
  if (is_64()) {
    auto* p = static_cast<efi_memory_attribute_protocol<uint64_t>*>(
        firmware_allocate(sizeof(efi_memory_attribute_protocol<uint64_t>)));
    p->get_memory_attributes = SLOT(uint64_t, get_memory_attributes);
    p->set_memory_attributes = SLOT(uint64_t, set_memory_attributes);
    p->clear_memory_attributes = SLOT(uint64_t, clear_memory_attributes);
    memory_attribute_ = p;
  } else {
    auto* p = static_cast<efi_memory_attribute_protocol<uint32_t>*>(
        firmware_allocate(sizeof(efi_memory_attribute_protocol<uint32_t>)));
    p->get_memory_attributes = SLOT(uint32_t, get_memory_attributes);
    p->set_memory_attributes = SLOT(uint32_t, set_memory_attributes);
    p->clear_memory_attributes = SLOT(uint32_t, clear_memory_attributes);
    memory_attribute_ = p;
  }
  located_protocols.push_back({memory_attribute_protocol_guid, memory_attribute_});
  return memory_attribute_;
}

void* simulated_firmware::add_acceptance_protocol() {
  void* p;
  if (is_64()) {
    auto* record = static_cast<efi_memory_acceptance_protocol<uint64_t>*>(
        firmware_allocate(sizeof(efi_memory_acceptance_protocol<uint64_t>)));
    record->allow_unaccepted_memory = SLOT(uint64_t, allow_unaccepted);
    p = record;
  } else {
    auto* record = static_cast<efi_memory_acceptance_protocol<uint32_t>*>(
        firmware_allocate(sizeof(efi_memory_acceptance_protocol<uint32_t>)));
    record->allow_unaccepted_memory = SLOT(uint32_t, allow_unaccepted);
    p = record;
  }
  located_protocols.push_back({acceptance_protocol_guid, p});
  return p;
}

// Works per UTF-16 unit: a non-ASCII letter such as é gives one question mark, a character stored
// as a surrogate pair gives two.
std::string simulated_firmware::console_utf8() const {
  std::string text;
  for (char16_t c : console_text) text += c < 0x80 ? static_cast<char>(c) : '?';
  return text;
}

int simulated_firmware::count_calls(const std::string& service) const {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                        [&](const firmware_call_record& c) { return c.service == service; }));
}

// The services call this before acting, so calls that fail are in the list too. After the exit the
// test is marked failed, yet the call is still recorded and carried out; runtime services such as
// GetVariable are no exception.
void simulated_firmware::enter(const char* service, std::vector<uint64_t> arguments) {
  if (boot_services_exited)
    ADD_FAILURE() << "firmware call after a successful ExitBootServices: " << service;
  calls.push_back({service, std::move(arguments)});
}

// Runs body on a stack inside the arena, so that the addresses of its locals fit the 32-bit words
// that firmware_call_32 checks. The contexts and the stack are shared, so calls must not nest.
void simulated_firmware::run_on_low_stack(const std::function<void()>& body) {
  uint8_t* stack = at<uint8_t>(arena_base + firmware_area_size - low_stack_size);
  low_stack_body = &body;
  low_stack_error = nullptr;
  // makecontext only alters an existing context, so getcontext has to fill it first.
  getcontext(&body_context);
  body_context.uc_stack.ss_sp = stack;
  body_context.uc_stack.ss_size = low_stack_size;
  // When the trampoline returns, control resumes in caller_context, which swapcontext saves below,
  // and so arrives just after that call.
  body_context.uc_link = &caller_context;
  makecontext(&body_context, low_stack_trampoline, 0);
  swapcontext(&caller_context, &body_context);
  if (low_stack_error) std::rethrow_exception(low_stack_error);
}

// ---- memory -------------------------------------------------------------------

bool simulated_firmware::region_allocation(uint32_t memory_type, uint64_t pages, uint64_t low, uint64_t high,
                                           bool exact, uint64_t* address) {
  // With exact set, the block must start at low and high is ignored. Otherwise high is the last
  // address the block may touch, inclusive, and low is ignored. Callers pass a page count above
  // zero.
  const uint64_t bytes = pages * page;
  // The highest fitting place, as firmware allocating top-down chooses.
  std::optional<size_t> chosen;
  uint64_t place = 0;
  for (size_t i = 0; i < regions.size(); i++) {
    const memory_region& r = regions[i];
    // Skipping regions with too few pages also keeps end - bytes below from dropping under the
    // region's start.
    if (r.type != EfiConventionalMemory || r.pages < pages) continue;
    const uint64_t end = r.start + r.pages * page;
    uint64_t candidate;
    if (exact) {
      if (low < r.start || low + bytes > end) continue;
      candidate = low;
    } else {
      // Comparing high with the start first keeps the subtraction from wrapping for regions that
      // lie above the limit.
      if (high < r.start || high - r.start < bytes - 1) continue;
      // Takes the lower of two tops: the region's end and the limit rounded down to a page. With
      // high 0x4fff and 0x2000 bytes the limit gives 0x3000, so the block ends exactly at 0x4fff.
      // Subtracting before adding 1 avoids overflow when high is ~0.
      uint64_t top = std::min(end - bytes, ((high - bytes + 1) & ~(page - 1)));
      if (top < r.start) continue;
      candidate = top;
    }
    if (!chosen || candidate > place) {
      chosen = i;
      place = candidate;
    }
  }
  if (!chosen) return false;
  // A copy and not a reference, because the entry is erased on the next line and its bounds are
  // still needed.
  memory_region r = regions[*chosen];
  regions.erase(regions.begin() + static_cast<long>(*chosen));
  const uint64_t end = r.start + r.pages * page;
  // The region splits into up to three parts, and empty ones are left out. Two pages at the top of
  // eight free pages from 0x1000 leave six free pages there and an allocated region at 0x7000. The
  // parts keep the region's attribute.
  if (place > r.start) regions.push_back({EfiConventionalMemory, r.start, (place - r.start) / page, r.attribute});
  regions.push_back({memory_type, place, pages, r.attribute});
  if (place + bytes < end) regions.push_back({EfiConventionalMemory, place + bytes, (end - place - bytes) / page, r.attribute});
  // Keeps the list ascending by address, which free_pages relies on when it compares neighbours to
  // join them.
  std::sort(regions.begin(), regions.end(), [](const memory_region& a, const memory_region& b) { return a.start < b.start; });
  // A region may lie outside the arena, where no memory backs it, so the fill is limited to blocks
  // wholly inside.
  if (place >= arena_base && place + bytes <= arena_base + arena_size && bytes <= filled_allocation_limit)
    std::memset(at(place), allocation_fill, bytes);
  *address = place;
  mark_map_changed();
  return true;
}

efi_status simulated_firmware::allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages, uint64_t* memory) {
  // A preset failure answers before the arguments are looked at and is not used up, so it holds
  // for later calls until the test clears it. allocate_pool honours it too.
  if (allocation_failure) return *allocation_failure;
  if (pages == 0 || !memory) return EFI_INVALID_PARAMETER;
  uint64_t address = 0;
  bool found = false;
  switch (type) {
    case AllocateAnyPages:
      // 32-bit firmware must not hand out memory its caller cannot address, so the limit there is
      // the last byte below 4 GiB.
      found = region_allocation(memory_type, pages, 0, is_64() ? ~0ull : 0xffffffffull, false, &address);
      break;
    case AllocateMaxAddress:
      // The incoming value is the highest address the block may use, and is replaced by the
      // block's start on success.
      found = region_allocation(memory_type, pages, 0, *memory, false, &address);
      break;
    case AllocateAddress:
      if (*memory & (page - 1)) return EFI_INVALID_PARAMETER;
      found = region_allocation(memory_type, pages, *memory, 0, true, &address);
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (!found) return type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  *memory = address;
  return EFI_SUCCESS;
}

// The range must lie within one region that is not free; a range across two neighbouring
// allocations is refused even if both are allocated. Freeing the middle page of three leaves one
// allocated page on either side.
efi_status simulated_firmware::free_pages(uint64_t memory, uint64_t pages) {
  const uint64_t end = memory + pages * page;
  for (size_t i = 0; i < regions.size(); i++) {
    memory_region r = regions[i];
    const uint64_t r_end = r.start + r.pages * page;
    if (r.type == EfiConventionalMemory || memory < r.start || end > r_end) continue;
    regions.erase(regions.begin() + static_cast<long>(i));
    if (memory > r.start) regions.push_back({r.type, r.start, (memory - r.start) / page, r.attribute});
    regions.push_back({EfiConventionalMemory, memory, pages, r.attribute});
    if (end < r_end) regions.push_back({r.type, end, (r_end - end) / page, r.attribute});
    std::sort(regions.begin(), regions.end(), [](const memory_region& a, const memory_region& b) { return a.start < b.start; });
    // Neighbouring free memory joins up again.
    for (size_t j = 0; j + 1 < regions.size();) {
      memory_region& a = regions[j];
      const memory_region& b = regions[j + 1];
      if (a.type == EfiConventionalMemory && b.type == EfiConventionalMemory && a.attribute == b.attribute &&
          a.start + a.pages * page == b.start) {
        a.pages += b.pages;
        regions.erase(regions.begin() + static_cast<long>(j) + 1);
      } else {
        j++;
      }
    }
    mark_map_changed();
    return EFI_SUCCESS;
  }
  ADD_FAILURE() << "FreePages of 0x" << std::hex << memory << " (" << pages << " pages), which is not allocated";
  return EFI_NOT_FOUND;
}

efi_status simulated_firmware::get_memory_map(uint64_t* size, void* map, uint64_t* key, uint64_t* descriptor_size,
                                              uint32_t* version) {
  // Runs before anything is measured, so a test can change the map between the stub's sizing call
  // and the call that fills the buffer.
  if (on_get_memory_map) on_get_memory_map();
  if (!size) return EFI_INVALID_PARAMETER;
  const uint64_t needed = regions.size() * descriptor_stride;
  *descriptor_size = descriptor_stride;
  *key = map_key;
  if (version) *version = descriptor_version;
  // A null map counts as a size query whatever *size says. The stride and key are already stored,
  // so the caller can work out a larger buffer from the stride.
  if (*size < needed || !map) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  uint8_t* out = static_cast<uint8_t*>(map);
  for (const memory_region& r : regions) {
    // Fills the whole stride before the record is copied in, so a reader that steps by the
    // record's size instead of the reported descriptor size soon reads padding.
    std::memset(out, descriptor_padding_fill, descriptor_stride);
    efi_memory_descriptor d{};
    d.type = r.type;
    d.physical_start = r.start;
    d.virtual_start = 0;
    d.number_of_pages = r.pages;
    d.attribute = r.attribute;
    // The smaller of the two sizes is copied, so a stride shorter than the record does not spill
    // into the next descriptor.
    std::memcpy(out, &d, std::min<uint64_t>(sizeof d, descriptor_stride));
    out += descriptor_stride;
  }
  *size = needed;
  return EFI_SUCCESS;
}

efi_status simulated_firmware::allocate_pool(uint32_t memory_type, uint64_t size, uint64_t* buffer) {
  if (allocation_failure) return *allocation_failure;
  if (pool_failure) return *pool_failure;
  uint64_t address = 0;
  const uint64_t high = is_64() ? ~0ull : 0xffffffffull;
  // Pool memory is handed out in whole pages: 5000 bytes take 2 pages, and a zero-byte request
  // still takes 1 so that it gets an address of its own.
  if (!region_allocation(memory_type, std::max<uint64_t>(round_up_pages(size), 1), 0, high, false, &address))
    return EFI_OUT_OF_RESOURCES;
  // Keeps the size in bytes; free_pool computes the page count from it and must use the same
  // formula as the allocation above.
  pool[address] = size;
  *buffer = address;
  return EFI_SUCCESS;
}

efi_status simulated_firmware::free_pool(uint64_t buffer) {
  auto it = pool.find(buffer);
  if (it == pool.end()) {
    ADD_FAILURE() << "FreePool of 0x" << std::hex << buffer << ", which is no pool allocation";
    return EFI_INVALID_PARAMETER;
  }
  uint64_t pages = std::max<uint64_t>(round_up_pages(it->second), 1);
  // The entry goes before the pages do, so a second FreePool of the same buffer is caught by the
  // lookup above.
  pool.erase(it);
  return free_pages(buffer, pages);
}

// ---- protocols, tables, variables, console ---------------------------------------

efi_status simulated_firmware::handle_protocol(efi_handle handle, const efi_guid* guid, uint64_t* interface) {
  for (const handle_entry& h : handles) {
    if (h.handle != handle) continue;
    for (const auto& [g, i] : h.protocols)
      if (g == *guid) {
        *interface = address_of(i);
        return EFI_SUCCESS;
      }
    // Two failures are kept apart: a known handle without the protocol gives EFI_UNSUPPORTED, an
    // unknown handle EFI_INVALID_PARAMETER.
    return EFI_UNSUPPORTED;
  }
  return EFI_INVALID_PARAMETER;
}

efi_status simulated_firmware::locate_handle(uint32_t search_type, const efi_guid* guid, uint64_t* size, void* buffer) {
  if (search_type != ByProtocol || !guid) {
    ADD_FAILURE() << "LocateHandle other than by protocol";
    return EFI_INVALID_PARAMETER;
  }
  std::vector<efi_handle> found;
  for (const handle_entry& h : handles)
    for (const auto& protocol : h.protocols)
      if (protocol.first == *guid) {
        found.push_back(h.handle);
        // One match is enough, so a handle that lists the protocol twice is still reported once.
        break;
      }
  if (found.empty()) return EFI_NOT_FOUND;
  // Handles are stored in the firmware's own width, so three of them need 24 bytes on 64-bit
  // firmware and 12 on 32-bit.
  const uint64_t width = is_64() ? 8 : 4;
  const uint64_t needed = found.size() * width;
  if (*size < needed || !buffer) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < found.size(); i++) {
    if (is_64())
      static_cast<uint64_t*>(buffer)[i] = address_of(found[i]);
    else
      static_cast<uint32_t*>(buffer)[i] = word_of<uint32_t>(address_of(found[i]));
  }
  *size = needed;
  return EFI_SUCCESS;
}

efi_status simulated_firmware::locate_protocol(const efi_guid* guid, uint64_t* interface) {
  *interface = 0;
  // Protocols registered without a handle take precedence; after them the first handle carrying
  // the GUID answers.
  for (const auto& [g, i] : located_protocols)
    if (g == *guid) {
      *interface = address_of(i);
      return EFI_SUCCESS;
    }
  for (const handle_entry& h : handles)
    for (const auto& [g, i] : h.protocols)
      if (g == *guid) {
        *interface = address_of(i);
        return EFI_SUCCESS;
      }
  return EFI_NOT_FOUND;
}

efi_status simulated_firmware::install_configuration_table(const efi_guid* guid, uint64_t table) {
  efi_status status = EFI_SUCCESS;
  // Table 0 removes the entry, a known GUID is updated in place, and a new one is appended. A null
  // GUID skips this and just rewrites the firmware's array.
  if (guid) {
    auto it = std::find_if(configuration_tables.begin(), configuration_tables.end(),
                           [&](const configuration_entry& e) { return e.guid == *guid; });
    if (table == 0) {
      if (it == configuration_tables.end())
        status = EFI_NOT_FOUND;
      else
        configuration_tables.erase(it);
    } else if (it != configuration_tables.end()) {
      it->table = table;
    } else {
      configuration_tables.push_back({*guid, table});
    }
  }
  // The array is written again from the list in full, even if the removal found nothing, so the
  // count and the entries agree with the list. The width decides the shape of an entry.
  if (is_64()) {
    auto* st = static_cast<efi_system_table<uint64_t>*>(system_table_);
    auto* array = at<efi_configuration_entry<uint64_t>>(st->configuration_table);
    for (size_t i = 0; i < configuration_tables.size(); i++)
      array[i] = {configuration_tables[i].guid, configuration_tables[i].table};
    st->number_of_table_entries = configuration_tables.size();
  } else {
    auto* st = static_cast<efi_system_table<uint32_t>*>(system_table_);
    auto* array = at<efi_configuration_entry<uint32_t>>(st->configuration_table);
    for (size_t i = 0; i < configuration_tables.size(); i++)
      array[i] = {configuration_tables[i].guid, word_of<uint32_t>(configuration_tables[i].table)};
    st->number_of_table_entries = static_cast<uint32_t>(configuration_tables.size());
  }
  if (status == EFI_SUCCESS && guid) mark_map_changed();
  return status;
}

void simulated_firmware::exit(efi_handle image, efi_status status) {
  // Cleared before throwing, so it covers a single call: the first Exit comes back to the stub,
  // and a second one leaves with firmware_exit.
  if (exit_returns) {
    exit_returns = false;
    throw exit_returned{image, status};
  }
  throw firmware_exit{image, status};
}

efi_status simulated_firmware::exit_boot_services(efi_handle image, uint64_t key) {
  EXPECT_EQ(image, image_handle_) << "ExitBootServices with another handle than the image's";
  efi_status status;
  // Scripted answers are used up one per call and bypass the key check, so a test can make the
  // first attempts fail. A scripted success still counts as the exit below.
  if (!exit_boot_answers.empty()) {
    status = exit_boot_answers.front();
    exit_boot_answers.pop_front();
  } else {
    // 32-bit firmware handed out only the low half of map_key, so just that half can be compared:
    // a key of 0x100000005 comes back as 5.
    status = key == (is_64() ? map_key : static_cast<uint32_t>(map_key)) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  // From here on enter fails the test for any further firmware call.
  if (status == EFI_SUCCESS) boot_services_exited = true;
  return status;
}

efi_status simulated_firmware::get_variable(const uint16_t* name, const efi_guid* vendor, uint32_t* attributes,
                                            uint64_t* size, void* data) {
  std::u16string key(reinterpret_cast<const char16_t*>(name));
  auto it = variables.find({key, guid_key(*vendor)});
  if (it == variables.end()) return EFI_NOT_FOUND;
  const firmware_variable& v = it->second;
  // Null data counts as a size query even if *size is large enough. Attributes are stored on
  // success only.
  if (*size < v.data.size() || !data) {
    *size = v.data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(data, v.data.data(), v.data.size());
  *size = v.data.size();
  if (attributes) *attributes = v.attributes;
  return EFI_SUCCESS;
}

efi_status simulated_firmware::set_variable(const uint16_t* name, const efi_guid* vendor, uint32_t attributes,
                                            uint64_t size, const void* data) {
  std::pair<std::u16string, std::string> key{reinterpret_cast<const char16_t*>(name), guid_key(*vendor)};
  // Zero size or zero attributes delete the variable. erase returns the number of entries removed,
  // so deleting an unknown variable gives EFI_NOT_FOUND.
  if (size == 0 || attributes == 0) return variables.erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // Value and attributes are both replaced; nothing of an earlier value remains.
  variables[key] = {attributes, std::vector<uint8_t>(bytes, bytes + size)};
  return EFI_SUCCESS;
}

void simulated_firmware::output_string(const uint16_t* text) {
  std::u16string s(reinterpret_cast<const char16_t*>(text));
  // Kept twice: one entry per call, to check how the output was split, and the joined text for
  // searching across calls.
  console_writes.push_back(s);
  console_text += s;
}

efi_status simulated_firmware::get_rng(const efi_guid* algorithm, uint64_t size, void* buffer) {
  // Recorded before the status is looked at, so failing requests are listed. The flag tells a null
  // algorithm from one whose GUID is all zero.
  rng_calls.push_back({algorithm == nullptr, algorithm ? *algorithm : efi_guid{}, size});
  if (rng_status != EFI_SUCCESS) return rng_status;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  // Repeats the preset bytes: three of them and a request for five give 1, 2, 3, 1, 2 by position.
  // rng_bytes must not be empty when size is above zero.
  for (uint64_t i = 0; i < size; i++) out[i] = rng_bytes[i % rng_bytes.size()];
  return EFI_SUCCESS;
}

// Notes the request and returns the preset status; the regions and their attributes in the memory
// map do not change.
efi_status simulated_firmware::memory_attributes(bool set, uint64_t base, uint64_t length, uint64_t attributes) {
  attribute_calls.push_back({set, base, length, attributes});
  return attribute_status;
}

// ---- device paths ------------------------------------------------------------------

namespace {

// The bytes of the path at address up to its end node, or up to a node that
// could not be one (length below 4); an end node's bytes are not included.
std::vector<uint8_t> path_before_end(uint64_t address) {
  std::vector<uint8_t> bytes;
  const uint8_t* p = at<uint8_t>(address);
  for (;;) {
    uint16_t length;
    // The 16-bit length sits at offset 2 of a node. Nodes may have odd lengths, so the next one
    // can be unaligned, hence the memcpy.
    std::memcpy(&length, p + 2, 2);
    // A length below 4 cannot cover the node's own header, and a length of 0 would keep the loop
    // on the same node forever.
    if (p[0] == 0x7f || length < 4) return bytes;
    bytes.insert(bytes.end(), p, p + length);
    p += length;
  }
}

}  // namespace

efi_status simulated_firmware::locate_device_path(const efi_guid* guid, uint64_t* path, uint64_t* device) {
  if (!guid || !path || *path == 0) {
    ADD_FAILURE() << "LocateDevicePath without a protocol or a path";
    return EFI_INVALID_PARAMETER;
  }
  const std::vector<uint8_t> wanted = path_before_end(*path);
  // The handle whose own path is the longest whole-node prefix of the path.
  std::optional<std::pair<efi_handle, size_t>> best;
  for (const handle_entry& h : handles) {
    void* own = nullptr;
    bool has_protocol = false;
    for (const auto& [g, i] : h.protocols) {
      if (g == device_path_protocol_guid) own = i;
      if (g == *guid) has_protocol = true;
    }
    // A handle needs both a device path of its own and the requested protocol; without the path
    // there is nothing to compare.
    if (!own || !has_protocol) continue;
    const std::vector<uint8_t> prefix = path_before_end(address_of(own));
    if (prefix.size() > wanted.size() || !std::equal(prefix.begin(), prefix.end(), wanted.begin())) continue;
    // The prefix must end where a node of the wanted path ends.
    size_t offset = 0;
    // Steps through the wanted path node by node until it reaches or passes the prefix's size.
    // With nodes of 12 and 6 bytes, sizes 12 and 18 are boundaries, while 16 overshoots to 18 and
    // is refused. Lengths here are at least 4, so the loop ends.
    while (offset < prefix.size()) {
      uint16_t length;
      std::memcpy(&length, wanted.data() + offset + 2, 2);
      offset += length;
    }
    if (offset != prefix.size()) continue;
    // The strict comparison keeps the earlier handle when two match equally far. A handle whose
    // own path is just an end node has an empty prefix and matches any path, but loses to a longer
    // match.
    if (!best || prefix.size() > best->second) best = {{h.handle, prefix.size()}};
  }
  // On success the path moves on by the matched bytes, to the first node the handle does not
  // cover, or to the end node if the whole path matched.
  if (!best) return EFI_NOT_FOUND;
  *path += best->second;
  *device = address_of(best->first);
  return EFI_SUCCESS;
}

