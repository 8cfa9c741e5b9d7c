// Devices and protocols of the stub's device work on top of the simulated
// firmware, in its layout: graphics-output and UGA-draw instances, PCI I/O
// devices with configuration space and option ROMs, console input with the
// timer events, the DXE memory-space services, SMBIOS, and one vendor's
// device-properties and set-os protocols. Every call is recorded in the
// simulated firmware's call list (and so falls under its guard after the
// exit); 32-bit calls arrive as stack words through the stand-in thunk.
//
// One instance at a time, made after the simulated firmware it extends.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "efistub/device_protocols.h"
#include "simulated_firmware.h"

struct gop_mode {
  uint32_t width, height, format;
  efi_pixel_bitmask masks{};
  uint32_t pixels_per_scan_line = 0;  // 0: the width
};

struct simulated_gop {
  void* interface = nullptr;  // the protocol record in the firmware's layout
  efi_handle handle = nullptr;
  std::vector<gop_mode> modes;
  uint32_t current = 0;
  uint64_t frame_buffer_base = 0xc0000000;
  std::set<uint32_t> failing_queries;  // QueryMode answers EFI_DEVICE_ERROR
  std::optional<efi_status> set_mode_failure;
  uint32_t max_mode_override = UINT32_MAX;  // reported instead of the mode count when set
  void* mode_record = nullptr;
  void* info_record = nullptr;
};

struct simulated_uga {
  void* interface = nullptr;
  efi_handle handle = nullptr;
  uint32_t width = 0, height = 0;
  efi_status status = EFI_SUCCESS;
};

struct simulated_pci_device {
  void* interface = nullptr;
  efi_handle handle = nullptr;
  uint8_t config[256] = {};
  uint64_t segment = 0, bus = 0, device = 0, function = 0;
  std::set<uint32_t> failing_reads;  // configuration offsets
  efi_status write_status = EFI_SUCCESS;
  efi_status location_status = EFI_SUCCESS;
  uint16_t word(uint32_t offset) const { return static_cast<uint16_t>(config[offset] | config[offset + 1] << 8); }
  void set_word(uint32_t offset, uint16_t value) {
    config[offset] = static_cast<uint8_t>(value);
    config[offset + 1] = static_cast<uint8_t>(value >> 8);
  }
};

struct gcd_descriptor {
  uint64_t base, length, attributes;
  uint32_t type = EfiGcdMemoryTypeSystemMemory;
};

class device_firmware {
 public:
  explicit device_firmware(simulated_firmware& fw);
  ~device_firmware();
  device_firmware(const device_firmware&) = delete;
  device_firmware& operator=(const device_firmware&) = delete;
  static device_firmware& current();

  simulated_firmware& fw;

  // A handle carrying a graphics-output instance (and the console-out
  // device GUID when console is set).
  simulated_gop& add_gop(std::vector<gop_mode> modes, uint32_t current, bool console = false);
  // Rewrites the mode record and current mode information after a change.
  void refresh(simulated_gop& gop);
  std::deque<simulated_gop> gops;

  // A handle with a UGA-draw instance, with a PCI I/O interface too when
  // on_pci is set.
  simulated_uga& add_uga(uint32_t width, uint32_t height, bool on_pci);
  std::deque<simulated_uga> ugas;

  // A handle with a PCI I/O interface; rom empty: RomSize 0, RomImage null.
  // rom_size_override reports another RomSize than the bytes held.
  simulated_pci_device& add_pci_device(uint16_t vendor, uint16_t device_id, uint16_t class_word, uint64_t bus,
                                       const std::vector<uint8_t>& rom = {},
                                       std::optional<uint64_t> rom_size_override = {});
  std::deque<simulated_pci_device> pci_devices;
  std::vector<std::pair<efi_handle, uint16_t>> config_writes;  // (handle, command word written)

  // Console input and timer events for the key wait.
  void add_console_input();
  bool key_pressed = false;  // WaitForEvent answers index 0, else the timer's 1
  efi_input_key key{0, 'k'};
  efi_status create_event_status = EFI_SUCCESS, set_timer_status = EFI_SUCCESS, wait_status = EFI_SUCCESS,
             read_key_status = EFI_SUCCESS;
  uint64_t wait_for_key_event = 0;  // the console's event, in the firmware's width
  uint64_t timer_event = 0;         // the event CreateEvent hands out

  // The DXE services table, installed among the configuration tables.
  void* add_dxe_services();
  std::vector<gcd_descriptor> gcd;
  efi_status set_attributes_status = EFI_SUCCESS;

  // The device-properties protocol; get_all answers with blob, growing it by
  // grow_by bytes on each of the first grow_times buffer-filling calls.
  void* add_device_properties(uint64_t version, std::vector<uint8_t> blob);
  std::vector<uint8_t> blob;
  size_t grow_by = 0;
  int grow_times = 0;
  std::optional<efi_status> get_all_failure;  // answered to buffer-filling calls

  // apple_set_os (64-bit firmware only); the texts it received.
  void* add_set_os(uint64_t version);
  efi_status set_os_status = EFI_SUCCESS;
  std::vector<std::string> set_os_calls;  // "vendor:..." and "version:..."

  // SMBIOS: structures as raw bytes (formatted area and string set).
  void* add_smbios();
  void add_smbios_structure(const std::vector<uint8_t>& bytes);
  std::vector<void*> smbios_structures;

 private:
  template <typename W>
  void build_gop(simulated_gop& gop);
  template <typename W>
  void build_pci(simulated_pci_device& device, const void* rom, uint64_t rom_size);
};

// An SMBIOS structure of the type with the formatted-area bytes after its
// header and the strings of its set.
std::vector<uint8_t> smbios_structure(uint8_t type, const std::vector<uint8_t>& formatted,
                                      const std::vector<std::string>& strings);
