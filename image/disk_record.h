// What the setup program learns of one BIOS drive with enhanced disk services.
#pragma once

#include "image/record_layout.h"

struct __attribute__((packed)) disk_record {
  uint8_t drive_number;
  uint8_t edd_version;
  uint16_t interface_bits;
  uint16_t chs_cylinders_max;
  uint8_t chs_heads_max;
  uint8_t chs_sectors_per_track;
  uint8_t device_parameters[74];  // INT 13h AH=48h result; first u16 is its size
};

RECORD_FIELD_AT(disk_record, drive_number, 0x00);
RECORD_FIELD_AT(disk_record, edd_version, 0x01);
RECORD_FIELD_AT(disk_record, interface_bits, 0x02);
RECORD_FIELD_AT(disk_record, chs_cylinders_max, 0x04);
RECORD_FIELD_AT(disk_record, chs_heads_max, 0x06);
RECORD_FIELD_AT(disk_record, chs_sectors_per_track, 0x07);
RECORD_FIELD_AT(disk_record, device_parameters, 0x08);
RECORD_SIZE_IS(disk_record, 82);
