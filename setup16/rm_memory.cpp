// Memory map and sizes, and the disks' enhanced-services records and
// first-sector signatures.
#include "setup16/setup.h"

namespace {

// Asks the BIOS about memory and disks and stores the answers in setup_block. rm_memory_map_query
// tries three memory interfaces one after another, each with its own field, so a failure of one
// leaves the others usable. rm_disk_info_query walks sixteen drive numbers from 0x80; for each it
// fills a record and then, unless the command line says otherwise, reads the first sector with the
// sector size from that record. The sector buffer lies where the heap begins, so the disk step
// must run before anything is allocated there.
constexpr uint32_t smap_signature = 0x534d4150;  // "SMAP"
constexpr uint32_t e801_full_low_area = 0x3c00;
constexpr uint8_t first_disk = 0x80;
constexpr unsigned disk_count = 16;
constexpr uint16_t default_sector_bytes = 512;

// Directly behind the block in the working data.
memory_map_entry e820_transfer_buffer;

void e820_map() {
  boot_parameter_block& b = setup_block;
  interrupt_register_image in, out;
  rm_register_image_reset(&in);
  in.eax = 0xe820;
  in.ecx = sizeof(memory_map_entry);
  in.edx = smap_signature;
  in.edi = rm_near_offset(&e820_transfer_buffer);
  uint32_t count = 0;
  do {
    rm_bios_call(0x15, &in, &out);
    // Carry ends the list and keeps the entries gathered so far, whereas a wrong signature
    // discards them all.
    if (carry_set(out)) break;
    if (out.eax != smap_signature) {
      count = 0;
      break;
    }
    b.memory_map_table[count++] = e820_transfer_buffer;
    // Only the continuation value is carried over; the other inputs stay in their own image, so
    // whatever the BIOS changes in its outputs does no harm to the next call.
    in.ebx = out.ebx;
  } while (out.ebx != 0 && count < memory_map_table_capacity);
  b.memory_map_count = static_cast<uint8_t>(count);
}

void e801_size() {
  interrupt_register_image r;
  rm_register_image_reset(&r);
  r.eax = 0xe801;
  rm_bios_call(0x15, &r, &r);
  if (carry_set(r)) return;
  uint16_t first = low_word(r.ecx), second = low_word(r.edx);
  // Some BIOSes answer in AX and BX only, leaving CX and DX zero.
  if (first == 0 && second == 0) {
    first = low_word(r.eax);
    second = low_word(r.ebx);
  }
  if (first > e801_full_low_area) return;
  // The first figure is KiB from 1 to 16 MiB, the second 64 KiB units above 16 MiB. It is added
  // only when the low area is full, as otherwise there is a hole: 0x3c00 and 0x100 give 15360 +
  // 16384 = 31744 KiB.
  setup_block.e801_memory_kib =
      first == e801_full_low_area ? (static_cast<uint32_t>(second) << 6) + e801_full_low_area : first;
}

void bios88_size() {
  interrupt_register_image r;
  rm_register_image_reset(&r);
  r.eax = 0x8800;
  rm_bios_call(0x15, &r, &r);
  setup_block.display.bios88_memory_kib = low_word(r.eax);
}

void enhanced_services_record(uint8_t drive, disk_record& record) {
  interrupt_register_image r;
  rm_register_image_reset(&r);
  r.eax = 0x4100;
  r.ebx = 0x55aa;
  r.edx = drive;
  rm_bios_call(0x13, &r, &r);
  if (carry_set(r) || low_word(r.ebx) != 0xaa55) return;
  record.drive_number = drive;
  record.edd_version = high_byte(r.eax);
  record.interface_bits = low_word(r.ecx);

  uint16_t parameters_size = sizeof record.device_parameters;
  // The BIOS reads the buffer size from the first word, so it must be there before the call.
  __builtin_memcpy(record.device_parameters, &parameters_size, 2);
  rm_register_image_reset(&r);
  r.eax = 0x4800;
  r.edx = drive;
  r.esi = rm_near_offset(record.device_parameters);
  rm_bios_call(0x13, &r, nullptr);

  rm_register_image_reset(&r);
  r.eax = 0x0800;
  r.edx = drive;
  r.es = 0;
  r.edi = 0;
  rm_bios_call(0x13, &r, &r);
  if (!carry_set(r)) {
    uint8_t cl = low_byte(r.ecx);
    // The top two bits of CL are cylinder bits 8 and 9: CH 0xff with CL 0xff gives 0xff + 0x300 =
    // 1023, and 63 sectors.
    record.chs_cylinders_max = static_cast<uint16_t>(high_byte(r.ecx) + ((cl & 0xc0) << 2));
    record.chs_heads_max = high_byte(r.edx);
    record.chs_sectors_per_track = cl & 0x3f;
  }
  boot_parameter_block& b = setup_block;
  if (b.disk_record_count < disk_record_capacity) b.disk_records[b.disk_record_count++] = record;
}

}  // namespace

