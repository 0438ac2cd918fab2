// Program resume on a re-establish: before the fresh login shell of a
// re-established session starts, decide what it should run (resume_plan),
// record the decision in meta.json, prepare a one-shot start-up shim so
// that bash, zsh or fish runs the command by itself at its first prompt,
// after the user's own start-up files, and append a terminal reset and a
// marker to the session's ring. Nothing is typed into the terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "daemon/internal/on_disk_ring/ring.h"
#include "daemon/internal/resume_plan/resume_plan.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant/pty/login.h"

namespace vormel::tenant::pty {

// Written before every re-establish marker, so that a replay shows a sane
// terminal whatever the lost program left behind: keyboard protocol popped,
// mouse, bracketed paste and focus reports off, the primary screen, the
// cursor shown at the bottom row.
inline constexpr std::string_view kTerminalReset =
    "\x1b[<u\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l\x1b[?1004l\x1b[?1049l\x1b[?25h\x1b[999;1H";

inline constexpr std::string_view kShimDir = "resume_shim";

// Each word in single quotes, a quote inside as '\'', joined with spaces.
std::string quotePOSIX(const std::vector<std::string>& words);
// Each word in single quotes with backslashes doubled and quotes as \'.
std::string quoteFish(const std::vector<std::string>& words);
std::string quoteFor(std::string_view shell_name, const std::vector<std::string>& words);
// The shells that run a resume command through a start-up shim.
bool resumeShell(std::string_view shell_name);
// One line of shell text that enters the folder and runs the command.
std::string resumeLine(std::string_view shell_name, const std::string& dir, const std::vector<std::string>& argv);

// A non-empty absolute path of an existing folder that is not a link.
bool usableDir(const std::string& path);

resume_plan::Input resumeInput(const account::ResolvedUser& user, const std::string& dir, const std::string& home,
                               const session_metadata::Meta& meta);

struct preparedLaunch {
  shellLaunch launch;
  bool made = false;
};
errors::Result<preparedLaunch> prepareResumeLaunch(std::string_view shell_name, const std::string& shell_path,
                                                   const std::string& session_dir, const std::string& dir,
                                                   const std::vector<std::string>& argv);
errors::Result<std::string> freshShimDir(const std::string& session_dir);
errors::Status writeShimFile(const std::string& path, std::string_view content);
errors::Status writeZshShim(const std::string& folder, const std::string& line_path);
// The bash rc file that runs the line at the first prompt.
std::string bashShim(const std::string& line_path);

struct resumeStep {
  shellLaunch launch;
  std::string cwd;  // where the shell starts
};
// Decides, changes meta in place (foreground_cmd, resumed_fg, cwd),
// prepares the launch and appends the reset and the marker to the ring.
// Fails only when the marker cannot be appended.
errors::Result<resumeStep> reestablishProgram(const account::ResolvedUser& user, const std::string& dir,
                                              const std::string& home, session_metadata::Meta& meta,
                                              on_disk_ring::Ring& ring, int cols, int rows, std::chrono::seconds down);

}  // namespace vormel::tenant::pty
