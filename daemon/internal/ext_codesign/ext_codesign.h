// The codesign check of one Mach-O file: whether macOS's codesign accepts
// it as signed by the expected team under the Developer ID requirement and
// notarized. Anything else refuses the file; every refusal wraps ErrRefused
// and names the path. Only macOS can check, so elsewhere every file is
// refused.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"

namespace vormel::ext_codesign {

extern const errors::Error ErrRefused;  // "ext_codesign: refused"

// The codesign argument list for the team and path; refused for a team that
// is not ten of A-Z and 0-9 or a path that is not absolute.
[[nodiscard]] errors::Result<std::vector<std::string>> Argv(std::string_view team, std::string_view path);

// Runs an argument list: its standard error and the run's error (none for
// exit status 0).
using Runner =
    std::function<std::pair<std::string, errors::Error>(const context::Context&, const std::vector<std::string>&)>;

// Starts argv[0] with the rest as arguments (no shell) in a process group of
// its own, standard output discarded, standard error captured (the first
// 64 KiB); when the context ends the group is killed and the run fails.
std::pair<std::string, errors::Error> ExecRunner(const context::Context& ctx, const std::vector<std::string>& argv);

// The first line of the trimmed output; the error's text when it is empty.
std::string FirstLine(std::string_view output, const errors::Error& err);

struct Checker {
  std::string goos;  // only "darwin" can check
  Runner run;
  std::chrono::nanoseconds timeout{0};  // zero or less: 30 s

  [[nodiscard]] errors::Status Check(const context::Context& ctx, const std::string& path, std::string_view team) const;
};

// The check the extension verbs wire: this host's operating system, the
// tool run by ExecRunner, the default limit.
Checker Host();

}  // namespace vormel::ext_codesign
