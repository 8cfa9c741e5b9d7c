/*
 * Simulates firmware devices and services (graphics, PCI, console input, DXE services, device
 * properties, SMBIOS) on top of a simulated_firmware, in its 64-bit or 32-bit table layout. An
 * add_ method builds a protocol record in firmware memory and publishes it as a handle, a located
 * protocol, a configuration table or system-table fields. Calls from the code under test enter
 * through a native function on 64-bit firmware or a stack-word decoder on 32-bit firmware, and
 * both end in one shared handler that records the call and answers from the device_firmware
 * object. The handlers find that object through a single global pointer, so one must exist
 * whenever a service is called, and only one at a time.
 */
#include "device_firmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// Firmware services are plain functions without a context argument, so this pointer is their way
// to the simulation. The constructor sets it and the destructor clears it.
device_firmware* current_devices = nullptr;
device_firmware& dev() { return device_firmware::current(); }
simulated_firmware& sim() { return dev().fw; }

uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }
template <typename T = void>
T* at(uint64_t address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}
// Moves the error bit from bit 63 to bit 31, where 32-bit firmware has it. 0x8000000000000007
// becomes 0x00000007 | 0x80000000 = 0x80000007, while success stays 0.
uint32_t narrow(efi_status status) { return static_cast<uint32_t>(status) | static_cast<uint32_t>(status >> 32); }
// A 64-bit argument takes two stack words on 32-bit firmware, low word first: join(0x10, 0x1) is
// 0x100000010.
uint64_t join(uint32_t low, uint32_t high) { return low | static_cast<uint64_t>(high) << 32; }

// A slot of a record in layout W: the host function, or a token for the
// decoder of its 32-bit stack words.
template <typename W>
W service_slot(void* native, simulated_firmware::mixed_decoder decoder) {
  // The width is settled at compile time. The 64-bit record gets the function's address and
  // ignores the decoder; the 32-bit one does the reverse.
  if constexpr (sizeof(W) == 8) {
    return address_of(native);
  } else {
    return sim().add_mixed_service(std::move(decoder));
  }
}
#define NATIVE(f) reinterpret_cast<void*>(&f)

template <typename W>
W word_of(uint64_t address) {
  // A 32-bit record cannot hold a larger address. The test is marked as failed here, before the
  // cut-off pointer can cause a stranger error later.
  if constexpr (sizeof(W) < 8) EXPECT_EQ(address >> 32, 0u) << "a record above 4 GiB on 32-bit firmware";
  return static_cast<W>(address);
}

// Writes a UINTN-wide out-value as the firmware's width has it.
void store_natural(void* out, uint64_t value) {
  // Eight bytes written to a four-byte variable would overwrite its neighbour. On 32-bit firmware
  // just the low half is therefore written, and the upper half of a wider variable keeps what it
  // had.
  if (sim().is_64())
    *static_cast<uint64_t*>(out) = value;
  else
    *static_cast<uint32_t*>(out) = static_cast<uint32_t>(value);
}

template <typename T>
T* find_by_interface(std::deque<T>& list, uint64_t interface) {
  // The self pointer of a call is the identity of the device. An unknown one marks the test as
  // failed and gives null, which the handlers turn into EFI_INVALID_PARAMETER.
  for (T& item : list)
    if (address_of(item.interface) == interface) return &item;
  ADD_FAILURE() << "a protocol call with an interface the simulation did not hand out";
  return nullptr;
}

efi_graphics_output_mode_information information_of(const gop_mode& m) {
  efi_graphics_output_mode_information info{};
  info.horizontal_resolution = m.width;
  info.vertical_resolution = m.height;
  info.pixel_format = m.format;
  info.pixel_information = m.masks;
  // A scan line length of 0 in the test's mode stands for no padding, so the width is reported
  // instead.
  info.pixels_per_scan_line = m.pixels_per_scan_line ? m.pixels_per_scan_line : m.width;
  return info;
}

// ---- graphics output ----------------------------------------------------------

