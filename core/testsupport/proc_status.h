// A figure of this process's /proc/self/status, for benchmarks that report
// memory.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace vormel::testsupport {

// The figure after key (e.g. "VmRSS:" or "VmHWM:"), in KiB; 0 when absent.
inline long StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

}  // namespace vormel::testsupport
