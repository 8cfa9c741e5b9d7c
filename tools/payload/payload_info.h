// Reading back the payload facts the payload builder writes with --info
// ("name=0x..." lines), for the tools and tests that use them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

// Every "name=value" line of the file; throws std::runtime_error when it
// cannot be read or a value is not a whole number (the message names the
// key and the value).
std::map<std::string, uint64_t> read_payload_info(const std::filesystem::path& path);
