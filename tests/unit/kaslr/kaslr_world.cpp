/*
 * Lays out a fake boot in a fixed stretch of host memory and stores the address of each piece in
 * the block field through which the choice finds it. reset() comes before the setters, because it
 * clears the block, the choice's globals, the heap, the warnings and the simulated processor; the
 * setters then build on that state, with map entries and nodes adding up in call order. The tests
 * share one instance and those globals, so nothing may touch the block before available() has
 * found the mapping in place.
 */
#include "kaslr_world.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "arch/cpu_identity.h"
#include "console_capture.h"
#include "decompressor/acpi.h"
#include "decompressor/console.h"
#include "decompressor/page_tables.h"
#include "lib/boot_data_walk.h"
#include "lib/boot_globals.h"
#include "lib/unpack/bump_heap.h"
#include "simulated_machine.h"

// The capturing console has no hook table; the entropy's timer reads it.
extern "C" {
port_io_hook_table port_io_hooks;
}

namespace {

bool map_arena() {
  void* p = mmap(reinterpret_cast<void*>(world_arena_base), world_arena_bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  // MAP_FIXED_NOREPLACE fails rather than displace an existing mapping, but a kernel that does not
  // know the flag takes the address as a mere hint. Comparing with the requested address catches
  // both outcomes.
  return p == reinterpret_cast<void*>(world_arena_base);
}

template <typename T>
T* at(uint64_t address) {
  return reinterpret_cast<T*>(address);
}

}  // namespace

bool kaslr_world::available() {
  // The static makes the mapping happen once: a second attempt would collide with the first and
  // report the addresses as taken.
  static const bool mapped = map_arena();
  return mapped;
}

kaslr_world& world() {
  static kaslr_world w;
  return w;
}

boot_parameter_block& kaslr_world::block() { return *at<boot_parameter_block>(world_arena_base); }

void kaslr_world::reset() {
  std::memset(&kaslr_state, 0, sizeof kaslr_state);
  std::memset(immovable_ranges, 0, sizeof immovable_ranges);
  immovable_count = 0;
  five_level_paging = 0;
  // Earlier command lines and nodes stay in the arena, but the zeroed block no longer points to
  // them.
  std::memset(&block(), 0, sizeof(boot_parameter_block));
  active_boot_block = &block();
  std::memset(&port_io_hooks, 0, sizeof port_io_hooks);
  bump_heap = {};
  bump_heap_setup_if_unset();
  captured_warnings().clear();
  std::memset(boot_data_limit_reported, 0, sizeof boot_data_limit_reported);
  reset_simulated_machine();
  offer_cpu(true, true);
  firmware_map.clear();
}

void kaslr_world::set_command_line(const std::string& text) {
  std::memcpy(at<char>(world_command_line), text.c_str(), text.size() + 1);
  // The address 0x110000001000 is split into 0x00001000 here and 0x1100 in the high half.
  block().header_copy.command_line_low = static_cast<uint32_t>(world_command_line);
  block().command_line_high = static_cast<uint32_t>(world_command_line >> 32);
}

void kaslr_world::add_map_entry(uint64_t start, uint64_t length, uint32_t kind) {
  block().memory_map_table[block().memory_map_count++] = {start, length, kind};
}

boot_data_node* kaslr_world::add_node(uint64_t address, uint32_t type, uint32_t payload_bytes) {
  boot_data_node* node = at<boot_data_node>(address);
  // Clearing also nulls next_node, which ends the list at this node even if an earlier test left a
  // link at the same address.
  std::memset(node, 0, sizeof(boot_data_node) + payload_bytes);
  node->node_type = type;
  node->node_payload_bytes = payload_bytes;
  uint64_t last = block().header_copy.boot_data_list;
  if (last == 0) {
    block().header_copy.boot_data_list = address;
    return node;
  }
  while (at<boot_data_node>(last)->next_node) last = at<boot_data_node>(last)->next_node;
  at<boot_data_node>(last)->next_node = address;
  return node;
}

void kaslr_world::add_indirect_node(uint64_t address, uint32_t inner_type, uint64_t data_address,
                                    uint64_t data_length) {
  boot_data_node* node = add_node(address, node_indirect, sizeof(indirect_payload));
  indirect_payload* payload = reinterpret_cast<indirect_payload*>(node->node_payload);
  payload->inner_type = inner_type;
  payload->data_address = data_address;
  payload->data_length = data_length;
}

void kaslr_world::use_firmware_map(uint32_t tag, const std::vector<firmware_descriptor>& descriptors,
                                   uint32_t stride) {
  // Room for whole descriptors even when the stride claims less.
  size_t step = std::max<size_t>(stride, 0x28);
  firmware_map.assign(descriptors.size() * step, 0);
  for (size_t i = 0; i < descriptors.size(); i++) {
    uint8_t* d = firmware_map.data() + i * step;
    std::memcpy(d + 0x00, &descriptors[i].type, 4);
    std::memcpy(d + 0x08, &descriptors[i].start, 8);
    std::memcpy(d + 0x18, &descriptors[i].pages, 8);
    std::memcpy(d + 0x20, &descriptors[i].attribute, 8);
  }
  efi_loader_record& record = block().efi_loader;
  // The block keeps this raw address, so the bytes live in a member that outlasts the call.
  uint64_t map = reinterpret_cast<uint64_t>(firmware_map.data());
  record.loader_tag = tag;
  record.map_descriptor_size = stride;
  record.map_descriptor_version = 1;
  record.memory_map_low = static_cast<uint32_t>(map);
  record.memory_map_high = static_cast<uint32_t>(map >> 32);
  // Counts the claimed stride, not the step used for storing: a stride of 0 announces an empty map
  // although descriptors were written.
  record.memory_map_bytes = static_cast<uint32_t>(descriptors.size() * stride);
}

void kaslr_world::set_initrd(uint64_t address, uint64_t size) {
  block().header_copy.initrd_address_low = static_cast<uint32_t>(address);
  block().initrd_address_high = static_cast<uint32_t>(address >> 32);
  block().header_copy.initrd_size_low = static_cast<uint32_t>(size);
  block().initrd_size_high = static_cast<uint32_t>(size >> 32);
}

void kaslr_world::offer_cpu(bool rdrand, bool tsc) {
  std::memset(&cpu_identity_record, 0, sizeof cpu_identity_record);
  machine().cpuid_table[{0, 0}] = {1, 0x756e6547, 0x6c65746e, 0x49656e69};
  // CPUID leaf 1 announces RDRAND in ECX bit 30 and the TSC in EDX bit 4; leaf 0 above gives 1 as
  // the highest leaf.
  machine().cpuid_table[{1, 0}] = {0x306a9, 0, rdrand ? 1u << 30 : 0, tsc ? 1u << 4 : 0};
}

std::vector<uint64_t> kaslr_world::recorded_candidates() {
  std::vector<uint64_t> candidates;
  for (uint32_t i = 0; i < kaslr_state.slot_run_count; i++)
    for (uint64_t k = 0; k < kaslr_state.slot_runs[i].run_slot_count; k++)
      candidates.push_back(kaslr_state.slot_runs[i].run_start + k * slot_alignment);
  return candidates;
}
