// The linked list of extra boot data and the node payloads this system reads
// or writes.
#pragma once

#include "image/record_layout.h"

struct __attribute__((packed)) boot_data_node {
  uint64_t next_node;  // physical address; 0 ends the list
  uint32_t node_type;
  uint32_t node_payload_bytes;
  uint8_t node_payload[];
};

enum : uint32_t {
  node_memory_map_overflow = 1,
  node_pci_option_rom = 3,
  node_efi_table_override = 4,
  node_device_properties = 5,
  node_cc_blob_pointer = 7,
  node_indirect = 0x80000000,
};

// The highest node type a loader may pass, published in the image info block.
constexpr uint32_t highest_boot_data_node_type = 0x80000009;

// Payload of node_pci_option_rom.
struct __attribute__((packed)) pci_rom_node {
  uint16_t vendor;
  uint16_t devid;
  uint8_t zero_04[4];
  uint64_t rom_length;
  uint64_t segment_number;
  uint64_t bus_number;
  uint64_t device_number;
  uint64_t function_number;
  uint8_t rom_image[];
};

// Payload of node_efi_table_override: only this field is read.
struct __attribute__((packed)) efi_table_override_payload {
  uint8_t unread_00[0x10];
  uint64_t override_table_address;
};

// Payload of node_indirect: data kept out of line.
struct __attribute__((packed)) indirect_payload {
  uint32_t inner_type;  // node_indirect here: the node names nothing
  uint32_t inner_reserved;
  uint64_t data_length;
  uint64_t data_address;
};

RECORD_FIELD_AT(boot_data_node, next_node, 0x00);
RECORD_FIELD_AT(boot_data_node, node_type, 0x08);
RECORD_FIELD_AT(boot_data_node, node_payload_bytes, 0x0c);
RECORD_FIELD_AT(boot_data_node, node_payload, 0x10);
RECORD_SIZE_IS(boot_data_node, 16);

RECORD_FIELD_AT(pci_rom_node, vendor, 0x00);
RECORD_FIELD_AT(pci_rom_node, devid, 0x02);
RECORD_FIELD_AT(pci_rom_node, rom_length, 0x08);
RECORD_FIELD_AT(pci_rom_node, segment_number, 0x10);
RECORD_FIELD_AT(pci_rom_node, bus_number, 0x18);
RECORD_FIELD_AT(pci_rom_node, device_number, 0x20);
RECORD_FIELD_AT(pci_rom_node, function_number, 0x28);
RECORD_FIELD_AT(pci_rom_node, rom_image, 0x30);
RECORD_SIZE_IS(pci_rom_node, 0x30);

RECORD_FIELD_AT(efi_table_override_payload, override_table_address, 0x10);
RECORD_SIZE_IS(efi_table_override_payload, 0x18);

RECORD_FIELD_AT(indirect_payload, inner_type, 0x00);
RECORD_FIELD_AT(indirect_payload, inner_reserved, 0x04);
RECORD_FIELD_AT(indirect_payload, data_length, 0x08);
RECORD_FIELD_AT(indirect_payload, data_address, 0x10);
RECORD_SIZE_IS(indirect_payload, 0x18);
