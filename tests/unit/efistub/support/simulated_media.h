// Boot media for the simulated firmware: a LoadFile2 provider on the initrd
// media device path, volumes with files behind the simple-file-system and
// file protocols, and the device-path-from-text protocol, in the layout of
// the firmware they are made for (native ms_abi functions on 64-bit
// firmware, 32-bit functions through the thunk's stand-in otherwise).
//
// The models check what the firmware would rely on: every buffer the stub
// hands to LoadFile or Read must lie in pages it allocated as loader data,
// Open gets read mode only, and a file read again and again at its end
// fails the test rather than spinning for ever. One instance at a time,
// made after the simulated_firmware it belongs to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simulated_firmware.h"

namespace device_path {
std::vector<uint8_t> node(uint8_t type, uint8_t subtype, const std::vector<uint8_t>& data);
std::vector<uint8_t> end();
// A file-path node for the text with its terminating 0 unit.
std::vector<uint8_t> file_path(const std::u16string& text);
// A vendor hardware node whose GUID carries id.
std::vector<uint8_t> vendor_hardware(uint8_t id);
// The initrd's vendor-media path, end node included.
std::vector<uint8_t> initrd_media();
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts);
}  // namespace device_path

// Whether [address, address + bytes) lies inside one region of the type.
bool firmware_region_holds(const simulated_firmware& fw, uint64_t address, uint64_t bytes, uint32_t type);

class simulated_media {
 public:
  explicit simulated_media(simulated_firmware& fw);
  ~simulated_media();
  simulated_media(const simulated_media&) = delete;
  simulated_media& operator=(const simulated_media&) = delete;
  static simulated_media& current();

  // LoadFile2 on the initrd media path. The size query answers size_answer
  // with size_reported (default: the content's size); the load answers
  // load_answer, copies the content when it succeeds, and writes back
  // size_after_load when set (default on success: the content's size).
  struct load_file_call {
    std::vector<uint8_t> remainder;  // the path handed over, end node included
    bool boot_policy;
    uint64_t size_in;
    uint64_t buffer;
  };
  struct load_file2_provider {
    std::vector<uint8_t> content;
    efi_status size_answer = EFI_BUFFER_TOO_SMALL;
    std::optional<uint64_t> size_reported;
    efi_status load_answer = EFI_SUCCESS;
    std::optional<uint64_t> size_after_load;
    std::vector<load_file_call> calls;
  };
  load_file2_provider& add_initrd_provider(std::vector<uint8_t> content);

  struct simulated_file {
    std::vector<uint8_t> content;
    std::optional<uint64_t> reported_size;  // FileSize of GetInfo; default the content's
    efi_status info_answer = EFI_SUCCESS;
    efi_status read_answer = EFI_SUCCESS;
    uint64_t read_limit = ~0ull;  // bytes one Read delivers at most
    uint64_t count_excess = 0;    // added to the count each Read reports
  };
  struct volume {
    efi_handle handle = nullptr;
    std::vector<uint8_t> path;                       // end node included
    std::map<std::u16string, simulated_file> files;  // by the name Open receives
    efi_status open_volume_answer = EFI_SUCCESS;
    void* file_system = nullptr;
  };
  // A handle with a vendor hardware path and a simple file system; the
  // image volume is also the loaded image's DeviceHandle.
  volume& add_volume(bool image_volume);

  // The device-path-from-text protocol; ConvertTextToDevicePath answers
  // text_to_path (empty: a null result). By default a text becomes one
  // file-path node, as firmware converts a text that names no other node.
  void add_device_path_from_text();
  std::function<std::vector<uint8_t>(const std::u16string&)> text_to_path;
  std::vector<std::u16string> converted_texts;

  struct read_call {
    std::u16string file;
    uint64_t requested;
    uint64_t buffer;
  };
  std::vector<read_call> reads;
  std::vector<std::u16string> opened;  // names Open received
  int open_handles = 0;                // volumes and files opened and not closed

  // Models shared by both forms; sizes in 64 bits.
  efi_status load_file(uint64_t self, uint64_t path, bool policy, uint64_t* size, uint64_t buffer);
  uint64_t convert_text(const uint16_t* text);
  efi_status open_volume(uint64_t self, uint64_t* root);
  efi_status open(uint64_t self, uint64_t* opened_file, const uint16_t* name, uint64_t mode, uint64_t attributes);
  efi_status close(uint64_t self);
  efi_status read(uint64_t self, uint64_t* size, uint64_t buffer);
  efi_status get_info(uint64_t self, const efi_guid* type, uint64_t* size, uint64_t buffer);

 private:
  struct open_entry {
    volume* on;
    std::u16string name;  // empty for the root directory
    uint64_t position = 0;
    int reads_at_end = 0;
  };
  void* file_record();
  void* copy_to_firmware(const std::vector<uint8_t>& bytes);

  simulated_firmware& fw_;
  std::vector<std::unique_ptr<load_file2_provider>> providers_;
  std::map<uint64_t, load_file2_provider*> provider_at_;
  std::vector<std::unique_ptr<volume>> volumes_;
  std::map<uint64_t, volume*> volume_at_;  // by file-system record
  std::map<uint64_t, open_entry> open_;    // by file record
  std::vector<void*> free_file_records_;
  uint64_t slots_[8] = {};                 // the functions' slot values in the firmware's layout
};
