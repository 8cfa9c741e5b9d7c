// ACPI structures written into host memory for the RSDP and SRAT tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

enum class rsdp_flaw { none, bad_checksum, bad_extended_checksum, bad_signature };

inline uint8_t sum_of(const uint8_t* p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; i++) sum = static_cast<uint8_t>(sum + p[i]);
  return sum;
}

// A 36-byte RSDP whose checksums hold unless the flaw breaks one.
inline void write_rsdp(uint8_t* at, uint8_t revision, uint32_t rsdt, uint64_t xsdt,
                       rsdp_flaw flaw = rsdp_flaw::none) {
  std::memset(at, 0, 36);
  std::memcpy(at, flaw == rsdp_flaw::bad_signature ? "RSD PTR_" : "RSD PTR ", 8);
  std::memcpy(at + 9, "TESTOE", 6);
  at[15] = revision;
  std::memcpy(at + 16, &rsdt, 4);
  uint32_t length = 36;
  std::memcpy(at + 20, &length, 4);
  std::memcpy(at + 24, &xsdt, 8);
  at[8] = static_cast<uint8_t>(-sum_of(at, 20));
  at[32] = static_cast<uint8_t>(-sum_of(at, 36));
  if (flaw == rsdp_flaw::bad_checksum) at[8]++;
  // Bytes 20-35 only: the 20-byte sum still holds.
  if (flaw == rsdp_flaw::bad_extended_checksum) at[32]++;
}

// A table: the 36-byte header (signature, length) and body.
inline std::vector<uint8_t> acpi_table(const char* signature, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> table(36, 0);
  std::memcpy(table.data(), signature, 4);
  uint32_t length = static_cast<uint32_t>(36 + body.size());
  std::memcpy(table.data() + 4, &length, 4);
  table[8] = 1;
  table.insert(table.end(), body.begin(), body.end());
  return table;
}

inline void put_bytes(std::vector<uint8_t>& v, size_t offset, const void* p, size_t n) {
  if (v.size() < offset + n) v.resize(offset + n);
  std::memcpy(v.data() + offset, p, n);
}

// A memory-affinity subtable (type 1) of length bytes (40 in the
// published layout); fields that do not fit are left out.
inline std::vector<uint8_t> memory_affinity(uint64_t base, uint64_t size, uint32_t flags, uint8_t length = 40) {
  std::vector<uint8_t> full(40, 0);
  full[0] = 1;
  full[1] = length;
  uint32_t domain = 1;
  put_bytes(full, 2, &domain, 4);
  put_bytes(full, 8, &base, 8);
  put_bytes(full, 16, &size, 8);
  put_bytes(full, 28, &flags, 4);
  full.resize(length);
  return full;
}

constexpr uint32_t affinity_enabled = 1;
constexpr uint32_t affinity_hot_pluggable = 2;

// Any subtable: type, length, then filler bytes.
inline std::vector<uint8_t> subtable(uint8_t type, uint8_t length, uint8_t filler = 0) {
  std::vector<uint8_t> s(length < 2 ? 2 : length, filler);
  s[0] = type;
  s[1] = length;
  return s;
}

// An SRAT over the subtables; its Length stops cut bytes short of their end.
inline std::vector<uint8_t> srat_table(const std::vector<std::vector<uint8_t>>& subtables, uint32_t cut = 0) {
  std::vector<uint8_t> body(12, 0);
  body[0] = 1;  // reserved, must read as 1
  for (const auto& s : subtables) body.insert(body.end(), s.begin(), s.end());
  std::vector<uint8_t> table = acpi_table("SRAT", body);
  uint32_t length = static_cast<uint32_t>(table.size()) - cut;
  std::memcpy(table.data() + 4, &length, 4);
  return table;
}
