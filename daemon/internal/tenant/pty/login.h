// The session's program: the account's login shell on a new pseudo-terminal,
// with a fixed environment, the shell the session records, and the checks of
// a requested working directory.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/osys/osys.h"
#include "core/shell/shell.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant/pty/args.h"

namespace vormel::tenant::pty {

inline constexpr std::string_view kShellPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// What program resume on a re-establish puts in place of the plain shell;
// empty for an ordinary start.
struct shellLaunch {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

struct loginShellRequest {
  std::string account;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::string term;
  std::string color_term;
  std::string lang;
  std::string sid;
  shellLaunch launch;
};

// The started shell: the master side of its terminal (owned by the caller)
// and its process id.
struct startedShell {
  int master = -1;
  pid_t pid = -1;
};

// Starts the login shell as the account in a new process session with the
// terminal side as its controlling terminal and standard streams.
using LoginShellStarter =
    std::function<errors::Result<startedShell>(const account::ResolvedUser& user, const std::string& dir, uid_t euid,
                                               const std::string& token, const loginShellRequest& req)>;
extern LoginShellStarter spawnLoginShell;
errors::Result<startedShell> startLoginShell(const account::ResolvedUser& user, const std::string& dir, uid_t euid,
                                             const std::string& token, const loginShellRequest& req);

// The fixed environment: HOME, USER, LOGNAME, SHELL, PATH, TERM, LANG,
// TMPDIR, then COLORTERM and VORMEL_SID when not empty.
std::vector<std::string> buildEnv(const account::ResolvedUser& user, std::string_view term, std::string_view color_term,
                                  std::string_view lang, std::string_view sid);
std::string resolveTerm(std::string_view term, std::string_view home);
bool terminfoExists(std::string_view term, std::string_view home);

// The account's ids; its groups only when the caller is root (an ordinary
// caller may not change its group list, and its groups are the account's).
extern std::function<osys::Credential(uid_t euid, const account::ResolvedUser& user)> credentialFor;

// A requested shell is used when the account may use it; fills the record's
// shell fields and may replace user.Shell for the rest of this holder.
void applyShellIdentity(account::ResolvedUser& user, session_metadata::Meta& meta, std::string_view requested,
                        std::string_view sid);
extern std::function<errors::Status(std::string_view path)> validateRequestedShell;
extern std::function<shell::Identity(std::string_view path, bool listed)> identifyShell;

// The holder's own checks of its configuration.
errors::Status validateHolderCfg(holderCfg& cfg);
errors::Status resolveSpawnModeCwd(holderCfg& cfg);
// An existing folder the process may enter, links resolved.
errors::Result<std::string> ResolveSpawnCwd(std::string_view path);

}  // namespace vormel::tenant::pty