efi_status gop_query(uint64_t self, uint32_t mode, void* size_out, void* info_out) {
  // The call is recorded before its arguments are judged, so refused calls show up in the log too.
  sim().enter("QueryMode", {self, mode});
  simulated_gop* gop = find_by_interface(dev().gops, self);
  // The limit is the real list of modes, not the count in the mode record. With max_mode_override
  // a test can advertise more modes than can be queried.
  if (!gop || mode >= gop->modes.size()) return EFI_INVALID_PARAMETER;
  if (gop->failing_queries.count(mode)) return EFI_DEVICE_ERROR;
  uint64_t address = 0;
  // Each successful query hands out a new pool buffer, as the real service does, and the caller
  // has to free it. A simulated pool failure is passed on as the query's status.
  efi_status status = sim().allocate_pool(EfiBootServicesData, sizeof(efi_graphics_output_mode_information), &address);
  if (status != EFI_SUCCESS) return status;
  *at<efi_graphics_output_mode_information>(address) = information_of(gop->modes[mode]);
  store_natural(size_out, sizeof(efi_graphics_output_mode_information));
  store_natural(info_out, address);
  return EFI_SUCCESS;
}
efi_status gop_set(uint64_t self, uint32_t mode) {
  sim().enter("SetMode", {self, mode});
  simulated_gop* gop = find_by_interface(dev().gops, self);
  if (!gop) return EFI_INVALID_PARAMETER;
  // A prepared failure comes before the range check and leaves the current mode as it was.
  if (gop->set_mode_failure) return *gop->set_mode_failure;
  if (mode >= gop->modes.size()) return EFI_UNSUPPORTED;
  // The order matters, because refresh builds the mode record from gop.current.
  gop->current = mode;
  dev().refresh(*gop);
  return EFI_SUCCESS;
}
// The entry for 64-bit callers. The decoder in build_gop calls gop_query directly, which is why
// the out-pointers are untyped there: their targets differ in width.
efi_status EFIAPI n_gop_query(void* self, uint32_t mode, uint64_t* size, void** info) {
  return gop_query(address_of(self), mode, size, info);
}
efi_status EFIAPI n_gop_set(void* self, uint32_t mode) { return gop_set(address_of(self), mode); }

// ---- UGA -------------------------------------------------------------------------

efi_status uga_get_mode(uint64_t self, uint32_t* width, uint32_t* height, uint32_t* depth, uint32_t* refresh) {
  sim().enter("UgaGetMode", {self});
  simulated_uga* uga = find_by_interface(dev().ugas, self);
  if (!uga) return EFI_INVALID_PARAMETER;
  // On failure the four out-values are left untouched.
  if (uga->status != EFI_SUCCESS) return uga->status;
  *width = uga->width;
  *height = uga->height;
  *depth = 32;
  *refresh = 60;
  return EFI_SUCCESS;
}
efi_status EFIAPI n_uga_get_mode(void* self, uint32_t* w, uint32_t* h, uint32_t* d, uint32_t* r) {
  return uga_get_mode(address_of(self), w, h, d, r);
}

// ---- PCI I/O -----------------------------------------------------------------------

