// Host stand-in for the decompressor's console: warnings are recorded and a
// fatal stop becomes an exception the test can catch.
#pragma once

#include <string>
#include <vector>

struct fatal_stop {
  std::string message;
};

// Warnings printed since the last clear.
std::vector<std::string>& captured_warnings();
