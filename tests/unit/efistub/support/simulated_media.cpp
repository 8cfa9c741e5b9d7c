/*
 * Gives the simulated firmware things to load from: LoadFile2 providers, volumes with files, and a
 * converter from text to device paths. The constructor prepares one table of entry points for the
 * firmware's width; the add_ methods build protocol records from it and publish them as handles or
 * located protocols. Calls enter through n_ or m_ functions, which log them and forward to shared
 * models. A model finds its state by the record's address: in provider_at_, in volume_at_, or in
 * open_, which open_volume and open fill and close empties. Calls on a wrong record fail the test.
 */
#include "simulated_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "efistub/file_protocols.h"
#include "efistub/firmware_call_forms.h"

namespace {

simulated_media* current_media = nullptr;
simulated_media& media() { return simulated_media::current(); }

uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }
template <typename T = void>
T* at(uint64_t address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}
uint32_t narrow(efi_status status) { return narrow_status_32(status); }

// A file read at its end this often is a reader that never stops.
constexpr int reads_at_end_limit = 64;

// ---- native (ms_abi) functions ----------------------------------------------------

efi_status EFIAPI n_load_file(void* self, void* path, uint8_t policy, uint64_t* size, void* buffer) {
  simulated_firmware::current().enter("LoadFile", {address_of(self), address_of(path), policy, address_of(size),
                                                   address_of(buffer)});
  return media().load_file(address_of(self), address_of(path), policy != 0, size, address_of(buffer));
}
void* EFIAPI n_convert_text(const uint16_t* text) {
  simulated_firmware::current().enter("ConvertTextToDevicePath", {address_of(text)});
  // A path of 0 from the model becomes a null pointer, which is how this service reports failure,
  // as it returns no status.
  return at(media().convert_text(text));
}
efi_status EFIAPI n_open_volume(void* self, void** root) {
  simulated_firmware::current().enter("OpenVolume", {address_of(self), address_of(root)});
  // The model writes into a local, and the caller's pointer is set only on success, so a failed
  // call leaves *root as it was.
  uint64_t found = 0;
  efi_status status = media().open_volume(address_of(self), &found);
  if (status == EFI_SUCCESS) *root = at(found);
  return status;
}
efi_status EFIAPI n_open(void* self, void** opened, const uint16_t* name, uint64_t mode, uint64_t attributes) {
  simulated_firmware::current().enter("Open", {address_of(self), address_of(opened), address_of(name), mode,
                                               attributes});
  uint64_t found = 0;
  efi_status status = media().open(address_of(self), &found, name, mode, attributes);
  if (status == EFI_SUCCESS) *opened = at(found);
  return status;
}
efi_status EFIAPI n_close(void* self) {
  simulated_firmware::current().enter("Close", {address_of(self)});
  return media().close(address_of(self));
}
efi_status EFIAPI n_read(void* self, uint64_t* size, void* buffer) {
  simulated_firmware::current().enter("Read", {address_of(self), address_of(size), address_of(buffer)});
  return media().read(address_of(self), size, address_of(buffer));
}
efi_status EFIAPI n_get_info(void* self, const efi_guid* type, uint64_t* size, void* buffer) {
  simulated_firmware::current().enter("GetInfo", {address_of(self), address_of(type), address_of(size),
                                                  address_of(buffer)});
  return media().get_info(address_of(self), type, size, address_of(buffer));
}

// ---- 32-bit functions, as their words arrive ----------------------------------------

// UINTN-wide sizes go through a 32-bit cell.
template <typename Model>
uint32_t with_natural_size(uint32_t cell, Model model) {
  // The models count in 64 bits, but the caller's cell has only 32; letting a model write it
  // directly would overwrite the four bytes after it. The size is copied back whatever the status,
  // because EFI_BUFFER_TOO_SMALL delivers the needed size along with a failure.
  uint64_t size = *at<uint32_t>(cell);
  efi_status status = model(&size);
  *at<uint32_t>(cell) = static_cast<uint32_t>(size);
  return narrow(status);
}

