// Parameterised cases carry a name: the tests are named after it and the
// framework prints it instead of the case's bytes.
#pragma once

#include <gtest/gtest.h>

#include <string>

template <typename T>
std::string case_name(const testing::TestParamInfo<T>& info) {
  return info.param.name;
}

#define PRINTED_AS_ITS_NAME(type) \
  [[maybe_unused]] void PrintTo(const type& c, std::ostream* os) { *os << c.name; }
