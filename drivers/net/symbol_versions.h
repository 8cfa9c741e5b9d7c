// The kernel proper's side of the interface-version scheme: the checksum of
// every interface it exports and the version magic it accepts, generated
// from the same interface description that modules are built against.
#pragma once

struct kernel_symbol_version {
  const char *name;
  unsigned long long checksum;
};

extern const char kernel_vermagic[];
extern const kernel_symbol_version kernel_symbol_versions[];
extern const unsigned kernel_symbol_version_count;
