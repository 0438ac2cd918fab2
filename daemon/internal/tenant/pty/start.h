// Starting a holder: the daemon program again, with the verb `holder`, as
// the account, in a new process session, detached from its starter, which
// waits for one readiness byte on the child's descriptor 3.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/osys/osys.h"
#include "daemon/internal/spawn/spawn.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant/pty/args.h"
#include "daemon/internal/tenant_types/tenant_types.h"

namespace vormel::tenant::pty {

inline constexpr std::chrono::seconds kReadyWait{10};
inline constexpr std::chrono::seconds kDialWait{10};

// The daemon data directory that direct starts pass on as --data-dir;
// none while empty.
void SetProcessDataDir(std::string dir);
std::string ProcessDataDir();

// Starts the holder of a new session; the holder's pid.
errors::Result<pid_t> PersistSpawn(std::string_view account, std::string_view sid, tenant_types::WinSize size,
                                   std::string_view holder_version, const tenant_types::TermEnv& env,
                                   const tenant_types::TermColors& colors, std::string_view shell,
                                   std::string_view opened_kind, std::string_view cwd);
// The same for a session asked for in the graphical login session but
// started here because the account has no host there.
errors::Result<pid_t> PersistSpawnDowngraded(std::string_view account, std::string_view sid, tenant_types::WinSize size,
                                             std::string_view holder_version, const tenant_types::TermEnv& env,
                                             const tenant_types::TermColors& colors, std::string_view shell,
                                             std::string_view opened_kind, std::string_view cwd);
// A new holder for an existing session folder; refused for a session of the
// graphical login session.
errors::Result<pid_t> Reestablish(std::string_view account, std::string_view sid, tenant_types::WinSize size,
                                  std::string_view holder_version, const tenant_types::TermEnv& env);
errors::Result<pid_t> ReestablishDowngraded(std::string_view account, std::string_view sid, tenant_types::WinSize size,
                                            std::string_view holder_version, const tenant_types::TermEnv& env);

// The checks in front of every holder start: own account, session id, and
// the live-session limit without this session.
errors::Result<account::ResolvedUser> CheckGenesis(std::string_view account, std::string_view sid);

// Dials the session socket of a running holder; a provably absent holder
// wraps spawn::ErrNoHolder.
errors::Result<spawn::Conn> ConnectHolder(std::string_view account, std::string_view sid);

errors::Status refuseAquaOnSystemPath(std::string_view account, std::string_view sid);

// A command that runs this program again.
struct selfCommand {
  std::string path;
  std::vector<std::string> argv;  // argv[0] is the path
};
errors::Result<selfCommand> selfCmd(std::string_view verb, const std::vector<std::string>& args);
// The absolute path this program was started from, as the system reported
// it at start (links not resolved: a replaced file at the same path is run
// anew); replaceable for tests.
extern std::function<errors::Result<std::string>()> selfPath;

errors::Result<pid_t> startHolderChild(const account::ResolvedUser& user, uid_t euid, const holderCfg& cfg);
// Starts the prepared process with the readiness pipe as its descriptor 3
// and waits up to `wait` for one byte; a child that is not ready is killed
// and reaped. A ready child is reaped in the background when it ends.
// With only two files given, the child's standard error is a small memory
// file whose words the failure to get ready carries; a ready child puts its
// standard error on /dev/null (signalReady).
errors::Result<pid_t> startDetachedHolder(osys::ProcAttr attr, std::chrono::nanoseconds wait);

// Starts program (absolute) with args after its name in a new process
// session, standard input and output on /dev/null, standard error kept
// until it is ready (as above), nothing else inherited, and
// waits up to ready for its readiness byte: the start the graphical
// session's host uses for holders and harness hosts alike.
errors::Result<pid_t> StartHolderExec(std::string_view program, const std::vector<std::string>& args,
                                      std::chrono::nanoseconds ready);

}  // namespace vormel::tenant::pty
