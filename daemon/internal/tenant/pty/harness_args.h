// The argument list of the daemon's harness-host mode.
#pragma once

#include <string>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::tenant::pty {

struct harnessHostArgs {
  std::string project;
  std::string data_dir;
  std::string mode;   // "", "adopt" or "next"
  bool aqua = false;  // --domain aqua
};

// The pairs --project, --data-dir, --mode and --domain in any order (the
// arguments after the verb).
errors::Result<harnessHostArgs> ParseHarnessHostArgs(const std::vector<std::string>& args);

}  // namespace vormel::tenant::pty
