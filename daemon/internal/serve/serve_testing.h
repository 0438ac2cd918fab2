// Test helpers of this package.
#pragma once

#include <string>
#include <vector>

#include "core/testsupport/temp_dir.h"

namespace vormel::serve::testing {

// The lines of an audit log file (none when it is missing or empty).
inline std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> out;
  const std::string text = testsupport::ReadText(path);
  if (text == "<unreadable>") return out;
  for (std::size_t at = 0; at < text.size();) {
    const auto nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

}  // namespace vormel::serve::testing