uint32_t m_load_file(const uint32_t* w) {
  // A BOOLEAN takes a whole stack word but only its low byte counts, so a word of 0x100 means
  // false.
  simulated_firmware::current().enter("LoadFile", {w[0], w[1], w[2] & 0xff, w[3], w[4]});
  return with_natural_size(w[3], [&](uint64_t* size) {
    return media().load_file(w[0], w[1], (w[2] & 0xff) != 0, size, w[4]);
  });
}
uint32_t m_convert_text(const uint32_t* w) {
  simulated_firmware::current().enter("ConvertTextToDevicePath", {w[0]});
  uint64_t path = media().convert_text(at<uint16_t>(w[0]));
  // The result has to fit the 32-bit return value; an address at or above 4 GiB would lose its
  // upper half in the cast below.
  EXPECT_EQ(path >> 32, 0u);
  return static_cast<uint32_t>(path);
}
uint32_t m_open_volume(const uint32_t* w) {
  simulated_firmware::current().enter("OpenVolume", {w[0], w[1]});
  uint64_t found = 0;
  efi_status status = media().open_volume(w[0], &found);
  if (status == EFI_SUCCESS) *at<uint32_t>(w[1]) = static_cast<uint32_t>(found);
  return narrow(status);
}
uint32_t m_open(const uint32_t* w) {
  // Mode and attributes are 64-bit arguments, two words each with the low half first. The cast
  // comes before the shift because shifting a 32-bit value by 32 is undefined.
  const uint64_t mode = w[3] | static_cast<uint64_t>(w[4]) << 32;
  const uint64_t attributes = w[5] | static_cast<uint64_t>(w[6]) << 32;
  simulated_firmware::current().enter("Open", {w[0], w[1], w[2], mode, attributes});
  uint64_t found = 0;
  efi_status status = media().open(w[0], &found, at<uint16_t>(w[2]), mode, attributes);
  if (status == EFI_SUCCESS) *at<uint32_t>(w[1]) = static_cast<uint32_t>(found);
  return narrow(status);
}
uint32_t m_close(const uint32_t* w) {
  simulated_firmware::current().enter("Close", {w[0]});
  return narrow(media().close(w[0]));
}
uint32_t m_read(const uint32_t* w) {
  simulated_firmware::current().enter("Read", {w[0], w[1], w[2]});
  return with_natural_size(w[1], [&](uint64_t* size) { return media().read(w[0], size, w[2]); });
}
uint32_t m_get_info(const uint32_t* w) {
  simulated_firmware::current().enter("GetInfo", {w[0], w[1], w[2], w[3]});
  return with_natural_size(w[2], [&](uint64_t* size) { return media().get_info(w[0], at<efi_guid>(w[1]), size, w[3]); });
}

// The order must match both arrays in the constructor, and get_info_slot must stay last because it
// bounds the loop there.
enum slot_index { load_file_slot, convert_slot, open_volume_slot, open_slot, close_slot, read_slot, get_info_slot };

// Copies up to the first zero unit, so the text must be terminated.
std::u16string text_at(const uint16_t* text) { return std::u16string(reinterpret_cast<const char16_t*>(text)); }

}  // namespace

namespace device_path {

std::vector<uint8_t> node(uint8_t type, uint8_t subtype, const std::vector<uint8_t>& data) {
  // The length field covers the four header bytes and is stored low byte first. With 300 bytes of
  // data it is 304, or 0x130, stored as 0x30, 0x01. Data above 65531 bytes would wrap the 16-bit
  // field.
  const uint16_t length = static_cast<uint16_t>(4 + data.size());
  std::vector<uint8_t> bytes = {type, subtype, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}
std::vector<uint8_t> end() { return node(device_path_type_end, device_path_subtype_end_entire, {}); }
std::vector<uint8_t> file_path(const std::u16string& text) {
  // One extra unit, already zero, terminates the text. For "ab" this gives 6 bytes of data and a
  // node of 10.
  std::vector<uint8_t> data((text.size() + 1) * 2, 0);
  std::memcpy(data.data(), text.data(), text.size() * 2);
  return node(device_path_type_media, device_path_subtype_file_path, data);
}
std::vector<uint8_t> vendor_hardware(uint8_t id) {
  // The id goes into the first GUID field, so nodes with different ids compare unequal and can
  // tell devices apart.
  efi_guid guid = make_efi_guid(0x7a3e0000u + id, 0x1111, 0x2222, 0x3333444455556666ull);
  std::vector<uint8_t> data(16);
  std::memcpy(data.data(), &guid, 16);
  return node(1, 4, data);
}
std::vector<uint8_t> initrd_media() {
  std::vector<uint8_t> data(16);
  std::memcpy(data.data(), &initrd_media_guid, 16);
  return join({node(device_path_type_media, device_path_subtype_vendor_media, data), end()});
}
// Only concatenates. The caller supplies the end node, without which a walk over the path would
// run past its bytes.
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> bytes;
  for (const auto& p : parts) bytes.insert(bytes.end(), p.begin(), p.end());
  return bytes;
}

}  // namespace device_path

