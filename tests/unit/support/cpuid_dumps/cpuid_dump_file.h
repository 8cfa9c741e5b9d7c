// Loads one of the CPU dumps beside this file into the simulated machine.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "simulated_machine.h"

inline void load_cpuid_dump_file(const std::string& name) {
  std::string path = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/') + 1) + name;
  std::ifstream file(path);
  if (!file) throw std::runtime_error("no CPU dump " + path);
  std::ostringstream text;
  text << file.rdbuf();
  load_cpuid_dump(text.str());
}
