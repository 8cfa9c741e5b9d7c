// A simulated UEFI firmware for host tests of the EFI stub, in either layout.
//
// 64-bit firmware: the tables hold real host functions with the ms_abi
// convention, called by the stub's native form. 32-bit firmware: the tables
// hold 32-bit tokens, and the stub's mixed form reaches them through the host
// stand-in for firmware_call_32 defined here, which decodes the eight words
// as a 32-bit function would see them on its stack, answers with garbage in
// the upper half of the result, writes only 32 bits of UINTN-wide
// out-parameters, and fails the test on any word at or above 4 GiB.
//
// Everything the firmware hands out lies in one arena below 4 GiB (records,
// pool and page allocations, the memory the map describes as conventional),
// so that 32-bit words can name it and the stub can write what it allocated.
// Memory: a map of regions with a configurable descriptor stride whose key
// changes with every allocation and free. ExitBootServices answers from a
// script, else by the key; after a successful exit every further firmware
// call fails the test. Exit throws firmware_exit.
//
// One instance at a time; it installs itself (firmware_system_table_pointer,
// native_firmware_calls) when made and withdraws when destroyed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "efistub/firmware_tables.h"

enum class firmware_width { w64, w32 };

// Thrown by the simulated Exit service.
struct firmware_exit {
  efi_handle image;
  efi_status status;  // widened back to 64 bits on 32-bit firmware
};

struct memory_region {
  uint32_t type;
  uint64_t start;
  uint64_t pages;
  uint64_t attribute = EFI_MEMORY_WB;
};

struct firmware_variable {
  uint32_t attributes;
  std::vector<uint8_t> data;
};

// One firmware call as the firmware saw it. AllocatePages also records the
// value *Memory held on entry (its fifth argument here).
struct firmware_call_record {
  std::string service;
  std::vector<uint64_t> arguments;  // in 64 bits, pointers as addresses
};

class simulated_firmware {
 public:
  // Above the range the C library's heap may start in for a program linked
  // without PIE (up to 1 GiB past its end), and below 2 GiB - 32 KiB, where
  // AddressSanitizer's shadow begins on x86-64, so that the instrumented
  // build maps it at the same address. Addresses with bit 31 set are tested
  // in a window of their own (high_window_test.cpp, uninstrumented build).
  static constexpr uint64_t arena_base = 0x50000000;
  static constexpr uint64_t arena_size = 0x20000000;
  static_assert(arena_base + arena_size <= 0x7fff8000, "the arena reaches AddressSanitizer's shadow");
  // The first part of the arena holds the firmware's records and the low
  // stack; the default map calls it boot-services data.
  static constexpr uint64_t firmware_area_size = 0x400000;
  static constexpr uint64_t low_stack_size = 0x40000;

  explicit simulated_firmware(firmware_width width);
  ~simulated_firmware();
  simulated_firmware(const simulated_firmware&) = delete;
  simulated_firmware& operator=(const simulated_firmware&) = delete;

  static simulated_firmware& current();

  firmware_width width() const { return width_; }
  bool is_64() const { return width_ == firmware_width::w64; }

  // The system table in the firmware's layout, and the image's handle.
  void* system_table() const { return system_table_; }
  efi_handle image_handle() const { return image_handle_; }

  // Memory. regions may be replaced before the stub runs; conventional
  // regions must lie inside the arena. The default map: the firmware area,
  // then 252 MiB of conventional memory.
  std::vector<memory_region> regions;
  uint64_t descriptor_stride = 48;
  uint32_t descriptor_version = 1;
  uint64_t map_key = 0x1000;
  // Every AllocatePages/AllocatePool fails with this status once set;
  // pool_failure makes only AllocatePool fail.
  std::optional<efi_status> allocation_failure;
  std::optional<efi_status> pool_failure;
  // Pool allocations made and not freed: address -> bytes.
  std::map<uint64_t, uint64_t> pool;

  // ExitBootServices: answers taken from the front; when empty, success for
  // the current key, else EFI_INVALID_PARAMETER.
  std::deque<efi_status> exit_boot_answers;
  bool boot_services_exited = false;
  // The next Exit returns to its caller (as faulty firmware might) instead
  // of throwing firmware_exit.
  bool exit_returns = false;
  struct exit_returned {
    efi_handle image;
    efi_status status;
  };
  // Runs inside each GetMemoryMap call before it answers (e.g. to grow the map).
  std::function<void()> on_get_memory_map;

  // Configuration tables, in order.
  struct configuration_entry {
    efi_guid guid;
    uint64_t table;
  };
  std::vector<configuration_entry> configuration_tables;
  void add_configuration_table(const efi_guid& guid, uint64_t table);

  // Protocols: LocateProtocol finds these; HandleProtocol and LocateHandle
  // use the handles' protocol lists.
  std::vector<std::pair<efi_guid, void*>> located_protocols;
  struct handle_entry {
    efi_handle handle;
    std::vector<std::pair<efi_guid, void*>> protocols;
  };
  std::vector<handle_entry> handles;
  efi_handle add_handle(std::vector<std::pair<efi_guid, void*>> protocols);

  // The loaded-image protocol of the image handle, in the firmware's layout.
  void set_load_options(const std::u16string& text);
  void set_load_options_bytes(const std::vector<uint8_t>& bytes);
  void* loaded_image() const { return loaded_image_; }
  // The firmware vendor text and the system table's header revision.
  void set_firmware_vendor(const std::u16string& vendor);
  void set_revision(uint32_t revision);

