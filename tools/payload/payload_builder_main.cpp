// payload-builder: kernel ELF -> kernel_payload and its build-time constants.
#include "tools/payload/payload_builder.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

const char usage[] =
    "usage: payload-builder --kernel K.elf --payload OUT.bin --constants OUT.h --info OUT.info [--unpacked OUT.raw]\n";

// Written beside the target and renamed, so a failed run never leaves a
// partial file that a later build step could take as current.
void write_file(const std::string& path, const void* data, size_t size)
{
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        out.close();
        if (!out)
            throw std::runtime_error("cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot rename " + temporary + " to " + path + ": " + std::strerror(errno));
}

void write_text(const std::string& path, const std::string& text)
{
    write_file(path, text.data(), text.size());
}

} // namespace

int main(int argc, char** argv)
{
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; i++) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (name != "--kernel" && name != "--payload" && name != "--constants" && name != "--info" &&
            name != "--unpacked") {
            std::fprintf(stderr, "payload-builder: unknown argument %s\n%s", argv[i], usage);
            return 2;
        }
        if (i + 1 == argc) {
            std::fprintf(stderr, "payload-builder: %s needs a value\n%s", argv[i], usage);
            return 2;
        }
        options[name] = argv[++i];
    }
    for (const char* required : {"--kernel", "--payload", "--constants", "--info"})
        if (!options.count(required)) {
            std::fprintf(stderr, "payload-builder: %s is required\n%s", required, usage);
            return 2;
        }

    try {
        const elf64_file kernel = read_elf64(options["--kernel"]);
        const built_payload built = build_kernel_payload(kernel);
        write_file(options["--payload"], built.payload.data(), built.payload.size());
        write_text(options["--constants"], format_constants_header(built.constants));
        write_text(options["--info"], format_constants_info(built.constants));
        if (options.count("--unpacked"))
            write_file(options["--unpacked"], built.unpacked.data(), built.unpacked.size());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "payload-builder: %s: %s\n", options["--kernel"].c_str(), e.what());
        return 1;
    }
    return 0;
}
