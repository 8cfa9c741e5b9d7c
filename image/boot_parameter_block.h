// The 4 KiB record every road hands to the kernel proper.
#pragma once

#include "image/display_record.h"
#include "image/disk_record.h"
#include "image/efi_loader_record.h"
#include "image/image_boot_header.h"
#include "image/memory_map_entry.h"
#include "image/record_layout.h"

// 128 entries of 20 bytes take 0xa00 bytes, so the table at 0x2d0 ends at 0xcd0. Changing this or
// either capacity below moves later fields and fails the layout checks.
constexpr uint32_t memory_map_table_capacity = 128;
// Six records of 82 bytes take 0x1ec bytes, from 0xd00 to 0xeec.
constexpr uint32_t disk_record_capacity = 6;
constexpr uint32_t disk_signature_slots = 16;

// The fields sit at fixed offsets that code on both sides of the handover relies on, so new data
// may only take the place of unused bytes. Several 64-bit values are split: the low half lies in
// header_copy or a nested record, the high half elsewhere.
struct __attribute__((packed)) boot_parameter_block {
  display_record display;
  uint8_t kept_area_040[20];
  uint8_t unused_054[4];
  uint8_t kept_area_058[8];
  uint32_t bios_e980_registers[4];  // EAX, EBX, ECX, EDX of INT 15h AX=E980h
  uint64_t acpi_root_pointer;
  uint8_t unused_078[8];
  uint8_t kept_area_080[16];
  uint8_t kept_area_090[16];
  uint8_t kept_area_0a0[16];
  uint8_t kept_area_0b0[16];
  // Upper halves of initrd_address_low, initrd_size_low and command_line_low in header_copy.
  // Reading only the low half loses anything at or above 4 GiB.
  uint32_t initrd_address_high;
  uint32_t initrd_size_high;
  uint32_t command_line_high;
  uint8_t unused_0cc[112];
  uint32_t cc_blob_handoff;
  uint8_t display_edid[128];
  efi_loader_record efi_loader;
  uint32_t e801_memory_kib;
  uint32_t entry_scratch;
  // Only counts up to memory_map_table_capacity fit the table, though the byte could hold 255.
  uint8_t memory_map_count;
  uint8_t disk_record_count;
  uint8_t disk_signature_count;
  uint8_t keyboard_shift_state;
  uint8_t secure_boot_finding;
  uint8_t unused_1ed[2];
  // Lies two bytes before the header at 0x1f1, so a loader that copies the whole boot sector
  // rather than the header alone brings this byte along from the file.
  uint8_t copied_sector_marker;
  uint8_t unused_1f0;
  // Starts at the odd offset 0x1f1 and takes 123 bytes, ending at 0x26c.
  image_boot_header header_copy;
  uint8_t unused_26c[36];
  uint32_t disk_signatures[disk_signature_slots];
  memory_map_entry memory_map_table[memory_map_table_capacity];
  uint8_t unused_cd0[48];  // between the map table's end and the disk records
  disk_record disk_records[disk_record_capacity];
  uint8_t unused_eec[276];
};

// secure_boot_finding
enum : uint8_t {
  // Zero, so a block that was cleared and never filled in reads as not determined, which is
  // distinct from unknown.
  secure_boot_not_determined = 0,
  secure_boot_unknown = 1,
  secure_boot_disabled = 2,
  secure_boot_enabled = 3,
};

// These checks pin the offsets at compile time: inserting or resizing a field shifts the ones
// after it and stops the build.
RECORD_FIELD_AT(boot_parameter_block, display, 0x000);
RECORD_FIELD_AT(boot_parameter_block, kept_area_040, 0x040);
RECORD_FIELD_AT(boot_parameter_block, unused_054, 0x054);
RECORD_FIELD_AT(boot_parameter_block, kept_area_058, 0x058);
RECORD_FIELD_AT(boot_parameter_block, bios_e980_registers, 0x060);
RECORD_FIELD_AT(boot_parameter_block, acpi_root_pointer, 0x070);
RECORD_FIELD_AT(boot_parameter_block, unused_078, 0x078);
RECORD_FIELD_AT(boot_parameter_block, kept_area_080, 0x080);
RECORD_FIELD_AT(boot_parameter_block, kept_area_090, 0x090);
RECORD_FIELD_AT(boot_parameter_block, kept_area_0a0, 0x0a0);
RECORD_FIELD_AT(boot_parameter_block, kept_area_0b0, 0x0b0);
RECORD_FIELD_AT(boot_parameter_block, initrd_address_high, 0x0c0);
RECORD_FIELD_AT(boot_parameter_block, initrd_size_high, 0x0c4);
RECORD_FIELD_AT(boot_parameter_block, command_line_high, 0x0c8);
RECORD_FIELD_AT(boot_parameter_block, unused_0cc, 0x0cc);
RECORD_FIELD_AT(boot_parameter_block, cc_blob_handoff, 0x13c);
RECORD_FIELD_AT(boot_parameter_block, display_edid, 0x140);
RECORD_FIELD_AT(boot_parameter_block, efi_loader, 0x1c0);
RECORD_FIELD_AT(boot_parameter_block, e801_memory_kib, 0x1e0);
RECORD_FIELD_AT(boot_parameter_block, entry_scratch, 0x1e4);
RECORD_FIELD_AT(boot_parameter_block, memory_map_count, 0x1e8);
RECORD_FIELD_AT(boot_parameter_block, disk_record_count, 0x1e9);
RECORD_FIELD_AT(boot_parameter_block, disk_signature_count, 0x1ea);
RECORD_FIELD_AT(boot_parameter_block, keyboard_shift_state, 0x1eb);
RECORD_FIELD_AT(boot_parameter_block, secure_boot_finding, 0x1ec);
RECORD_FIELD_AT(boot_parameter_block, unused_1ed, 0x1ed);
RECORD_FIELD_AT(boot_parameter_block, copied_sector_marker, 0x1ef);
RECORD_FIELD_AT(boot_parameter_block, unused_1f0, 0x1f0);
RECORD_FIELD_AT(boot_parameter_block, header_copy, 0x1f1);
RECORD_FIELD_AT(boot_parameter_block, unused_26c, 0x26c);
RECORD_FIELD_AT(boot_parameter_block, disk_signatures, 0x290);
RECORD_FIELD_AT(boot_parameter_block, memory_map_table, 0x2d0);
RECORD_FIELD_AT(boot_parameter_block, unused_cd0, 0xcd0);
RECORD_FIELD_AT(boot_parameter_block, disk_records, 0xd00);
RECORD_FIELD_AT(boot_parameter_block, unused_eec, 0xeec);
RECORD_SIZE_IS(boot_parameter_block, 4096);

// Header-copy fields at the block offsets other code names them by.
static_assert(offsetof(boot_parameter_block, header_copy) +
                  offsetof(image_boot_header, load_alignment) == 0x230);
static_assert(offsetof(boot_parameter_block, header_copy) +
                  offsetof(image_boot_header, inplace_unpack_span) == 0x260);
static_assert(offsetof(boot_parameter_block, header_copy) +
                  offsetof(image_boot_header, boot_data_list) == 0x250);

// A 64-bit value the block stores as two u32 halves.
inline uint64_t join_halves(uint32_t low, uint32_t high) {
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  // Low 0x80000000 with high 1 gives 0x180000000.
  return static_cast<uint64_t>(low) | (static_cast<uint64_t>(high) << 32);
}
