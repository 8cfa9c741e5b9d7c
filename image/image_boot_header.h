// The header at file offset 0x1f1 of bootimage, copied field for field into
// the boot parameter block at the same offsets.
#pragma once

#include "image/record_layout.h"

// The same number serves as file offset and as offset in the boot parameter block, so the header
// can be copied without moving any field.
constexpr uint32_t image_boot_header_offset = 0x1f1;

// Must stay packed: the second field, a u16, follows a single byte, and the header itself begins
// at an odd offset.
struct __attribute__((packed)) image_boot_header {
  uint8_t setup_sector_count;
  uint16_t root_mount_flags;
  // Counted in 16-byte paragraphs: 0x10000 stands for 1 MiB.
  uint32_t protected_part_paragraphs;
  uint16_t legacy_ram_word;
  uint16_t video_mode_request;
  uint16_t root_device_number;
  // The last two bytes of the first 512-byte sector, at 0x1fe.
  uint16_t boot_sector_signature;
  uint8_t setup_entry_jump[2];
  uint32_t header_magic;
  uint16_t protocol_version;
  uint32_t pre_switch_hook;
  uint16_t legacy_load_segment;
  uint16_t version_text_offset;
  uint8_t loader_id;
  uint8_t loader_flag_bits;
  uint16_t old_protocol_boundary;
  uint32_t protected_mode_entry;
  // Low half only; the boot parameter block keeps the high halves of this, the size and the
  // command line address outside the header.
  uint32_t initrd_address_low;
  uint32_t initrd_size_low;
  uint32_t obsolete_sector_hook;
  // To be relied on only when loader_flag_workspace_top_valid is set in loader_flag_bits.
  uint16_t setup_workspace_top;
  uint8_t loader_version_high;
  uint8_t loader_kind_high;
  uint32_t command_line_low;
  uint32_t initrd_highest_address;
  uint32_t load_alignment;
  uint8_t relocatable_flag;
  // An exponent, unlike load_alignment, which is in bytes: 21 means 2 MiB.
  uint8_t alignment_floor_log2;
  uint16_t image_capability_flags;
  uint32_t command_line_limit;
  uint32_t platform_kind;
  uint64_t platform_detail;
  uint32_t payload_start_offset;
  uint32_t payload_byte_length;
  // Physical address of the first boot_data_node, or 0 for an empty list; boot_data_walk_start
  // begins here.
  uint64_t boot_data_list;
  uint64_t preferred_load_address;
  uint32_t inplace_unpack_span;
  uint32_t efi_handover_entry_offset;
  uint32_t image_info_offset;
};

// Little-endian storage puts the low byte 0x48, 'H', first, so the text reads forward in the file.
constexpr uint32_t header_magic_hdrs = 0x53726448;  // "HdrS"
// Major version in the high byte, minor in the low one: 0x020f is 2.15. Versions therefore compare
// correctly as plain numbers.
constexpr uint16_t boot_protocol_version = 0x020f;
// Appears in the file as the bytes 0x55, 0xaa.
constexpr uint16_t boot_sector_signature_value = 0xaa55;

// loader_flag_bits
constexpr uint8_t loader_flag_image_bit0 = 0x01;
constexpr uint8_t loader_flag_randomised = 0x02;
constexpr uint8_t loader_flag_workspace_top_valid = 0x80;

// image_capability_flags
constexpr uint16_t image_capabilities_for_loaders = 0x007f;
// The bit just above the 0x007f mask, so it never collides with the capabilities in
// image_capabilities_for_loaders.
constexpr uint16_t image_capability_encryption_requested = 0x0080;

// Adds the header's start to the field's offset, so the checks below use file offsets:
// initrd_address_low is at 0x27 within the struct and 0x218 in the file.
#define BOOT_HEADER_FIELD_AT(field, offset)                                    \
  static_assert(image_boot_header_offset +                                     \
                        offsetof(image_boot_header, field) ==                  \
                    (offset),                                                  \
                "image_boot_header." #field " is not at " #offset)

BOOT_HEADER_FIELD_AT(setup_sector_count, 0x1f1);
BOOT_HEADER_FIELD_AT(root_mount_flags, 0x1f2);
BOOT_HEADER_FIELD_AT(protected_part_paragraphs, 0x1f4);
BOOT_HEADER_FIELD_AT(legacy_ram_word, 0x1f8);
BOOT_HEADER_FIELD_AT(video_mode_request, 0x1fa);
BOOT_HEADER_FIELD_AT(root_device_number, 0x1fc);
BOOT_HEADER_FIELD_AT(boot_sector_signature, 0x1fe);
BOOT_HEADER_FIELD_AT(setup_entry_jump, 0x200);
BOOT_HEADER_FIELD_AT(header_magic, 0x202);
BOOT_HEADER_FIELD_AT(protocol_version, 0x206);
BOOT_HEADER_FIELD_AT(pre_switch_hook, 0x208);
BOOT_HEADER_FIELD_AT(legacy_load_segment, 0x20c);
BOOT_HEADER_FIELD_AT(version_text_offset, 0x20e);
BOOT_HEADER_FIELD_AT(loader_id, 0x210);
BOOT_HEADER_FIELD_AT(loader_flag_bits, 0x211);
BOOT_HEADER_FIELD_AT(old_protocol_boundary, 0x212);
BOOT_HEADER_FIELD_AT(protected_mode_entry, 0x214);
BOOT_HEADER_FIELD_AT(initrd_address_low, 0x218);
BOOT_HEADER_FIELD_AT(initrd_size_low, 0x21c);
BOOT_HEADER_FIELD_AT(obsolete_sector_hook, 0x220);
BOOT_HEADER_FIELD_AT(setup_workspace_top, 0x224);
BOOT_HEADER_FIELD_AT(loader_version_high, 0x226);
BOOT_HEADER_FIELD_AT(loader_kind_high, 0x227);
BOOT_HEADER_FIELD_AT(command_line_low, 0x228);
BOOT_HEADER_FIELD_AT(initrd_highest_address, 0x22c);
BOOT_HEADER_FIELD_AT(load_alignment, 0x230);
BOOT_HEADER_FIELD_AT(relocatable_flag, 0x234);
BOOT_HEADER_FIELD_AT(alignment_floor_log2, 0x235);
BOOT_HEADER_FIELD_AT(image_capability_flags, 0x236);
BOOT_HEADER_FIELD_AT(command_line_limit, 0x238);
BOOT_HEADER_FIELD_AT(platform_kind, 0x23c);
BOOT_HEADER_FIELD_AT(platform_detail, 0x240);
BOOT_HEADER_FIELD_AT(payload_start_offset, 0x248);
BOOT_HEADER_FIELD_AT(payload_byte_length, 0x24c);
BOOT_HEADER_FIELD_AT(boot_data_list, 0x250);
BOOT_HEADER_FIELD_AT(preferred_load_address, 0x258);
BOOT_HEADER_FIELD_AT(inplace_unpack_span, 0x260);
BOOT_HEADER_FIELD_AT(efi_handover_entry_offset, 0x264);
BOOT_HEADER_FIELD_AT(image_info_offset, 0x268);
// From 0x1f1 to 0x26c, the end of image_info_offset.
RECORD_SIZE_IS(image_boot_header, 123);
