// `restart`: the installed system service restarted through the host's
// service manager (the per-user domain first, then the system one), a
// SIGTERM to the recorded serve process as the last resort when no guard is
// recorded, root offered through the elevation chain when the restart needs
// it and a terminal can ask, and then the running-build check confirming the
// service runs the installed build.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "daemon/internal/elevate/command.h"
#include "daemon/internal/offline_verbs/env.h"
#include "daemon/internal/running_build/running_build.h"

namespace vormel::service_restart {

using Args = std::vector<std::string>;

// Marks a restart failure that root may fix.
extern const errors::Error ErrRestartNeedsRoot;

struct RestartOutcome {
  bool elevated = false;  // the restart was done by an elevated re-run
  errors::Error err;
};

struct RestartConfig {
  std::string goos;
  std::int64_t service_uid = 0;
  uid_t euid = 0;
  std::string etc_dir;                                  // holds the running records; may be empty
  std::function<errors::Status(const Args& argv)> run;  // a supervisor command, output discarded
  std::function<errors::Result<std::string>(pid_t pid)> process_args;
  std::function<errors::Status(pid_t pid, int sig)> signal;
  std::function<errors::Result<std::string>()> executable;
  // Empty when root may not be offered (the doctor's restart).
  std::function<bool()> can_elevate;
  std::function<bool(std::string_view question)> consent;
  std::function<errors::Status(const elevate::Writer& out, const Args& argv)> elevate_run;

  errors::Status RestartService() const;
  std::string RestartFailureReason(const errors::Error& err) const;
  std::optional<pid_t> VerifiedDaemonPid() const;
  bool IsOurServeProcess(pid_t pid) const;
  errors::Status SignalRecordedDaemon() const;
  RestartOutcome RestartOrElevate(const elevate::Writer& w) const;
  bool OffersRoot(const errors::Error& err) const;
  errors::Status VerifyRestart(const elevate::Writer& w, const std::string& etc_dir, bool elevated) const;
  errors::Error StaleRemedy(const running_build::RunningBuild& build, std::string_view note) const;

 private:
  bool CanOfferRoot() const;
  // The elevated restart after a question; the tail when it did not go through.
  std::optional<std::string> AskAndElevate(const elevate::Writer& w, const errors::Error& shown) const;
};

// The settings of the `restart` verb.
RestartConfig NewRestartConfig(const std::string& etc_dir);
// The real uid, or under root the account that elevated when known.
std::int64_t RestartServiceUID();
// The service manager commands, in the order they are tried.
std::vector<Args> SupervisorAttempts(std::string_view goos, std::int64_t uid);
// Whether a command line is this installation's serve process: the own
// path (or the guard beside it), then exactly "serve".
bool IsVormeldServeArgs(std::string_view cmdline, std::string_view own_path);
// The command line of a process, from ps.
errors::Result<std::string> ProcessArgs(pid_t pid);
// The effective uid is not root and standard input is a terminal.
bool StdinCanElevate();

// The verb: args are the words after "restart"; elevated_run says whether
// this process is itself an elevated re-run (which skips verification).
errors::Status RunRestart(const offline_verbs::Env& env, const Args& args, bool elevated_run);

// Replaceable for tests (osys::Override).
extern std::function<RestartConfig(const std::string& etc_dir)> newRestartConfig;
extern std::function<running_build::ServiceBuild(const std::string& etc_dir)> defaultRestartVerify;

}  // namespace vormel::service_restart
