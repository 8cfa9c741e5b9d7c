// payload-builder: kernel ELF -> kernel_payload and its build-time constants.
#include "tools/payload/payload_builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char usage[] =
    "usage: payload-builder --kernel K.elf --payload OUT.bin --constants OUT.h --info OUT.info [--unpacked OUT.raw]\n";

// The whole contents sit in bytes before anything reaches the disk. A non-empty temporary means a
// file exists under that name and remove_temporaries still has to unlink it.
struct output_file {
    std::string path;
    std::string bytes;
    std::string temporary; // empty until staged
};

// An output may replace a regular file, never a device, directory or other
// node, and two outputs may not name one file.
void check_output_paths(const std::vector<output_file>& outputs)
{
    std::vector<std::filesystem::path> seen;
    for (const output_file& out : outputs) {
        struct stat st;
        // stat follows symbolic links, so a link to a device is refused too. A failing stat
        // passes, since an output normally need not exist yet.
        if (stat(out.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            throw std::runtime_error(out.path + " exists and is not a regular file");
        std::error_code error;
        // Resolves whatever part of the path exists and tidies the rest, so out/a.h and
        // out/../out/a.h compare equal even before a.h is created.
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(out.path, error);
        if (error)
            throw std::runtime_error("cannot resolve " + out.path + ": " + error.message());
        for (const std::filesystem::path& other : seen)
            if (other == resolved)
                throw std::runtime_error("two outputs name the same file " + resolved.string());
        seen.push_back(resolved);
    }
}

void remove_temporaries(std::vector<output_file>& outputs)
{
    for (output_file& out : outputs)
        if (!out.temporary.empty()) {
            unlink(out.temporary.c_str());
            out.temporary.clear();
        }
}

// Each output goes to a fresh file beside it; only when all are written are
// they renamed over their targets, so a failed run leaves no partial output
// that a later build step could take as current, and no temporary file.
void write_outputs(std::vector<output_file>& outputs)
{
    // The mask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    try {
        for (output_file& out : outputs) {
            // Staying in the target's directory keeps the later rename within one filesystem.
            // mkstemp overwrites the six X characters in place, so name then holds the real path.
            std::string name = out.path + ".XXXXXX";
            const int fd = mkstemp(name.data());
            if (fd < 0)
                throw std::runtime_error("cannot create a file beside " + out.path + ": " + std::strerror(errno));
            // Recorded before the first write, so that the catch block can unlink the file if any
            // later step throws.
            out.temporary = name;
            size_t done = 0;
            while (done < out.bytes.size()) {
                // write may take fewer bytes than asked; done moves on by what was taken and the
                // loop sends the rest.
                const ssize_t n = write(fd, out.bytes.data() + done, out.bytes.size() - done);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    // close may change errno, so the write error is kept for the message.
                    const int saved = errno;
                    close(fd);
                    throw std::runtime_error("cannot write " + name + ": " + std::strerror(saved));
                }
                done += static_cast<size_t>(n);
            }
            // mkstemp creates the file with mode 0600. This gives it the mode an ordinary new file
            // would get: a mask of 022 yields 0644.
            const bool ok = fchmod(fd, 0666 & ~mask) == 0;
            if (close(fd) != 0 || !ok)
                throw std::runtime_error("cannot write " + name + ": " + std::strerror(errno));
        }
        for (output_file& out : outputs) {
            if (std::rename(out.temporary.c_str(), out.path.c_str()) != 0)
                throw std::runtime_error("cannot rename " + out.temporary + " to " + out.path + ": " +
                                         std::strerror(errno));
            // The temporary name no longer exists after the rename, so cleanup after a later
            // failure must not try to unlink it.
            out.temporary.clear();
        }
    } catch (...) {
        remove_temporaries(outputs);
        throw;
    }
}

} // namespace

// Returns 2 for a bad command line, 1 when checking, building or writing fails, and 0 on success
// or --help.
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
        // Takes the next argument as the value whatever it looks like, and steps over it. A
        // repeated option keeps its last value.
        options[name] = argv[++i];
    }
    for (const char* required : {"--kernel", "--payload", "--constants", "--info"})
        if (!options.count(required)) {
            std::fprintf(stderr, "payload-builder: %s is required\n%s", required, usage);
            return 2;
        }

    try {
        // The order is fixed: bytes are filled in by index below, with the optional unpacked image
        // last at index 3.
        std::vector<output_file> outputs = {{options["--payload"], {}, {}},
                                            {options["--constants"], {}, {}},
                                            {options["--info"], {}, {}}};
        if (options.count("--unpacked"))
            outputs.push_back({options["--unpacked"], {}, {}});
        // Runs before the kernel is read, so a bad output path fails before the build work.
        check_output_paths(outputs);
        const elf64_file kernel = read_elf64(options["--kernel"]);
        const built_payload built = build_kernel_payload(kernel);
        outputs[0].bytes.assign(built.payload.begin(), built.payload.end());
        outputs[1].bytes = format_constants_header(built.constants);
        outputs[2].bytes = format_constants_info(built.constants);
        if (outputs.size() == 4)
            outputs[3].bytes.assign(built.unpacked.begin(), built.unpacked.end());
        // Nothing is written before this point, so a kernel that is refused leaves existing
        // outputs untouched.
        write_outputs(outputs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "payload-builder: %s: %s\n", options["--kernel"].c_str(), e.what());
        return 1;
    }
    return 0;
}