  // The console: everything OutputString received.
  std::u16string console_text;
  std::vector<std::u16string> console_writes;
  std::string console_utf8() const;  // console_text with non-ASCII as '?'

  // An RNG protocol (in located_protocols once add_rng_protocol ran): GetRNG
  // answers rng_status and fills from rng_bytes (cycled), recording each call.
  void* add_rng_protocol();
  efi_status rng_status = EFI_SUCCESS;
  std::vector<uint8_t> rng_bytes = {0x5a};
  struct rng_call {
    bool default_algorithm;
    efi_guid algorithm;
    uint64_t size;
  };
  std::vector<rng_call> rng_calls;

  // A memory-attribute protocol recording Set and Clear calls.
  void* add_memory_attribute_protocol();
  struct attribute_call {
    bool set;
    uint64_t base, length, attributes;
  };
  std::vector<attribute_call> attribute_calls;
  efi_status attribute_status = EFI_SUCCESS;
  // What GetMemoryAttributes reports.
  uint64_t memory_attributes_answer = 0;

  // A memory acceptance protocol whose first function answers
  // acceptance_status (recorded as "AllowUnacceptedMemory").
  void* add_acceptance_protocol();
  efi_status acceptance_status = EFI_SUCCESS;

  // LocateDevicePath: among the handles with the protocol and a device path
  // (device_path_protocol_guid), the one whose path is the longest
  // whole-node prefix of the given one; the path is advanced past it.
  efi_status locate_device_path(const efi_guid* guid, uint64_t* path, uint64_t* device);

  // Runtime variables, by name and vendor.
  std::map<std::pair<std::u16string, std::string>, firmware_variable> variables;
  static std::string guid_key(const efi_guid& guid);

  // A 32-bit function that records its eight stack words as the call
  // "Probe" and answers probe_answer, for tests of the mixed form itself.
  static uint32_t mixed_probe_function();
  uint32_t probe_answer = 0;

  // Services of protocols a test builds itself: on 64-bit firmware a slot
  // holds the host function's address; on 32-bit firmware the slot holds the
  // token returned here, whose decoder gets the call's eight stack words
  // through the stand-in thunk like the services above.
  using mixed_decoder = std::function<uint32_t(const uint32_t* words)>;
  uint32_t add_mixed_service(mixed_decoder decoder);
  std::vector<mixed_decoder> added_mixed_services;

  // Every call, in order.
  std::vector<firmware_call_record> calls;
  int count_calls(const std::string& service) const;
  void clear_calls() { calls.clear(); }

  // Memory of the arena's firmware area, for test-made records; zeroed.
  void* firmware_allocate(uint64_t bytes, uint64_t alignment = 16);

  // Runs body on a stack inside the arena (below 4 GiB), as the mixed road
  // needs for the addresses of the stub's locals. Exceptions thrown inside
  // come out of this call.
  void run_on_low_stack(const std::function<void()>& body);

  // Service models, shared by both forms; sizes and out-values in 64 bits.
  efi_status allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages, uint64_t* memory);
  efi_status free_pages(uint64_t memory, uint64_t pages);
  efi_status get_memory_map(uint64_t* size, void* map, uint64_t* key, uint64_t* descriptor_size,
                            uint32_t* version);
  efi_status allocate_pool(uint32_t memory_type, uint64_t size, uint64_t* buffer);
  efi_status free_pool(uint64_t buffer);
  efi_status handle_protocol(efi_handle handle, const efi_guid* guid, uint64_t* interface);
  efi_status locate_handle(uint32_t search_type, const efi_guid* guid, uint64_t* size, void* buffer);
  efi_status locate_protocol(const efi_guid* guid, uint64_t* interface);
  efi_status install_configuration_table(const efi_guid* guid, uint64_t table);
  [[noreturn]] void exit(efi_handle image, efi_status status);
  efi_status exit_boot_services(efi_handle image, uint64_t key);
  efi_status get_variable(const uint16_t* name, const efi_guid* vendor, uint32_t* attributes,
                          uint64_t* size, void* data);
  efi_status set_variable(const uint16_t* name, const efi_guid* vendor, uint32_t attributes,
                          uint64_t size, const void* data);
  void output_string(const uint16_t* text);
  efi_status get_rng(const efi_guid* algorithm, uint64_t size, void* buffer);
  efi_status memory_attributes(bool set, uint64_t base, uint64_t length, uint64_t attributes);

  // Records the call and fails the test when boot services are gone.
  void enter(const char* service, std::vector<uint64_t> arguments);

 private:
  template <typename W>
  void build_tables();
  bool region_allocation(uint32_t memory_type, uint64_t pages, uint64_t low, uint64_t high,
                         bool exact, uint64_t* address);
  void mark_map_changed() { map_key += 0x11; }

  firmware_width width_;
  void* arena_ = nullptr;
  uint64_t firmware_area_used_ = 0;
  void* system_table_ = nullptr;
  void* loaded_image_ = nullptr;
  efi_handle image_handle_ = nullptr;
  uint16_t* vendor_text_ = nullptr;
  void* rng_ = nullptr;
  void* memory_attribute_ = nullptr;
  uint64_t next_handle_ = 0;
  void* previous_system_table_ = nullptr;
  uint8_t previous_native_ = 1;
};

std::string describe_guid(const efi_guid& guid);

constexpr efi_guid device_path_protocol_guid = make_efi_guid(0x09576e91, 0x6d3f, 0x11d2, 0x8e3900a0c969723bull);
bool operator==(const efi_guid& a, const efi_guid& b);
