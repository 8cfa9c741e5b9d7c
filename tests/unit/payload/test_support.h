// Shared helpers of the payload builder tests: the crafted kernels, readelf's
// view of them, and an independent walk of the unpacked data.
#pragma once

#include "tools/payload/elf64_file.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

std::filesystem::path crafted_kernel(const std::string& name);
// A fresh path under the test output directory.
std::filesystem::path output_path(const std::string& name);

std::vector<uint8_t> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

struct command_result {
    int exit_status;
    std::string output; // stdout and stderr
};
command_result run_command(const std::string& command);

struct readelf_relocation {
    std::string section; // the relocation section, e.g. ".rela.data"
    uint64_t offset;
    std::string type;
};
std::vector<readelf_relocation> readelf_relocations(const std::filesystem::path& elf);
std::map<std::string, uint64_t> readelf_symbols(const std::filesystem::path& elf);

struct readelf_segment {
    uint64_t offset, vaddr, paddr, filesz, memsz;
    bool executable;
};
std::vector<readelf_segment> readelf_load_segments(const std::filesystem::path& elf);

uint32_t read_u32(const std::vector<uint8_t>& bytes, uint64_t offset);
uint64_t read_u64(const std::vector<uint8_t>& bytes, uint64_t offset);

// The three lists read from the end of the unpacked data downward, the way
// the unpacker reads them; each is returned in memory (ascending) order.
struct walked_lists {
    std::vector<uint32_t> add_32, inverse_32, add_64;
    uint64_t area_start; // offset of the lowest zero word
};
walked_lists walk_relocation_lists(const std::vector<uint8_t>& unpacked);

// Places the segments of the unpacked ELF and, for a non-zero delta, applies
// the lists: what the unpacker leaves in a buffer of buffer_size bytes.
std::vector<uint8_t> place_and_relocate(const std::vector<uint8_t>& unpacked, uint64_t delta, uint64_t buffer_size);

// Patching helpers for crafted bad variants.
void put_value(std::vector<uint8_t>& bytes, uint64_t offset, uint64_t value, size_t size);
const elf64_section& section_named(const elf64_file& file, const std::string& name);
// File offset of a field of the named section's header.
uint64_t section_header_field(const std::vector<uint8_t>& elf, const std::string& name, uint64_t field);