efi_status pci_read(uint64_t self, uint32_t width, uint32_t offset, uint64_t count, void* buffer) {
  sim().enter("PciRead", {self, width, offset, count});
  simulated_pci_device* d = find_by_interface(dev().pci_devices, self);
  if (!d) return EFI_INVALID_PARAMETER;
  EXPECT_EQ(width, EfiPciIoWidthUint16);
  EXPECT_EQ(count, 1u);
  // Configuration space has 256 bytes and the read takes two, so 254 is the last offset that fits.
  if (offset > 254) return EFI_UNSUPPORTED;
  if (d->failing_reads.count(offset)) return EFI_DEVICE_ERROR;
  uint16_t value = d->word(offset);
  std::memcpy(buffer, &value, 2);
  return EFI_SUCCESS;
}
efi_status pci_write(uint64_t self, uint32_t width, uint32_t offset, uint64_t count, const void* buffer) {
  // The value is fetched first so that it can be part of the recorded arguments, even for a write
  // that is then refused.
  uint16_t value = 0;
  std::memcpy(&value, buffer, 2);
  sim().enter("PciWrite", {self, width, offset, count, value});
  simulated_pci_device* d = find_by_interface(dev().pci_devices, self);
  if (!d) return EFI_INVALID_PARAMETER;
  EXPECT_EQ(width, EfiPciIoWidthUint16);
  EXPECT_EQ(count, 1u);
  // A refused write changes neither the configuration words nor config_writes, so that list holds
  // the writes that took effect, in order across all devices.
  if (d->write_status != EFI_SUCCESS) return d->write_status;
  d->set_word(offset, value);
  dev().config_writes.push_back({d->handle, value});
  return EFI_SUCCESS;
}
efi_status pci_location(uint64_t self, void* segment, void* bus, void* device, void* function) {
  sim().enter("GetLocation", {self});
  simulated_pci_device* d = find_by_interface(dev().pci_devices, self);
  if (!d) return EFI_INVALID_PARAMETER;
  if (d->location_status != EFI_SUCCESS) return d->location_status;
  // The four numbers are UINTN values, hence eight or four bytes each depending on the firmware.
  store_natural(segment, d->segment);
  store_natural(bus, d->bus);
  store_natural(device, d->device);
  store_natural(function, d->function);
  return EFI_SUCCESS;
}
efi_status EFIAPI n_pci_read(void* self, uint32_t width, uint32_t offset, uint64_t count, void* buffer) {
  return pci_read(address_of(self), width, offset, count, buffer);
}
efi_status EFIAPI n_pci_write(void* self, uint32_t width, uint32_t offset, uint64_t count, void* buffer) {
  return pci_write(address_of(self), width, offset, count, buffer);
}
efi_status EFIAPI n_pci_location(void* self, uint64_t* s, uint64_t* b, uint64_t* d, uint64_t* f) {
  return pci_location(address_of(self), s, b, d, f);
}

// ---- console input and events --------------------------------------------------------

efi_status create_event(uint32_t type, uint64_t tpl, uint64_t function, uint64_t context, void* event) {
  sim().enter("CreateEvent", {type, tpl, function, context});
  if (dev().create_event_status != EFI_SUCCESS) return dev().create_event_status;
  // Every created event is the same timer_event, so a test can recognise it in later calls by its
  // address.
  store_natural(event, dev().timer_event);
  return EFI_SUCCESS;
}
efi_status set_timer(uint64_t event, uint32_t type, uint64_t trigger) {
  sim().enter("SetTimer", {event, type, trigger});
  return dev().set_timer_status;
}
efi_status wait_for_event(uint64_t count, const void* events, void* index) {
  std::vector<uint64_t> arguments{count};
  // The array's elements are as wide as the firmware's pointers. At most eight are copied to the
  // log, which keeps a wild count from running far past the array.
  for (uint64_t i = 0; i < count && i < 8; i++)
    arguments.push_back(sim().is_64() ? static_cast<const uint64_t*>(events)[i] : static_cast<const uint32_t*>(events)[i]);
  sim().enter("WaitForEvent", arguments);
  if (dev().wait_status != EFI_SUCCESS) return dev().wait_status;
  // The answer is a position in the caller's array: 0 for the key and 1 for the timer. The caller
  // must therefore list the key's event first.
  store_natural(index, dev().key_pressed ? 0 : 1);
  return EFI_SUCCESS;
}
efi_status close_event(uint64_t event) {
  sim().enter("CloseEvent", {event});
  return EFI_SUCCESS;
}
efi_status read_key(uint64_t self, efi_input_key* key) {
  sim().enter("ReadKeyStroke", {self});
  if (dev().read_key_status != EFI_SUCCESS) return dev().read_key_status;
  *key = dev().key;
  return EFI_SUCCESS;
}
efi_status EFIAPI n_create_event(uint32_t type, uint64_t tpl, void* function, void* context, void** event) {
  return create_event(type, tpl, address_of(function), address_of(context), event);
}
efi_status EFIAPI n_set_timer(void* event, uint32_t type, uint64_t trigger) {
  return set_timer(address_of(event), type, trigger);
}
efi_status EFIAPI n_wait_for_event(uint64_t count, void* events, uint64_t* index) {
  return wait_for_event(count, events, index);
}
efi_status EFIAPI n_close_event(void* event) { return close_event(address_of(event)); }
efi_status EFIAPI n_read_key(void* self, efi_input_key* key) { return read_key(address_of(self), key); }

// ---- DXE services -----------------------------------------------------------------------

