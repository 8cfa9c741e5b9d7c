/*
 * Parses name=value lines into a map of numbers, skipping lines without an equals sign; a repeated
 * key keeps its last value.
 */
#include "tools/payload/payload_info.h"

#include <cctype>
#include <fstream>
#include <stdexcept>

std::map<std::string, uint64_t> read_payload_info(const std::filesystem::path& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::map<std::string, uint64_t> info;
    for (std::string line; std::getline(in, line);) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        // Whole numbers only: no sign, no blanks, nothing after the digits.
        size_t used = 0;
        uint64_t number = 0;
        // stoull itself would skip leading blanks and accept a minus sign, so the first character
        // is tested here.
        if (!value.empty() && std::isdigit(static_cast<unsigned char>(value[0]))) {
            try {
                // Base 0 follows the prefix: 0x10 gives 16, 010 gives 8. A value too large throws
                // and ends in the error below.
                number = std::stoull(value, &used, 0);
            } catch (const std::exception&) {
                used = 0;
            }
        }
        if (used == 0 || used != value.size())
            throw std::runtime_error(path.string() + ": " + key + " has the value \"" + value + "\", not a number");
        info[key] = number;
    }
    return info;
}
