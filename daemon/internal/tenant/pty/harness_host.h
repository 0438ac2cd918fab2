// The harness host process's pieces in this package: its start by the
// daemon, its own account, the data directory, its socket in the project
// folder, and the hand-over of terminal harnesses to a newer host (a socket
// swapped into place, the adoption checks).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "daemon/internal/holder/pty.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant/pty/harness.h"
#include "daemon/internal/tenant/pty/harness_args.h"

namespace vormel::tenant::pty {

extern const errors::Error ErrHostAlreadyServes;  // "tenant/pty: a harness host already serves this project"

// How long a started host has for its ready byte (replaceable for tests).
extern std::chrono::nanoseconds harnessHostReadyWait;

// Starts `harness-host --project P [--data-dir D] [--mode M]` of this
// program as the account, detached; the host's pid once it is ready.
errors::Result<pid_t> StartHarnessHostMode(const account::ResolvedUser& user, std::string_view project,
                                           std::string_view mode);

// The start the daemon's host supervision calls (replaceable for tests).
extern std::function<errors::Result<pid_t>(const account::ResolvedUser& user, std::string_view project,
                                           std::string_view mode)>
    startHarnessHostMode;

struct ownAccount {
  account::ResolvedUser user;
  std::string home;
};
// The account of the process's real uid, which must be its effective one.
errors::Result<ownAccount> ResolveOwnAccount();
void UseHarnessDataDir(const std::string& dir);
// The ready byte on descriptor 3.
void SignalReady();

struct hostListener {
  std::string project_dir;
  std::unique_ptr<holder::Listener> listener;
};
// Prepares the project folder and binds name in it under the folder's
// record lock. A socket that answers, or that is not provably gone (a
// time-out, a permission error), keeps its name: the host fails with
// ErrHostAlreadyServes.
errors::Result<hostListener> ListenHarnessHostAt(std::string_view account, std::string_view home,
                                                 std::string_view project, std::string_view name);
// Binds name + ".new" and renames it over name: clients reach the new
// listener from the rename on and are never refused meanwhile.
errors::Result<std::unique_ptr<holder::Listener>> ListenSwapSocket(const std::string& project_dir,
                                                                   std::string_view name);

// The new host's side of a hand-over: the terminal master and listener
// descriptors (both taken over: closed here on every failure) and the
// record the old host sent, checked against the folder's record.
errors::Result<Harness> AdoptHarness(const std::string& project_dir, int master, int listener,
                                     const HarnessRecord& sent);

}  // namespace vormel::tenant::pty