template <typename W>
void fill_gcd(void* out, const gcd_descriptor& d) {
  // The record is cleared first, so fields that the test's descriptor does not cover read as zero.
  // The capabilities are the same for every range.
  auto* record = static_cast<efi_gcd_memory_space_descriptor<W>*>(out);
  *record = {};
  record->base_address = d.base;
  record->length = d.length;
  record->capabilities = EFI_MEMORY_WB | EFI_MEMORY_RO | EFI_MEMORY_XP;
  record->attributes = d.attributes;
  record->gcd_memory_type = d.type;
}
efi_status get_descriptor(uint64_t address, void* out) {
  sim().enter("GetMemorySpaceDescriptor", {address});
  // The range is half open, and testing the distance instead of base + length avoids an overflow
  // at the top of the address space. For base 0x1000 and length 0x1000, 0x1fff is inside and
  // 0x2000 is not.
  for (const gcd_descriptor& d : dev().gcd)
    if (address >= d.base && address - d.base < d.length) {
      if (sim().is_64())
        fill_gcd<uint64_t>(out, d);
      else
        fill_gcd<uint32_t>(out, d);
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}
efi_status set_space_attributes(uint64_t base, uint64_t length, uint64_t attributes) {
  // Only the call is recorded. The descriptors in gcd do not change, so a later lookup still gives
  // the old attributes.
  sim().enter("SetMemorySpaceAttributes", {base, length, attributes});
  return dev().set_attributes_status;
}
efi_status EFIAPI n_get_descriptor(uint64_t address, void* out) { return get_descriptor(address, out); }
efi_status EFIAPI n_set_space_attributes(uint64_t base, uint64_t length, uint64_t attributes) {
  return set_space_attributes(base, length, attributes);
}

// ---- device properties, set-os, SMBIOS -------------------------------------------------

efi_status get_all(uint64_t self, void* buffer, uint32_t* size) {
  sim().enter("GetAllProperties", {self, address_of(buffer), *size});
  device_firmware& d = dev();
  // Lets the data grow between the size query and the fetch. With 100 bytes, grow_by 16 and
  // grow_times 1, the first call reports 100, the fetch with 100 finds 116 and is refused, and a
  // third call with 116 succeeds. A call without a buffer does not use up a growth.
  if (buffer && d.grow_times > 0) {
    d.grow_times--;
    d.blob.resize(d.blob.size() + d.grow_by, 0x77);
  }
  // Both the plain size query and a buffer that is too small get the size needed now.
  if (!buffer || *size < d.blob.size()) {
    *size = static_cast<uint32_t>(d.blob.size());
    return EFI_BUFFER_TOO_SMALL;
  }
  // Reached only with a large enough buffer, so a prepared failure hits the fetch and not the size
  // query.
  if (d.get_all_failure) return *d.get_all_failure;
  std::memcpy(buffer, d.blob.data(), d.blob.size());
  *size = static_cast<uint32_t>(d.blob.size());
  return EFI_SUCCESS;
}
efi_status EFIAPI n_get_all(void* self, void* buffer, uint32_t* size) { return get_all(address_of(self), buffer, size); }

efi_status EFIAPI n_set_os_version(const char* text) {
  sim().enter("SetOsVersion", {address_of(text)});
  // Version and vendor calls share one list, with a prefix to tell them apart, so their order can
  // be checked as well. The text is copied now, since the caller's string may not last.
  dev().set_os_calls.push_back(std::string("version:") + text);
  return dev().set_os_status;
}
efi_status EFIAPI n_set_os_vendor(const char* text) {
  sim().enter("SetOsVendor", {address_of(text)});
  dev().set_os_calls.push_back(std::string("vendor:") + text);
  return dev().set_os_status;
}

efi_status smbios_next(uint64_t self, uint16_t* handle, const uint8_t* type, void* record, uint64_t producer) {
  // A null type is recorded as 0xffff, which no 8-bit type can equal.
  sim().enter("SmbiosGetNext", {self, *handle, type ? *type : 0xffffu, producer});
  // The search starts at the front of the list on every call, so only a lookup of the first match
  // is simulated. Continuing from an earlier handle marks the test as failed.
  EXPECT_EQ(*handle, smbios_handle_first);
  for (void* s : dev().smbios_structures) {
    const auto* header = static_cast<const smbios_header*>(s);
    // With a null type nothing is skipped, and the first structure is the answer.
    if (type && header->type != *type) continue;
    *handle = header->handle;
    store_natural(record, address_of(s));
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}
efi_status EFIAPI n_smbios_next(void* self, uint16_t* handle, uint8_t* type, void** record, void* producer) {
  return smbios_next(address_of(self), handle, type, record, address_of(producer));
}

}  // namespace

device_firmware::device_firmware(simulated_firmware& firmware) : fw(firmware) {
  // Checked before the pointer is set, so a refused second object leaves the first one in place;
  // its destructor does not run after the throw.
  if (current_devices) throw std::logic_error("one device simulation at a time");
  current_devices = this;
  // The events are only compared by address, so two separate small blocks in firmware memory serve
  // as their handles.
  timer_event = address_of(fw.firmware_allocate(16));
  wait_for_key_event = address_of(fw.firmware_allocate(16));
}

device_firmware::~device_firmware() { current_devices = nullptr; }

device_firmware& device_firmware::current() {
  if (!current_devices) throw std::logic_error("no device simulation");
  return *current_devices;
}

template <typename W>
void device_firmware::build_gop(simulated_gop& gop) {
  // The decoders capture nothing and find the device through the self pointer in w[0], so they
  // stay valid however many devices are added later.
  auto* p = static_cast<efi_graphics_output_protocol<W>*>(fw.firmware_allocate(sizeof(efi_graphics_output_protocol<W>)));
  p->query_mode = service_slot<W>(NATIVE(n_gop_query), [](const uint32_t* w) {
    return narrow(gop_query(w[0], w[1], at(w[2]), at(w[3])));
  });
  p->set_mode = service_slot<W>(NATIVE(n_gop_set), [](const uint32_t* w) { return narrow(gop_set(w[0], w[1])); });
  gop.mode_record = fw.firmware_allocate(sizeof(efi_graphics_output_mode<W>));
  gop.info_record = fw.firmware_allocate(sizeof(efi_graphics_output_mode_information));
  // Both records are still to be filled; add_gop calls refresh for that once this has returned.
  p->mode = word_of<W>(address_of(gop.mode_record));
  gop.interface = p;
}

simulated_gop& device_firmware::add_gop(std::vector<gop_mode> modes, uint32_t current_mode, bool console) {
  // The list is a deque, so the references returned for earlier devices stay valid when another is
  // added at the end.
  gops.emplace_back();
  simulated_gop& gop = gops.back();
  gop.modes = std::move(modes);
  gop.current = current_mode;
  if (fw.is_64())
    build_gop<uint64_t>(gop);
  else
    build_gop<uint32_t>(gop);
  refresh(gop);
  std::vector<std::pair<efi_guid, void*>> protocols{{graphics_output_protocol_guid, gop.interface}};
  // The console marker has no interface of its own; being on the handle is the whole message.
  if (console) protocols.push_back({console_out_device_guid, nullptr});
  gop.handle = fw.add_handle(protocols);
  return gop;
}

void device_firmware::refresh(simulated_gop& gop) {
  // UINT32_MAX means no override, and the count is then the number of modes in the list.
  const uint32_t max_mode = gop.max_mode_override != UINT32_MAX ? gop.max_mode_override : static_cast<uint32_t>(gop.modes.size());
  auto* info = static_cast<efi_graphics_output_mode_information*>(gop.info_record);
  // A current mode outside the list keeps the previous information, and the frame size below is
  // then computed from that.
  if (gop.current < gop.modes.size()) *info = information_of(gop.modes[gop.current]);
  // Widened before the multiplication so that large modes do not overflow 32 bits. At four bytes
  // per pixel, 1024 by 768 gives 3145728 bytes.
  const uint64_t frame_bytes = uint64_t{info->pixels_per_scan_line} * info->vertical_resolution * 4;
  if (fw.is_64()) {
    auto* m = static_cast<efi_graphics_output_mode<uint64_t>*>(gop.mode_record);
    *m = {max_mode, gop.current, address_of(info), sizeof *info, gop.frame_buffer_base, frame_bytes};
  } else {
    auto* m = static_cast<efi_graphics_output_mode<uint32_t>*>(gop.mode_record);
    *m = {max_mode, gop.current, word_of<uint32_t>(address_of(info)), sizeof *info, gop.frame_buffer_base,
          static_cast<uint32_t>(frame_bytes)};
  }
}

simulated_uga& device_firmware::add_uga(uint32_t width, uint32_t height, bool on_pci) {
  ugas.emplace_back();
  simulated_uga& uga = ugas.back();
  uga.width = width;
  uga.height = height;
  if (fw.is_64()) {
    auto* p = static_cast<efi_uga_draw_protocol<uint64_t>*>(fw.firmware_allocate(sizeof(efi_uga_draw_protocol<uint64_t>)));
    p->get_mode = address_of(NATIVE(n_uga_get_mode));
    uga.interface = p;
  } else {
    auto* p = static_cast<efi_uga_draw_protocol<uint32_t>*>(fw.firmware_allocate(sizeof(efi_uga_draw_protocol<uint32_t>)));
    p->get_mode = fw.add_mixed_service([](const uint32_t* w) {
      return narrow(uga_get_mode(w[0], at<uint32_t>(w[1]), at<uint32_t>(w[2]), at<uint32_t>(w[3]), at<uint32_t>(w[4])));
    });
    uga.interface = p;
  }
  std::vector<std::pair<efi_guid, void*>> protocols{{uga_draw_protocol_guid, uga.interface}};
  // These 16 bytes have no services filled in. The protocol is there to be found on the handle,
  // not to be called.
  if (on_pci) protocols.push_back({pci_io_protocol_guid, fw.firmware_allocate(16)});
  uga.handle = fw.add_handle(protocols);
  return uga;
}

template <typename W>
void device_firmware::build_pci(simulated_pci_device& device, const void* rom, uint64_t rom_size) {
  auto* p = static_cast<efi_pci_io_protocol<W>*>(fw.firmware_allocate(sizeof(efi_pci_io_protocol<W>)));
  // On 32-bit firmware each of the five arguments is one stack word, the count included, because
  // it is a UINTN and not a fixed 64-bit value.
  p->pci_read = service_slot<W>(NATIVE(n_pci_read), [](const uint32_t* w) {
    return narrow(pci_read(w[0], w[1], w[2], w[3], at(w[4])));
  });
  p->pci_write = service_slot<W>(NATIVE(n_pci_write), [](const uint32_t* w) {
    return narrow(pci_write(w[0], w[1], w[2], w[3], at(w[4])));
  });
  p->get_location = service_slot<W>(NATIVE(n_pci_location), [](const uint32_t* w) {
    return narrow(pci_location(w[0], at(w[1]), at(w[2]), at(w[3]), at(w[4])));
  });
  // The size is taken as given and not compared with the image, so the two may disagree.
  p->rom_size = rom_size;
  p->rom_image = word_of<W>(address_of(rom));
  device.interface = p;
}

simulated_pci_device& device_firmware::add_pci_device(uint16_t vendor, uint16_t device_id, uint16_t class_word,
                                                      uint64_t bus, const std::vector<uint8_t>& rom,
                                                      std::optional<uint64_t> rom_size_override) {
  pci_devices.emplace_back();
  simulated_pci_device& d = pci_devices.back();
  // Identification words at their standard offsets. The word at 0x0a has the subclass in its low
  // byte and the base class in its high byte, so 0x0300 is a VGA display controller.
  d.set_word(0x00, vendor);
  d.set_word(0x02, device_id);
  d.set_word(0x04, 0x0007);  // I/O, memory and bus master enabled
  d.set_word(0x0a, class_word);
  d.bus = bus;
  // Taken after the device joined the list, so numbering starts at 1 and no two devices share a
  // number.
  d.device = pci_devices.size();
  void* image = nullptr;
  if (!rom.empty()) {
    // ROMs may be larger than the firmware area: pages of their own.
    uint64_t address = 0;
    // Rounds up to whole pages: 0x1001 bytes become (0x1001 + 0xfff) / 0x1000 = 2 pages.
    if (fw.allocate_pages(AllocateAnyPages, EfiBootServicesData, (rom.size() + 0xfff) / 0x1000, &address) !=
        EFI_SUCCESS)
      throw std::runtime_error("no room for the option ROM");
    image = at(address);
    std::memcpy(image, rom.data(), rom.size());
  }
  // The override lets a record claim a size that differs from the bytes really present. Without a
  // ROM the image is null and the size 0.
  const uint64_t size = rom_size_override ? *rom_size_override : rom.size();
  if (fw.is_64())
    build_pci<uint64_t>(d, image, size);
  else
    build_pci<uint32_t>(d, image, size);
  d.handle = fw.add_handle({{pci_io_protocol_guid, d.interface}});
  return d;
}

void device_firmware::add_console_input() {
  // Adds the event services to the boot services table that the firmware already has. One generic
  // lambda does both layouts, taking the slot width W from the type of the table's own field.
  auto set_boot_services = [&](auto* bs) {
    using W = std::remove_reference_t<decltype(bs->create_event)>;
    bs->create_event = service_slot<W>(NATIVE(n_create_event), [](const uint32_t* w) {
      return narrow(create_event(w[0], w[1], w[2], w[3], at(w[4])));
    });
    // The trigger time is 64 bits wide in both layouts, so here it arrives as two stack words,
    // w[2] and w[3].
    bs->set_timer = service_slot<W>(NATIVE(n_set_timer), [](const uint32_t* w) {
      return narrow(set_timer(w[0], w[1], join(w[2], w[3])));
    });
    bs->wait_for_event = service_slot<W>(NATIVE(n_wait_for_event), [](const uint32_t* w) {
      return narrow(wait_for_event(w[0], at(w[1]), at(w[2])));
    });
    bs->close_event = service_slot<W>(NATIVE(n_close_event), [](const uint32_t* w) { return narrow(close_event(w[0])); });
  };
  if (fw.is_64()) {
    auto* st = static_cast<efi_system_table<uint64_t>*>(fw.system_table());
    set_boot_services(at<efi_boot_services<uint64_t>>(st->boot_services));
    auto* in = static_cast<efi_simple_text_input<uint64_t>*>(fw.firmware_allocate(sizeof(efi_simple_text_input<uint64_t>)));
    in->read_key_stroke = address_of(NATIVE(n_read_key));
    // A caller waits on this event for a key. It differs from timer_event, so the two can be told
    // apart in the recorded arguments.
    in->wait_for_key = wait_for_key_event;
    st->con_in = address_of(in);
  } else {
    auto* st = static_cast<efi_system_table<uint32_t>*>(fw.system_table());
    set_boot_services(at<efi_boot_services<uint32_t>>(st->boot_services));
    auto* in = static_cast<efi_simple_text_input<uint32_t>*>(fw.firmware_allocate(sizeof(efi_simple_text_input<uint32_t>)));
    in->read_key_stroke = fw.add_mixed_service([](const uint32_t* w) { return narrow(read_key(w[0], at<efi_input_key>(w[1]))); });
    in->wait_for_key = word_of<uint32_t>(wait_for_key_event);
    st->con_in = word_of<uint32_t>(address_of(in));
  }
}

void* device_firmware::add_dxe_services() {
  void* table;
  if (fw.is_64()) {
    auto* t = static_cast<efi_dxe_services<uint64_t>*>(fw.firmware_allocate(sizeof(efi_dxe_services<uint64_t>)));
    t->get_memory_space_descriptor = address_of(NATIVE(n_get_descriptor));
    t->set_memory_space_attributes = address_of(NATIVE(n_set_space_attributes));
    table = t;
  } else {
    auto* t = static_cast<efi_dxe_services<uint32_t>*>(fw.firmware_allocate(sizeof(efi_dxe_services<uint32_t>)));
    // The address is a 64-bit value even on 32-bit firmware and takes w[0] and w[1], which moves
    // the pointer to w[2]. The three 64-bit arguments of the next service fill six words in the
    // same way.
    t->get_memory_space_descriptor = fw.add_mixed_service([](const uint32_t* w) {
      return narrow(get_descriptor(join(w[0], w[1]), at(w[2])));
    });
    t->set_memory_space_attributes = fw.add_mixed_service([](const uint32_t* w) {
      return narrow(set_space_attributes(join(w[0], w[1]), join(w[2], w[3]), join(w[4], w[5])));
    });
    table = t;
  }
  // Both layouts begin with the same table header, so one write serves both. The stub ignores a
  // table without this signature.
  static_cast<efi_table_header*>(table)->signature = dxe_services_signature;
  fw.add_configuration_table(dxe_services_table_guid, address_of(table));
  return table;
}

void* device_firmware::add_device_properties(uint64_t version, std::vector<uint8_t> properties) {
  // One blob per simulation: a second call replaces the data that an earlier record would hand
  // out.
  blob = std::move(properties);
  void* p;
  if (fw.is_64()) {
    auto* r = static_cast<device_properties_protocol<uint64_t>*>(fw.firmware_allocate(sizeof(device_properties_protocol<uint64_t>)));
    r->version = version;
    r->get_all = address_of(NATIVE(n_get_all));
    p = r;
  } else {
    auto* r = static_cast<device_properties_protocol<uint32_t>*>(fw.firmware_allocate(sizeof(device_properties_protocol<uint32_t>)));
    // The version field is as wide as the firmware's words, so only the low half is kept here.
    r->version = static_cast<uint32_t>(version);
    r->get_all = fw.add_mixed_service([](const uint32_t* w) { return narrow(get_all(w[0], at(w[1]), at<uint32_t>(w[2]))); });
    p = r;
  }
  // Published for a lookup by GUID alone, without a handle of its own.
  fw.located_protocols.push_back({device_properties_protocol_guid, p});
  return p;
}

void* device_firmware::add_set_os(uint64_t version) {
  auto* r = static_cast<apple_set_os_protocol*>(fw.firmware_allocate(sizeof(apple_set_os_protocol)));
  r->version = version;
  // On 32-bit firmware the protocol can be found and its version read, but its function slots are
  // not filled in.
  if (fw.is_64()) {
    r->set_os_version = address_of(NATIVE(n_set_os_version));
    r->set_os_vendor = address_of(NATIVE(n_set_os_vendor));
  }
  fw.located_protocols.push_back({apple_set_os_protocol_guid, r});
  return r;
}

void* device_firmware::add_smbios() {
  void* p;
  if (fw.is_64()) {
    auto* r = static_cast<efi_smbios_protocol<uint64_t>*>(fw.firmware_allocate(sizeof(efi_smbios_protocol<uint64_t>)));
    r->get_next = address_of(NATIVE(n_smbios_next));
    p = r;
  } else {
    auto* r = static_cast<efi_smbios_protocol<uint32_t>*>(fw.firmware_allocate(sizeof(efi_smbios_protocol<uint32_t>)));
    // The handle and type pointers lead to fixed-width values, so their targets are the same in
    // both layouts; only the record pointer that is written back depends on the width.
    r->get_next = fw.add_mixed_service([](const uint32_t* w) {
      return narrow(smbios_next(w[0], at<uint16_t>(w[1]), at<uint8_t>(w[2]), at(w[3]), w[4]));
    });
    p = r;
  }
  fw.located_protocols.push_back({smbios_protocol_guid, p});
  return p;
}

void device_firmware::add_smbios_structure(const std::vector<uint8_t>& bytes) {
  // Alignment 1, because SMBIOS structures are packed byte after byte and code reading them may
  // not count on more. The order of adding is the order of the search.
  void* s = fw.firmware_allocate(bytes.size(), 1);
  std::memcpy(s, bytes.data(), bytes.size());
  smbios_structures.push_back(s);
}

std::vector<uint8_t> smbios_structure(uint8_t type, const std::vector<uint8_t>& formatted,
                                      const std::vector<std::string>& strings) {
  // The length byte covers the four header bytes and the formatted part but not the strings, so
  // the formatted part may have at most 251 bytes. The handle is 0x1234, low byte first, in every
  // structure built here.
  std::vector<uint8_t> bytes{type, static_cast<uint8_t>(4 + formatted.size()), 0x34, 0x12};
  bytes.insert(bytes.end(), formatted.begin(), formatted.end());
  for (const std::string& s : strings) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
  }
  // The string area ends with an empty string. Type 1 with the formatted byte 1 and the string "A"
  // gives 01 05 34 12 01 41 00 00; without strings two zero bytes are still required, and this
  // supplies the first.
  if (strings.empty()) bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}