// The sector buffer: the first address at or after the end of the working
// data whose linear address is a multiple of the sector size, as a setup-
// segment offset, when it and the sector fit below setup_workspace_top;
// else 0. In 32 bits, with a modulo: a sector size near 64 KiB would wrap
// 16-bit sums and put the read over the stack, and a size that is not a
// power of two cannot be aligned with a mask.
uint32_t rm_sector_buffer_offset(uint32_t sector_bytes) {
  uint32_t segment_base = static_cast<uint32_t>(rm_setup_segment()) * 16;
  uint32_t linear = segment_base + rm_near_offset(setup_working_end);
  // With a segment base of 0x10000 and working data ending at 0x4a30, 512-byte sectors leave a
  // remainder of 0x30, so the offset becomes 0x4c00. The size must not be zero.
  uint32_t remainder = linear % sector_bytes;
  if (remainder) linear += sector_bytes - remainder;
  uint32_t offset = linear - segment_base;
  if (offset + sector_bytes > setup_block.header_copy.setup_workspace_top) return 0;
  return offset;
}

namespace {

void first_sector_signature(uint8_t drive, const disk_record& record) {
  boot_parameter_block& b = setup_block;
  uint16_t sector_bytes;
  __builtin_memcpy(&sector_bytes, record.device_parameters + 0x18, 2);
  // The size is zero when the drive gave no parameters, since the caller clears each record; such
  // a drive is still read.
  if (sector_bytes == 0) sector_bytes = default_sector_bytes;
  if (!(b.header_copy.loader_flag_bits & loader_flag_workspace_top_valid)) return;
  uint32_t offset = rm_sector_buffer_offset(sector_bytes);
  if (offset == 0) return;
  auto* buffer = static_cast<uint8_t*>(rm_near_pointer(offset));
  // Clearing keeps the previous drive's bytes from being taken for this one's if the BIOS reports
  // success without storing anything.
  __builtin_memset(buffer, 0, sector_bytes);
  interrupt_register_image r;
  rm_register_image_reset(&r);
  r.eax = 0x0201;
  r.ecx = 1;
  r.edx = drive;
  r.ebx = offset;
  rm_bios_call(0x13, &r, &r);
  if (carry_set(r)) return;
  __builtin_memcpy(&b.disk_signatures[drive - first_disk], buffer + 0x1b8, 4);
  uint16_t boot_signature;
  __builtin_memcpy(&boot_signature, buffer + 0x1fe, 2);
  // The count is the highest marked drive's index plus one, so 0x82 gives 3 even if 0x81 failed.
  // The disk signature above is stored with or without the 0xaa55 mark.
  if (boot_signature == 0xaa55) b.disk_signature_count = static_cast<uint8_t>(drive - 0x7f);
}

}  // namespace

void rm_memory_map_query() {
  e820_map();
  e801_size();
  bios88_size();
}

void rm_disk_info_query() {
  bool signatures = true, quiet = true;
  uint32_t cmdline = rm_command_line();
  // A command line in high memory is not read here, so the defaults stand: signatures are read and
  // nothing is printed.
  if (!rm_command_line_high()) {
    char value[8];
    if (rm_cmdline_value(cmdline, "edd", value, sizeof value) > 0) {
      if (rm_strcmp(value, "off") == 0) return;
      if (rm_strcmp(value, "skipmbr") == 0 || rm_strcmp(value, "skip") == 0) signatures = false;
    }
    quiet = rm_cmdline_flag(cmdline, "quiet") != 0;
  }
  if (!quiet) rm_emit_text("Probing EDD (edd=off to disable)... ");
  for (unsigned n = 0; n < disk_count; ++n) {
    uint8_t drive = static_cast<uint8_t>(first_disk + n);
    disk_record record{};
    enhanced_services_record(drive, record);
    if (signatures) first_sector_signature(drive, record);
  }
  if (!quiet) rm_emit_text("ok\n");
}
