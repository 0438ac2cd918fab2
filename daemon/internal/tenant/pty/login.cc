/*
 * Builds and starts the session's login shell. buildEnv assembles a fixed environment with checked
 * TERM, LANG and COLORTERM values. startLoginShell opens a pseudo-terminal, sets its size and
 * starts the shell as the account, with the terminal side as its standard streams and controlling
 * terminal, handing the master side to the caller. applyShellIdentity settles which shell is used
 * and records it in the session metadata, and validateHolderCfg checks the holder configuration,
 * resolving a spawn-mode working directory through ResolveSpawnCwd. spawnLoginShell,
 * credentialFor, validateRequestedShell and identifyShell are replaceable function objects, so
 * tests can swap them.
 */
#include "daemon/internal/tenant/pty/login.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/gofmt/gofmt.h"
#include "core/log/log.h"
#include "core/osys/pty.h"
#include "daemon/internal/spawn/spawn.h"
#include "daemon/internal/tenant/session/session.h"
#include "daemon/internal/tenant/shell_probe/shell_probe.h"

namespace vormel::tenant::pty {

namespace {

// Trailing slashes are dropped except for a lone "/", then everything after the last slash is
// kept: "/bin/zsh" gives "zsh", a name without a slash is returned whole, and "/" gives an empty
// string.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// stat follows links, so a link to a file counts, while a directory at the path does not.
bool IsFileNotDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

LoginShellStarter spawnLoginShell = startLoginShell;

std::function<osys::Credential(uid_t, const account::ResolvedUser&)> credentialFor =
    [](uid_t euid, const account::ResolvedUser& user) {
      osys::Credential c;
      c.uid = std::uint32_t(user.UID);
      c.gid = std::uint32_t(user.GID);
      if (euid == 0) {
        c.groups = user.Groups;
      } else {
        c.set_groups = false;
      }
      return c;
    };

std::function<errors::Status(std::string_view)> validateRequestedShell = account::ValidateRequestedShell;
std::function<shell::Identity(std::string_view, bool)> identifyShell = shell_probe::Identify;

// The order of these entries is fixed and tested. Entries from a resume launch and the token are
// appended after them by startLoginShell.
std::vector<std::string> buildEnv(const account::ResolvedUser& user, std::string_view term, std::string_view color_term,
                                  std::string_view lang, std::string_view sid) {
  std::vector<std::string> env = {
      "HOME=" + user.Home,
      "USER=" + user.Username,
      "LOGNAME=" + user.Username,
      "SHELL=" + user.Shell,
      "PATH=" + std::string(kShellPath),
      "TERM=" + resolveTerm(term, user.Home),
      "LANG=" + validateLang(lang),
      "TMPDIR=/tmp",
  };
  if (std::string ct = validateColorTerm(color_term); !ct.empty()) env.push_back("COLORTERM=" + ct);
  if (!sid.empty()) env.push_back("VORMEL_SID=" + std::string(sid));
  return env;
}

// xterm-256color is accepted without a file check and is also the fallback. Any other value,
// including an empty one left by validation, must have a terminfo entry, so "vormel-no-such-term"
// becomes xterm-256color.
std::string resolveTerm(std::string_view term, std::string_view home) {
  std::string t = validateTerm(term);
  if (t == "xterm-256color") return t;
  return terminfoExists(t, home) ? t : "xterm-256color";
}

// An entry is looked for in each folder under a subfolder named by its first character and under
// one named by that byte's two-digit lowercase hex. For "fvormeltest" these are f/ and 66/. The
// home's .terminfo is searched first, and an empty name is refused before term[0] is read.
bool terminfoExists(std::string_view term, std::string_view home) {
  if (term.empty()) return false;
  std::string first(1, term[0]);
  std::string hex = fmt::format("{:02x}", static_cast<unsigned char>(term[0]));
  std::vector<std::string> dirs = {std::string(home) + "/.terminfo", "/usr/share/terminfo", "/usr/lib/terminfo",
                                   "/etc/terminfo", "/lib/terminfo"};
  for (const auto& d : dirs) {
    for (const auto& sub : {first, hex}) {
      if (IsFileNotDir(d + "/" + sub + "/" + std::string(term))) return true;
    }
  }
  return false;
}

errors::Result<startedShell> startLoginShell(const account::ResolvedUser& user, const std::string& dir, uid_t euid,
                                             const std::string& token, const loginShellRequest& req) {
  // %w keeps the original error wrapped, so callers can still match it with errors::Is.
  auto fail = [&](const errors::Error& e) {
    return errors::Fail(gofmt::Errorf("tenant/pty: start login shell as %q: %w", req.account, e));
  };
  std::vector<std::string> env = buildEnv(user, req.term, req.color_term, req.lang, req.sid);
  env.insert(env.end(), req.launch.env.begin(), req.launch.env.end());
  if (!token.empty()) env.push_back("OSC7577_TOKEN=" + token);
  std::vector<std::string> argv = req.launch.argv;
  // Without a resume argv, the shell runs under its base name with a leading dash, e.g. "-zsh",
  // which is the usual way to mark a login shell.
  if (argv.empty()) argv = {"-" + BaseName(user.Shell)};

  int master = -1, slave = -1;
  if (auto st = osys::OpenPTY(master, slave); !st) return fail(st.error());
  struct winsize ws{};
  ws.ws_row = req.rows;
  ws.ws_col = req.cols;
  // errno is saved before the closes, which may overwrite it, and both ends are closed so a failed
  // size set leaks neither descriptor.
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) {
    int code = errno;
    ::close(slave);
    ::close(master);
    return fail(errors::SyscallError("ioctl", code));
  }
  // The terminal side serves as stdin, stdout and stderr. setsid gives the child a new session,
  // and setctty with ctty 0 makes its descriptor 0, the terminal side, the controlling terminal.
  osys::ProcAttr attr{.path = user.Shell,
                      .argv = argv,
                      .env = env,
                      .dir = dir,
                      .files = {slave, slave, slave},
                      .close_others = true,
                      .cred = credentialFor(euid, user),
                      .setsid = true,
                      .setctty = true,
                      .ctty = 0};
  auto pid = osys::StartProcess(attr);
  ::close(slave);
  if (!pid) {
    ::close(master);
    return fail(pid.error());
  }
  // The caller now owns the master descriptor.
  return startedShell{master, *pid};
}

// With no request, ShellChosen is left as it was. A refused request clears it and keeps the login
// shell, and an accepted one replaces user.Shell. Either way, the record's shell fields describe
// the shell that will actually run.
void applyShellIdentity(account::ResolvedUser& user, session_metadata::Meta& meta, std::string_view requested,
                        std::string_view sid) {
  if (!requested.empty()) {
    if (auto st = validateRequestedShell(requested); !st) {
      log::Warn("tenant/pty: requested shell refused, using the login shell",
                {{"sid", sid}, {"requested", requested}, {"err", st.error()}});
      meta.ShellChosen.clear();
    } else {
      user.Shell = std::string(requested);
      meta.ShellChosen = std::string(requested);
    }
  }
  meta.Shell = user.Shell;
  shell::Identity id = identifyShell(user.Shell, true);
  meta.ShellKind = id.Kind;
  meta.ShellName = id.Name;
  meta.ShellVersion = id.Version;
}

errors::Status validateHolderCfg(holderCfg& cfg) {
  // The sid is checked first, so an invalid sid is reported before the aqua conflict or any cwd
  // problem.
  if (auto st = session::ValidateSid(cfg.sid); !st) return st;
  if (cfg.aqua && cfg.aqua_downgrade) {
    return errors::Fail(gofmt::Errorf(
        "tenant/pty: holder --aqua and --aqua-downgrade exclude each other; refusing to downgrade session %s",
        cfg.sid));
  }
  return resolveSpawnModeCwd(cfg);
}

errors::Status resolveSpawnModeCwd(holderCfg& cfg) {
  // Only spawn mode with a non-empty cwd is resolved. Other modes, such as re-establish, keep the
  // cwd as given even if it no longer exists.
  if (cfg.mode != kModeSpawn || cfg.cwd.empty()) return errors::Ok();
  auto dir = ResolveSpawnCwd(cfg.cwd);
  if (!dir) return errors::Fail(dir.error());
  cfg.cwd = *dir;
  return errors::Ok();
}

// The shape check runs first and refuses, for example, a relative path. realpath resolves links
// and fails on a missing path with errno's text. The resolved path must then be a directory, and
// access checks search permission using the process's real user and group ids.
errors::Result<std::string> ResolveSpawnCwd(std::string_view path) {
  if (auto st = spawn::ValidateCwdShape(path); !st) return errors::Fail(st.error());
  std::string p(path);
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) {
    return errors::Fail(gofmt::Errorf("cwd %q: %w", path, errors::FromErrno(errno)));
  }
  std::string resolved = buf;
  struct stat st{};
  if (::stat(resolved.c_str(), &st) != 0) {
    return errors::Fail(gofmt::Errorf("cwd %q: %w", path, errors::FromErrno(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return errors::Fail(gofmt::Errorf("cwd %q: not a directory", path));
  if (::access(resolved.c_str(), X_OK) != 0) {
    return errors::Fail(gofmt::Errorf("cwd %q: cannot be entered: %w", path, errors::FromErrno(errno)));
  }
  return resolved;
}

}  // namespace vormel::tenant::pty
