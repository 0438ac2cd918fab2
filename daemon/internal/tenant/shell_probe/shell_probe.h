// Identifies a program file by running it once with `--version`, and keeps
// the answer per file version for the life of the process.
#pragma once

#include <chrono>
#include <string_view>

#include "core/shell/shell.h"

namespace vormel::tenant::shell_probe {

// How long the probed program may run before its process group is killed,
// and how long its output is still read after it ended.
inline constexpr std::chrono::seconds kRunLimit{2};
inline constexpr std::chrono::seconds kOutputGrace{1};
// Output beyond this many bytes is dropped.
inline constexpr std::size_t kMaxOutput = 8192;

// Identifies the program at `path`; `listed` says that the caller already
// knows it as a shell (from /etc/shells, or because it is the account's
// shell). An empty path gives an empty Identity. Never fails: a program that
// cannot be run, hangs or crashes is identified by its name.
//
// Contract: this EXECUTES the file it names. Call it only in a process that
// already runs as the account owning the session (the per-account child or
// the holder), never in a root process on a path an account controls, since
// that would run the account's file as root.
//
// Answers are cached by (path, modification time, size); a path that cannot
// be stat'ed is probed every time.
shell::Identity Identify(std::string_view path, bool listed);

}  // namespace vormel::tenant::shell_probe