bool firmware_region_holds(const simulated_firmware& fw, uint64_t address, uint64_t bytes, uint32_t type) {
  // The range must lie within a single region; adjacent regions are not merged. Comparing with the
  // room left, rather than adding address and bytes, avoids overflow. For 16 pages of 4 KiB at
  // 0x50000000 and address 0x5000f000, 0x1000 bytes fit and 0x1001 do not.
  for (const memory_region& r : fw.regions)
    if (r.type == type && address >= r.start && address - r.start <= r.pages * efi_page_size &&
        bytes <= r.pages * efi_page_size - (address - r.start))
      return true;
  return false;
}

simulated_media& simulated_media::current() {
  if (!current_media) throw std::logic_error("no simulated media");
  return *current_media;
}

simulated_media::simulated_media(simulated_firmware& fw) : fw_(fw) {
  if (current_media) throw std::logic_error("one simulated media at a time");
  current_media = this;
  void* natives[] = {reinterpret_cast<void*>(&n_load_file), reinterpret_cast<void*>(&n_convert_text),
                     reinterpret_cast<void*>(&n_open_volume), reinterpret_cast<void*>(&n_open),
                     reinterpret_cast<void*>(&n_close), reinterpret_cast<void*>(&n_read),
                     reinterpret_cast<void*>(&n_get_info)};
  uint32_t (*mixed[])(const uint32_t*) = {m_load_file, m_convert_text, m_open_volume, m_open,
                                          m_close,     m_read,         m_get_info};
  // Each service is registered once and shared by all records made later; the models tell records
  // apart by the self argument.
  for (int i = 0; i <= get_info_slot; i++)
    slots_[i] = fw.is_64() ? address_of(natives[i]) : fw.add_mixed_service(mixed[i]);
  // By default the whole text becomes one file-path node followed by an end node. A test can
  // replace this function, and an empty result makes the conversion fail.
  text_to_path = [](const std::u16string& text) { return device_path::join({device_path::file_path(text), device_path::end()}); };
}

simulated_media::~simulated_media() { current_media = nullptr; }

