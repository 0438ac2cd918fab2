// The launch-agent property lists an extension may ship: the XML form only,
// eight keys, an agent of the graphical login session that never starts by
// itself. ParsePlist checks a rendered agent; the bytes that pass are the
// bytes placed, never rewritten.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::ext_agent {

extern const errors::Error ErrRefused;  // "ext_agent: launch agent refused"

struct ParsedPlist {
  std::string label;
  std::vector<std::string> program_arguments;  // at least one; the first a clean absolute path
  std::string session_type;                    // "Aqua"
};

errors::Result<ParsedPlist> ParsePlist(std::string_view data);

}  // namespace vormel::ext_agent
