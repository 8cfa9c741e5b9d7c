#include "tools/payload/payload_info.h"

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
        if (equals != std::string::npos)
            info[line.substr(0, equals)] = std::stoull(line.substr(equals + 1), nullptr, 0);
    }
    return info;
}