void* simulated_media::copy_to_firmware(const std::vector<uint8_t>& bytes) {
  void* p = fw_.firmware_allocate(bytes.size(), 2);
  std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

simulated_media::load_file2_provider& simulated_media::add_initrd_provider(std::vector<uint8_t> content) {
  // Each provider is allocated on its own, so the returned reference and the pointer in
  // provider_at_ stay valid when the vector grows.
  providers_.push_back(std::make_unique<load_file2_provider>());
  load_file2_provider& p = *providers_.back();
  p.content = std::move(content);
  void* record;
  if (fw_.is_64()) {
    auto* r = static_cast<efi_load_file2_protocol<uint64_t>*>(fw_.firmware_allocate(sizeof(efi_load_file2_protocol<uint64_t>)));
    r->load_file = slots_[load_file_slot];
    record = r;
  } else {
    auto* r = static_cast<efi_load_file2_protocol<uint32_t>*>(fw_.firmware_allocate(sizeof(efi_load_file2_protocol<uint32_t>)));
    r->load_file = static_cast<uint32_t>(slots_[load_file_slot]);
    record = r;
  }
  provider_at_[address_of(record)] = &p;
  // One handle carries both the initrd media path and the LoadFile2 record, which is what lets
  // LocateDevicePath find the provider by that path.
  fw_.add_handle({{device_path_protocol_guid, copy_to_firmware(device_path::initrd_media())},
                  {load_file2_protocol_guid, record}});
  return p;
}

simulated_media::volume& simulated_media::add_volume(bool image_volume) {
  volumes_.push_back(std::make_unique<volume>());
  volume& v = *volumes_.back();
  // The count is taken after the push, so volumes get ids 1, 2 and so on, and their paths differ
  // up to 255 volumes.
  v.path = device_path::join({device_path::vendor_hardware(static_cast<uint8_t>(volumes_.size())), device_path::end()});
  if (fw_.is_64()) {
    auto* r = static_cast<efi_simple_file_system_protocol<uint64_t>*>(
        fw_.firmware_allocate(sizeof(efi_simple_file_system_protocol<uint64_t>), 8));
    r->revision = 0x10000;
    r->open_volume = slots_[open_volume_slot];
    v.file_system = r;
  } else {
    auto* r = static_cast<efi_simple_file_system_protocol<uint32_t>*>(
        fw_.firmware_allocate(sizeof(efi_simple_file_system_protocol<uint32_t>), 8));
    r->revision = 0x10000;
    r->open_volume = static_cast<uint32_t>(slots_[open_volume_slot]);
    v.file_system = r;
  }
  volume_at_[address_of(v.file_system)] = &v;
  v.handle = fw_.add_handle({{device_path_protocol_guid, copy_to_firmware(v.path)},
                             {simple_file_system_protocol_guid, v.file_system}});
  // Points the loaded image at this volume, as if the image had been started from it. If several
  // volumes ask for this, the last one added wins.
  if (image_volume) {
    if (fw_.is_64())
      static_cast<efi_loaded_image<uint64_t>*>(fw_.loaded_image())->device_handle = address_of(v.handle);
    else
      static_cast<efi_loaded_image<uint32_t>*>(fw_.loaded_image())->device_handle =
          static_cast<uint32_t>(address_of(v.handle));
  }
  return v;
}

void simulated_media::add_device_path_from_text() {
  void* record;
  if (fw_.is_64()) {
    auto* r = static_cast<efi_device_path_from_text_protocol<uint64_t>*>(
        fw_.firmware_allocate(sizeof(efi_device_path_from_text_protocol<uint64_t>), 8));
    r->convert_text_to_device_path = slots_[convert_slot];
    record = r;
  } else {
    auto* r = static_cast<efi_device_path_from_text_protocol<uint32_t>*>(
        fw_.firmware_allocate(sizeof(efi_device_path_from_text_protocol<uint32_t>), 8));
    r->convert_text_to_device_path = static_cast<uint32_t>(slots_[convert_slot]);
    record = r;
  }
  fw_.located_protocols.push_back({device_path_from_text_protocol_guid, record});
}

// Every open gets a record of its own, so its address identifies that open: two opens of the same
// file have separate positions. Services not filled in here stay zero.
void* simulated_media::file_record() {
  void* record;
  if (fw_.is_64()) {
    auto* r = static_cast<efi_file_protocol<uint64_t>*>(fw_.firmware_allocate(sizeof(efi_file_protocol<uint64_t>), 8));
    r->revision = 0x10000;
    r->open = slots_[open_slot];
    r->close = slots_[close_slot];
    r->read = slots_[read_slot];
    r->get_info = slots_[get_info_slot];
    record = r;
  } else {
    auto* r = static_cast<efi_file_protocol<uint32_t>*>(fw_.firmware_allocate(sizeof(efi_file_protocol<uint32_t>), 8));
    r->revision = 0x10000;
    r->open = static_cast<uint32_t>(slots_[open_slot]);
    r->close = static_cast<uint32_t>(slots_[close_slot]);
    r->read = static_cast<uint32_t>(slots_[read_slot]);
    r->get_info = static_cast<uint32_t>(slots_[get_info_slot]);
    record = r;
  }
  return record;
}

// ---- models -------------------------------------------------------------------------------

efi_status simulated_media::load_file(uint64_t self, uint64_t path, bool policy, uint64_t* size, uint64_t buffer) {
  auto it = provider_at_.find(self);
  if (it == provider_at_.end()) {
    ADD_FAILURE() << "LoadFile on no provider";
    return EFI_INVALID_PARAMETER;
  }
  load_file2_provider& p = *it->second;
  std::vector<uint8_t> remainder;
  const uint8_t* node = at<uint8_t>(path);
  for (;;) {
    uint16_t length;
    std::memcpy(&length, node + 2, 2);
    // Copies the path node by node up to and including the end node. A length below 4 cannot cover
    // the header and, if 0, would keep the loop in place, so such a node is copied as four bytes
    // and ends the walk. A 10-byte file node and an end node give 14 bytes.
    remainder.insert(remainder.end(), node, node + std::max<uint16_t>(length, 4));
    if (node[0] == device_path_type_end || length < 4) break;
    node += length;
  }
  // Recorded before *size is overwritten, so the entry keeps the size the caller passed in. Size
  // queries are recorded as well.
  p.calls.push_back({remainder, policy, *size, buffer});
  // A null buffer asks for the size only. size_reported can make that answer differ from the real
  // content.
  if (buffer == 0) {
    *size = p.size_reported.value_or(p.content.size());
    return p.size_answer;
  }
  // Checks the whole buffer the caller claims to have, not just the part the content will fill.
  if (!firmware_region_holds(fw_, buffer, *size, EfiLoaderData))
    ADD_FAILURE() << "LoadFile into 0x" << std::hex << buffer << " (" << *size << " bytes), not the stub's pages";
  // A failed load leaves the size alone unless the test has set size_after_load.
  if (p.load_answer != EFI_SUCCESS) {
    if (p.size_after_load) *size = *p.size_after_load;
    return p.load_answer;
  }
  // The copy stops at the smaller of content and buffer, while the size reported below is that of
  // the full content unless size_after_load replaces it. With 5000 bytes of content and a size of
  // 4096, 4096 bytes are copied and 5000 is reported.
  std::memcpy(at(buffer), p.content.data(), std::min<uint64_t>(p.content.size(), *size));
  *size = p.size_after_load.value_or(p.content.size());
  return EFI_SUCCESS;
}

uint64_t simulated_media::convert_text(const uint16_t* text) {
  converted_texts.push_back(text_at(text));
  std::vector<uint8_t> path = text_to_path ? text_to_path(text_at(text)) : std::vector<uint8_t>{};
  // An empty path, also the result when text_to_path is unset, is returned as 0 and reaches the
  // caller as a null pointer.
  return path.empty() ? 0 : address_of(copy_to_firmware(path));
}

efi_status simulated_media::open_volume(uint64_t self, uint64_t* root) {
  auto it = volume_at_.find(self);
  if (it == volume_at_.end()) {
    ADD_FAILURE() << "OpenVolume on no file system";
    return EFI_INVALID_PARAMETER;
  }
  if (it->second->open_volume_answer != EFI_SUCCESS) return it->second->open_volume_answer;
  void* record = file_record();
  // An empty name marks the entry as a root directory. open accepts only such entries, while read
  // and get_info refuse them.
  open_[address_of(record)] = {it->second, u""};
  open_handles++;
  *root = address_of(record);
  return EFI_SUCCESS;
}

efi_status simulated_media::open(uint64_t self, uint64_t* opened_file, const uint16_t* name, uint64_t mode,
                                 uint64_t attributes) {
  auto it = open_.find(self);
  // Files open from the root only; a record from an earlier open of a file is refused as a
  // directory.
  if (it == open_.end() || !it->second.name.empty()) {
    ADD_FAILURE() << "Open on something other than an open root directory";
    return EFI_INVALID_PARAMETER;
  }
  // These expectations fail the test but do not stop the call, which goes on to answer as usual.
  EXPECT_EQ(mode, efi_file_mode_read);
  EXPECT_EQ(attributes, 0u);
  const std::u16string text = text_at(name);
  // Recorded before the lookup, so names that are not found show up too.
  opened.push_back(text);
  volume* v = it->second.on;
  // An empty name is refused even if the volume lists one, since the new entry would pass for a
  // root directory.
  if (text.empty() || !v->files.count(text)) return EFI_NOT_FOUND;
  void* record = file_record();
  open_[address_of(record)] = {v, text};
  open_handles++;
  *opened_file = address_of(record);
  return EFI_SUCCESS;
}

efi_status simulated_media::close(uint64_t self) {
  // Takes roots and files alike. Erasing the entry makes a second close of the same record, or any
  // later use of it, fail the test.
  if (!open_.erase(self)) {
    ADD_FAILURE() << "Close of a handle that is not open";
    return EFI_INVALID_PARAMETER;
  }
  open_handles--;
  return EFI_SUCCESS;
}

efi_status simulated_media::read(uint64_t self, uint64_t* size, uint64_t buffer) {
  auto it = open_.find(self);
  if (it == open_.end() || it->second.name.empty()) {
    ADD_FAILURE() << "Read of no open file";
    return EFI_INVALID_PARAMETER;
  }
  open_entry& e = it->second;
  const simulated_file& f = e.on->files.at(e.name);
  reads.push_back({e.name, *size, buffer});
  if (f.read_answer != EFI_SUCCESS) return f.read_answer;
  // Cannot wrap below zero: the position advances only by delivered, which is at most left.
  const uint64_t left = f.content.size() - e.position;
  // With 10000 bytes of content, a read_limit of 4096 and requests for 8192, successive reads
  // deliver 4096, 4096, 1808 and then 0, so a caller has to loop until it gets 0.
  const uint64_t delivered = std::min({*size, f.read_limit, left});
  // Only the bytes about to be written are checked, but even a read of 0 bytes at the end needs a
  // buffer address within loader data.
  if (!firmware_region_holds(fw_, buffer, delivered, EfiLoaderData)) {
    ADD_FAILURE() << "Read into 0x" << std::hex << buffer << " (" << delivered << " bytes), not the stub's pages";
    return EFI_DEVICE_ERROR;
  }
  // The counter moves only when nothing is left, because && skips the increment otherwise. The
  // 65th read at the end fails, which turns an endless loop in the caller into a test failure.
  if (left == 0 && ++e.reads_at_end > reads_at_end_limit) {
    ADD_FAILURE() << "the file is read at its end again and again";
    return EFI_DEVICE_ERROR;
  }
  std::memcpy(at(buffer), f.content.data() + e.position, delivered);
  // The position follows the bytes really copied. count_excess only inflates the reported count,
  // so a test can have the firmware claim more than it delivered.
  e.position += delivered;
  *size = delivered + f.count_excess;
  return EFI_SUCCESS;
}

efi_status simulated_media::get_info(uint64_t self, const efi_guid* type, uint64_t* size, uint64_t buffer) {
  auto it = open_.find(self);
  if (it == open_.end() || it->second.name.empty()) {
    ADD_FAILURE() << "GetInfo of no open file";
    return EFI_INVALID_PARAMETER;
  }
  EXPECT_TRUE(*type == file_info_guid);
  const simulated_file& f = it->second.on->files.at(it->second.name);
  if (f.info_answer != EFI_SUCCESS) return f.info_answer;
  const std::u16string& name = it->second.name;
  // The name follows the fixed part with its terminator, two bytes per unit: "ab" adds 6 bytes.
  const uint64_t needed = sizeof(efi_file_info) + (name.size() + 1) * 2;
  // Nothing is written to the buffer here, so a caller can ask with size 0, allocate what comes
  // back and call again.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  efi_file_info info{};
  info.size = needed;
  // reported_size lets the stated file size disagree with what read will deliver.
  info.file_size = f.reported_size.value_or(f.content.size());
  // Rounds up to a multiple of 512: 0 stays 0, 1 and 512 give 512, and 513 gives 1024.
  info.physical_size = (info.file_size + 511) & ~511ull;
  std::memcpy(at(buffer), &info, sizeof info);
  std::memcpy(at<uint8_t>(buffer) + sizeof info, name.c_str(), (name.size() + 1) * 2);
  *size = needed;
  return EFI_SUCCESS;
}
