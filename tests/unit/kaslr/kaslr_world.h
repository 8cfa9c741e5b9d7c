// A fake boot for the load-address choice: a boot parameter block, command
// line and boot data nodes in host memory at fixed low addresses (so they
// can lie inside the fake RAM they must be kept clear of), a memory map
// table or a firmware memory map, and the simulated processor behind the
// entropy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decompressor/kaslr.h"
#include "image/boot_data_node.h"
#include "image/boot_parameter_block.h"

constexpr uint64_t MiB = 0x100000;
constexpr uint64_t GiB = 0x40000000;

// Where the fixed host memory lies and how much of it there is: above the
// range ASan keeps for itself (up to 0x10007fff8000), so the sanitizer build
// runs these tests too, and below the 4-level ceiling of 2^46.
constexpr uint64_t world_arena_base = 0x110000000000;
constexpr uint64_t world_arena_bytes = 64 * MiB;
constexpr uint64_t world_command_line = world_arena_base + 0x1000;

// Firmware memory types and attributes the choice looks at.
constexpr uint32_t efi_conventional = 7;
constexpr uint32_t efi_unaccepted = 15;
constexpr uint32_t efi_loader_data = 2;
constexpr uint64_t efi_more_reliable = 0x10000;
constexpr uint64_t efi_specific_purpose = 0x40000;

struct firmware_descriptor {
  uint32_t type;
  uint64_t start;
  uint64_t pages;
  uint64_t attribute;
};

struct kaslr_world {
  // False when the fixed addresses are taken on this host; the tests fail
  // then, so that no build passes them without running them.
  static bool available();

  // Zero choice and SRAT state, an empty block with no command line, a
  // fresh simulated machine with RDRAND and TSC, no warnings, an empty heap.
  void reset();

  boot_parameter_block& block();
  void set_command_line(const std::string& text);
  void add_map_entry(uint64_t start, uint64_t length, uint32_t kind = map_kind_ram);
  // A node at a fixed address inside the arena, linked last.
  boot_data_node* add_node(uint64_t address, uint32_t type, uint32_t payload_bytes);
  void add_indirect_node(uint64_t address, uint32_t inner_type, uint64_t data_address, uint64_t data_length);
  // The block records an EFI boot ("EL64" or "EL32") with this memory map.
  void use_firmware_map(uint32_t tag, const std::vector<firmware_descriptor>& descriptors,
                        uint32_t stride = 48);
  void set_initrd(uint64_t address, uint64_t size);
  void offer_cpu(bool rdrand, bool tsc);

  // What the slot runs hold, candidate by candidate.
  static std::vector<uint64_t> recorded_candidates();

  std::vector<uint8_t> firmware_map;
};

kaslr_world& world();
