// Writes the fuzz targets' seed corpora.
//
//   fuzz_seeds TARGET DIR [FILE...]
//
// The text targets get command lines and numbers in their input format;
// the structured ones a fixed set of pseudo-random cases; the ELF and
// payload targets the given kernel files (for the unpacking target turned
// into payloads by the payload builder) and the sanitising target the
// first 4 KiB of each given file.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "fuzz_support.h"
#include "tools/payload/payload_builder.h"

namespace {

// Turns the name of a fuzz target into a numbered set of corpus files. The entry point stores the
// output directory here first, then picks one generator by target name; each generator builds byte
// vectors and hands them to write_seed, which names them from the shared counter. The names run
// seed-0, seed-1 and so on, so a second run into the same directory overwrites the earlier files.
// A file that cannot be opened, read or written ends the process with status 1.
std::string directory;
int written = 0;

void write_seed(const std::vector<uint8_t>& bytes) {
  std::string path = directory + "/seed-" + std::to_string(written++);
  FILE* f = std::fopen(path.c_str(), "wb");
  // The close is part of the condition because buffered bytes may reach the disk only then, so a
  // full disk can show up as late as here. An empty vector passes and leaves an empty file.
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

std::vector<uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::perror(path);
    std::exit(1);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> with_prefix(std::initializer_list<uint8_t> prefix, const std::vector<uint8_t>& rest) {
  std::vector<uint8_t> out(prefix);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

const char* const command_lines[] = {
    "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 root=/dev/vda1 quiet",
    "nokaslr mem=2G memmap=64M$0x10000000,1G#0x80000000 memmap=exactmap",
    "hugepagesz=1G hugepages=4 hugepagesz=2M -- mem=1G",
    "acpi=off acpi=rsdt acpi_rsdp=0x7fe00000 mem_encrypt=on mem_encrypt=off no5lvl",
    "\"quoted value\"=x a=\"b c\" =a a=b=c mem==5 efi=debug,nosoftreserve,novamap",
    "isolcpus=1-3,5,7-9 nohz_full=0x10-0x12 -1,-2-4",
    "memmap=0xfffffffffff00000$0x60000000 mem=0x1p memmap=1E$1 hugepages=0x3",
};

// The long decimals are 2^64 - 1 and 2^64, and the long hexadecimal ones the same pair, so the
// seeds sit on both sides of the overflow. "0x", "019" and "12x" end in the middle: read with an
// automatic base, "019" is octal and stops before the 9.
const char* const numbers[] = {"0x1f", "+123\n", "0777", "18446744073709551615", "18446744073709551616",
                               "-5", "0x", "019", "ffffffffffffffff", "10000000000000000", "12x"};

void string_seeds() {
  // The first prefix byte is the text's length without its NUL, so "0x1f" is written as 4, 0,
  // 0x10, 0, 0, 0 and then the four characters.
  for (const char* n : numbers) write_seed(with_prefix({static_cast<uint8_t>(std::strlen(n)), 0, 0x10, 0, 0, 0}, text(n)));
  for (const char* line : command_lines) write_seed(with_prefix({0x20, 0, 0x44, 0x33, 0x22, 0x11}, text(line)));
}

void cmdline_seeds() {
  uint8_t option = 0;
  for (const char* line : command_lines) {
    // The option byte advances on every write, not once per line: the first line gets 0 and 1, the
    // second 2 and 3.
    write_seed(with_prefix({3, option++, 8, 0}, text(line)));
    write_seed(with_prefix({0, option++, 0, 7}, text(line)));
  }
}

void random_seeds(uint32_t seed, int count, size_t longest) {
  std::mt19937 random(seed);
  for (int i = 0; i < count; i++) {
    // Lengths run from 16 to longest + 15, so longest must not be zero. The generator's sequence
    // is fixed by the standard, and the same seed gives the same files again.
    std::vector<uint8_t> bytes(16 + random() % longest);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    write_seed(bytes);
  }
}

void kernel_seeds(char** files, int count, bool with_control_byte) {
  for (int i = 0; i < count; i++) {
    std::vector<uint8_t> elf = read_file(files[i]);
    write_seed(with_control_byte ? with_prefix({5}, elf) : elf);
    // The first 64 bytes are as long as an ELF64 file header, which makes a seed with nothing
    // behind the header. The minimum keeps the end iterator inside a shorter file.
    if (!with_control_byte) write_seed(std::vector<uint8_t>(elf.begin(), elf.begin() + std::min<size_t>(elf.size(), 64)));
  }
}

void payload_seeds(char** files, int count) {
  for (int i = 0; i < count; i++) {
    try {
      // A refusal arrives as an exception and skips just this kernel, while a path that cannot be
      // opened exits inside read_file and is not caught here.
      built_payload built = build_kernel_payload(parse_elf64(read_file(files[i])));
      write_seed(with_prefix({0}, built.payload));
      write_seed(with_prefix({6}, built.payload));
    } catch (const std::exception&) {
      // Kernels the builder refuses give no payload.
    }
  }
  // A skippable frame and an empty raw block, each with a size trailer.
  write_seed({0, 0x50, 0x2a, 0x4d, 0x18, 4, 0, 0, 0, 1, 2, 3, 4, 0, 0x10, 0, 0});
  write_seed({0, 0x28, 0xb5, 0x2f, 0xfd, 0x04, 0x88, 0x01, 0x00, 0x00, 0xef, 0xbe, 0xad, 0xde, 0, 0x10, 0, 0});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TARGET DIR [FILE...]\n", argv[0]);
    return 2;
  }
  std::string target = argv[1];
  directory = argv[2];
  char** files = argv + 3;
  int file_count = argc - 3;
  if (target == "string_routines") {
    string_seeds();
  } else if (target == "cmdline") {
    cmdline_seeds();
  } else if (target == "boot_block_sanitise") {
    for (int i = 0; i < file_count; i++) {
      std::vector<uint8_t> bytes = read_file(files[i]);
      // Cuts a longer file and pads a shorter one with zeros, so these seeds are 4096 bytes each.
      bytes.resize(4096, 0);
      write_seed(bytes);
    }
    random_seeds(1, 4, 4096);
  } else if (target == "elf64_file") {
    kernel_seeds(files, file_count, false);
  } else if (target == "builder_unpack") {
    kernel_seeds(files, file_count, true);
  } else if (target == "unpack") {
    payload_seeds(files, file_count);
  } else if (target == "efi_tables" || target == "acpi_tables" || target == "slot_search" || target == "kaslr") {
    // Hashing the name gives the targets sharing this branch their own sequences. The hash depends
    // on the standard library, so another library may produce different seeds.
    random_seeds(static_cast<uint32_t>(std::hash<std::string>{}(target)), 64, 1024);
  } else {
    std::fprintf(stderr, "%s: no seeds for target %s\n", argv[0], target.c_str());
    return 2;
  }
  return 0;
}
