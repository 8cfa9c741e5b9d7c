/*
 * Polls the TPM's memory-mapped registers to send one command and collect one response.
 * tpm_tis_probe should come first, since it also checks that the register page can be reached,
 * which tpm_tis_transact takes for granted. A transaction claims the locality, makes the TPM
 * command-ready, feeds the FIFO at the pace of the burst count, starts execution and reads the
 * answer back through the same FIFO. Failures are returned as texts, and *response_bytes is set on
 * success only.
 */
#include "tpm_tis.h"

#include "page_tables.h"

namespace {

constexpr uint64_t tis_base = 0xfed40000;  // locality 0
constexpr uint64_t tis_window = 0x1000;
constexpr uint32_t access_register = 0x0;
constexpr uint32_t status_register = 0x18;
constexpr uint32_t fifo_register = 0x24;
constexpr uint32_t did_vid_register = 0xf00;

constexpr uint8_t access_request_use = 0x02;
constexpr uint8_t access_active_locality = 0x20;
constexpr uint8_t access_register_valid = 0x80;
constexpr uint32_t status_expect = 0x08;
constexpr uint32_t status_data_available = 0x10;
constexpr uint32_t status_go = 0x20;
constexpr uint32_t status_command_ready = 0x40;
constexpr uint32_t status_valid = 0x80;
constexpr unsigned burst_shift = 8;
constexpr uint32_t burst_mask = 0xffff;

// Polls are bounded by count, not time: the emulated TPM answers within a
// few thousand reads, and a dead one must not hang the report.
constexpr uint64_t poll_limit = 50000000;
constexpr size_t response_header_bytes = 10;

// Volatile, because each FIFO read consumes a byte and each status poll must reach the device.
volatile uint8_t* registers() { return reinterpret_cast<volatile uint8_t*>(tis_base); }

uint8_t read8(uint32_t offset) { return registers()[offset]; }
void write8(uint32_t offset, uint8_t value) { registers()[offset] = value; }
uint32_t read32(uint32_t offset) { return *reinterpret_cast<volatile uint32_t*>(registers() + offset); }
void write32(uint32_t offset, uint32_t value) { *reinterpret_cast<volatile uint32_t*>(registers() + offset) = value; }

bool wait_status(uint32_t mask, uint32_t value) {
  for (uint64_t n = 0; n < poll_limit; ++n)
    if ((read32(status_register) & mask) == value) return true;
  return false;
}

// The burst count sits in bits 8 to 23: a status of 0x4090 gives 0x40, so 64 bytes may pass before
// the next check.
uint32_t burst_count() { return (read32(status_register) >> burst_shift) & burst_mask; }

bool wait_burst() {
  for (uint64_t n = 0; n < poll_limit; ++n)
    if (burst_count() != 0) return true;
  return false;
}

// Returns at once when the locality is already held. The valid bit is tested along with the active
// bit, as the register's other bits mean nothing without it.
bool request_locality() {
  if ((read8(access_register) & (access_register_valid | access_active_locality)) ==
      (access_register_valid | access_active_locality))
    return true;
  write8(access_register, access_request_use);
  for (uint64_t n = 0; n < poll_limit; ++n)
    if ((read8(access_register) & (access_register_valid | access_active_locality)) ==
        (access_register_valid | access_active_locality))
      return true;
  return false;
}

// Reads count bytes of the response into out, burst by burst.
bool read_fifo(uint8_t* out, size_t count) {
  // The count is read again after wait_burst; should it be 0 by then, the inner loop does nothing
  // and the outer one waits again.
  while (count != 0) {
    if (!wait_burst()) return false;
    for (uint32_t burst = burst_count(); burst != 0 && count != 0; --burst, --count) *out++ = read8(fifo_register);
  }
  return true;
}

}  // namespace

uint32_t tpm_tis_probe() {
  if (!physical_window(tis_base, tis_window)) return 0;
  if ((read8(access_register) & access_register_valid) == 0) return 0;
  const uint32_t id = read32(did_vid_register);
  // Where no device answers, reads usually give all ones, which also passes the valid-bit test
  // above, so the ID has to decide.
  return id == 0xffffffff ? 0 : id;
}

const char* tpm_tis_transact(const uint8_t* command, size_t command_bytes, uint8_t* response, size_t capacity,
                             size_t* response_bytes) {
  if (!request_locality()) return "locality 0 not granted";
  write32(status_register, status_command_ready);
  if (!wait_status(status_command_ready, status_command_ready)) return "never command-ready";
  for (size_t sent = 0; sent < command_bytes;) {
    if (!wait_burst()) return "no burst count while sending";
    for (uint32_t burst = burst_count(); burst != 0 && sent < command_bytes; --burst) write8(fifo_register, command[sent++]);
  }
  // Expect must have dropped after the last byte; if it is still set, the size in the command's
  // header promises more than was sent.
  if (!wait_status(status_valid, status_valid) || (read32(status_register) & status_expect) != 0)
    return "the TPM expects more command bytes";
  write32(status_register, status_go);
  if (!wait_status(status_valid | status_data_available, status_valid | status_data_available))
    return "no response";
  if (capacity < response_header_bytes || !read_fifo(response, response_header_bytes)) return "short response header";
  // The total size is big-endian at offset 2 and includes the header: 00 00 00 3e means 62 bytes,
  // so 52 are still to be read.
  const uint32_t size = uint32_t{response[2]} << 24 | uint32_t{response[3]} << 16 | uint32_t{response[4]} << 8 |
                        response[5];
  // Checked before the second read: a size under 10 would wrap the subtraction, and one above
  // capacity would overrun the buffer.
  if (size < response_header_bytes || size > capacity) return "response size out of range";
  if (!read_fifo(response + response_header_bytes, size - response_header_bytes)) return "short response";
  if (!wait_status(status_valid, status_valid) || (read32(status_register) & status_data_available) != 0)
    return "response longer than its size";
  *response_bytes = size;
  // Back to idle, and the locality given up for whoever asks next.
  write32(status_register, status_command_ready);
  write8(access_register, access_active_locality);
  return nullptr;
}
