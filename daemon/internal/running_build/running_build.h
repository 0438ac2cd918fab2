// Whether the service runs the installed build: the running records the
// root parent leaves in the configuration directory (the payload's version,
// the guard's digest) against what the installed boot unit names (the
// version of the daemon beside its program, the digest of its guard), and a
// bounded wait for the two to agree after a restart or an install. Also the
// path of this program, which the callers re-run or compare with.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace vormel::running_build {

struct RunningBuild {
  bool payload_stale = false;  // the recorded payload version is not the installed one
  bool guard_stale = false;    // the recorded guard digest is not the installed guard's
  bool unmeasured = false;     // something the comparison needs is not recorded or not readable
  std::string detail;          // one line for the operator

  bool Current() const { return !payload_stale && !guard_stale && !unmeasured; }
};

// Wrapped by every stale-build error.
extern const errors::Error ErrStaleBuild;
// "the service is not running the installed build: <detail>", wrapping
// ErrStaleBuild.
errors::Error StaleBuildError(const RunningBuild& build);

// "run `<daemon> restart`" for the current channel.
std::string RestartHint();

// The comparison once; running says whether the daemon runs at all (no
// record is read when it does not).
RunningBuild CheckRunningBuild(const std::string& etc_dir, std::string_view installed_version, bool running);

struct GuardCheck {
  bool stale = false;
  bool unmeasured = false;
  std::string finding;  // empty when the guard is current
};
GuardCheck GuardFinding(const std::string& etc_dir, const std::string& guard_path);

// The program the installed boot unit runs, when it is an absolute path.
std::optional<std::string> ServiceGuardPath();
// ServiceGuardPath when its file name is the channel's guard name.
std::optional<std::string> InstalledGuardPath();
// The version of the daemon beside the unit's program. As root that daemon
// runs only when root may trust it; otherwise the version is unknown.
std::optional<std::string> InstalledBuildVersion();

// The readers of the two unit formats: the first ProgramArguments string of
// a property list, the first word of the first ExecStart line that has one.
std::string VormeldFromPlist(std::string_view text);
std::string FirstXMLString(std::string_view text);
std::string VormeldFromExecStart(std::string_view text);

// Measures at once, then every interval until the build is current or the
// time-out has passed; the last measurement, current or not.
RunningBuild AwaitCurrentBuild(const std::string& etc_dir, std::string_view installed_version,
                               std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval);

struct ServiceBuild {
  RunningBuild build;
  bool measured = false;  // false: the boot unit names no program to compare with
  errors::Error err;      // a StaleBuildError, or the installed build could not be read
};
// The wait against the installed boot unit's build.
ServiceBuild AwaitServiceBuild(const std::string& etc_dir, std::chrono::nanoseconds timeout,
                               std::chrono::nanoseconds interval);

// This program's absolute path as the system reports it, without a
// " (deleted)" suffix.
errors::Result<std::string> SelfPath();

// Replaceable for tests (osys::Override).
extern std::function<std::optional<std::string>(const std::string& program)> probeBuildVersion;
extern std::function<errors::Result<std::string>()> readExecutableLink;  // the raw /proc/self/exe text
extern std::function<std::chrono::steady_clock::time_point()> clock;
extern std::function<void(std::chrono::nanoseconds)> sleepFor;

}  // namespace vormel::running_build
