// Machine copies of extensions: the invoker stages and asks, one elevated
// re-run of this program does the root work, the invoker confirms it; and
// the per-account extensions-allow lines.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "core/context/context.h"
#include "core/extension/registry.h"
#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "daemon/cmd/vormeld/cli.h"
#include "daemon/cmd/vormeld/ext_cli.h"
#include "daemon/cmd/vormeld/ext_verbs.h"
#include "daemon/internal/cli_help/help.h"
#include "daemon/internal/cli_help/shell.h"
#include "daemon/internal/elevate/chain.h"
#include "daemon/internal/root_policy/extensions_allow.h"
#include "daemon/internal/running_build/running_build.h"
#include "daemon/internal/tenant/policy/policy.h"

// A test build links a definition (the folder of its stand-in elevation
// programs, from its environment); an installed program has none and finds
// them in the system's program folders alone.
extern "C" const char* vormel_test_extension_program_dir() __attribute__((weak));

namespace vormeld {

namespace errors = vormel::errors;
namespace extension = vormel::extension;
namespace ext_registry = vormel::ext_registry;
namespace ext_install = vormel::ext_install;
namespace cli_help = vormel::cli_help;
namespace gofmt = vormel::gofmt;
namespace elevate = vormel::elevate;
using errors::Status;

namespace {

// The machine-wide LaunchAgents folder; in this file it appears only in the question put to the
// user before a machine install.
constexpr std::string_view kMachineAgents = "/Library/LaunchAgents";

// Returned by ElevateArgv before anything is asked, so RunExtensionAllow can recognise it with
// errors::Is and suggest a sudo command line instead.
const errors::Error ErrNoTerminal = errors::New("run it from a terminal so it can ask for elevation");

// Always succeeds, so each success path can end with `return Print(...)`.
Status Print(const std::string& text) {
  cli_help::WriteStdout(text);
  return errors::Ok();
}

// Asks, then runs argv as root; what the root run prints reaches the user.
Status ElevateArgv(const std::string& question, const elevate::Args& argv) {
  // Elevation is only attempted from an ordinary account that can answer a prompt: already running
  // as root (euid 0) or having no terminal on stdin fails with ErrNoTerminal before any question.
  if (vormel::osys::Geteuid() == 0 || !stdinIsTerminal()) return errors::Fail(ErrNoTerminal);
  if (!vormel::ext_wiring::Consent(question)) return errors::Fail(errors::New("consent declined; nothing was changed"));
  // Flushes what this process printed so far, so it reaches the terminal before the prompt and
  // before the elevated child's own output.
  std::fflush(stdout);
  if (vormel_test_extension_program_dir != nullptr) {
    const char* dir = vormel_test_extension_program_dir();
    if (dir != nullptr && *dir != '\0') elevate::programDirs.insert(elevate::programDirs.begin(), dir);
  }
  // Each chunk of the root run's output goes straight to stdout and is flushed; the writer also
  // records whether anything arrived, which the failure wording below depends on.
  elevate::ReportingWriter w([](std::string_view b) -> Status {
    cli_help::WriteStdout(b);
    std::fflush(stdout);
    return errors::Ok();
  });
  auto st = elevate::ChainElevateRun(w.AsWriter(), argv);
  if (st) return errors::Ok();
  // Nothing printed and no ErrElevatedChildRan means no rung got as far as running the child, so
  // the failure is reported as an authorization failure; otherwise the child ran and its failure
  // is passed on.
  if (!w.wrote() && !errors::Is(st.error(), elevate::ErrElevatedChildRan))
    return errors::Fail(gofmt::Errorf("no elevation rung authorized it (%w)", st.error()));
  return errors::Fail(gofmt::Errorf("the elevated run failed: %w", st.error()));
}

// Example: name "x", uid 501, enable set, one override "a" gives self extension install x --staged
// DIR --uid 501 --enable --override a; each keep path follows as its own --keep pair.
elevate::Args MachineInstallArgv(const std::string& self, const std::string& staged,
                                 const ext_install::InstallRequest& q) {
  elevate::Args argv = {self,       "extension", "install", q.name,
                        "--staged", staged,      "--uid",   std::to_string(q.account.uid)};
  if (q.enable) argv.push_back("--enable");
  for (const auto& p : q.override_paths) argv.insert(argv.end(), {"--override", p});
  for (const auto& p : q.keep_paths) argv.insert(argv.end(), {"--keep", p});
  return argv;
}

// Example: name "x", uid 501, enable false gives self extension disable x --uid 501.
elevate::Args AllowArgv(const std::string& self, const std::string& name, std::int64_t uid, bool enable) {
  return {self, "extension", enable ? "enable" : "disable", name, "--uid", std::to_string(uid)};
}

// The stage an interrupt must not leave behind. A Ctrl-C at the consent
// question or at sudo's own prompt ends the process without unwinding, and
// the verified package would stay in the invoker's temporary folder; the
// handler empties and removes the folder with system calls alone, then lets
// the signal end the process as it would have.
constexpr int kStageSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// True only while a guard holds an open stage folder; the handler swaps it to false, so the
// removal runs at most once even if a second signal arrives.
std::atomic<bool> stage_armed{false};
// Descriptor and path live in globals because a signal handler cannot reach the guard; the buffer
// size bounds the longest path the guard arms for.
int stage_fd = -1;
char stage_path[4096];

// Uses only lseek, getdents64, unlinkat and rmdir, so it can run inside the signal handler;
// unlinkat with flags 0 removes files, not folders.
void RemoveStageNow() {
  alignas(8) char buf[4096];
  // Entries removed while reading may shift the rest: read again from the
  // start until a pass finds nothing left.
  for (int pass = 0; pass < 8; pass++) {
    // If the descriptor cannot be rewound the listing stops, and only the rmdir below is tried.
    if (::lseek(stage_fd, 0, SEEK_SET) != 0) break;
    int removed = 0;
    for (;;) {
      const ssize_t n = ::getdents64(stage_fd, buf, sizeof buf);
      if (n <= 0) break;
      // Records vary in length; d_reclen gives the offset of the next record within the n bytes
      // returned.
      for (ssize_t off = 0; off < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
        off += d->d_reclen;
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        if (::unlinkat(stage_fd, d->d_name, 0) == 0) removed++;
      }
    }
    if (removed == 0) break;
  }
  ::rmdir(stage_path);
}

void RemoveStageOnSignal(int sig) {
  if (stage_armed.exchange(false)) RemoveStageNow();
  // SA_RESETHAND put the default action back, SA_NODEFER lets it act now.
  ::raise(sig);
}

// Removes the staged folder on every way out: returns, and the signals that
// end a process from its terminal or its session.
class StageGuard {
 public:
  // Arms the handlers only when the path fits stage_path with its NUL and opens as a directory
  // without following a symlink; otherwise the destructor still removes the folder on return, but
  // a signal does not.
  explicit StageGuard(std::string dir) : dir_(std::move(dir)) {
    if (dir_.size() >= sizeof stage_path) return;
    stage_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (stage_fd < 0) return;
    std::memcpy(stage_path, dir_.c_str(), dir_.size() + 1);
    stage_armed = true;
    // The mask blocks the other stage signals while the handler runs, so a second one cannot
    // interrupt the removal.
    struct sigaction sa{};
    sa.sa_handler = RemoveStageOnSignal;
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int s : kStageSignals) sigaddset(&sa.sa_mask, s);
    for (std::size_t i = 0; i < std::size(kStageSignals); i++) {
      // A signal the process was ignoring is left ignored, since installing a handler would make
      // it end the process; installed_ records which handlers were replaced and must be restored.
      installed_[i] = ::sigaction(kStageSignals[i], nullptr, &old_[i]) == 0 && old_[i].sa_handler != SIG_IGN &&
                      ::sigaction(kStageSignals[i], &sa, nullptr) == 0;
    }
  }
  // Order matters: remove the folder, disarm, restore the previous handlers, then close the
  // descriptor the handler used.
  ~StageGuard() {
    std::error_code ec;
    // Removed while the handlers still stand, so no moment is uncovered.
    std::filesystem::remove_all(dir_, ec);
    stage_armed = false;
    for (std::size_t i = 0; i < std::size(kStageSignals); i++) {
      if (installed_[i]) ::sigaction(kStageSignals[i], &old_[i], nullptr);
    }
    // Resetting to -1 leaves the globals ready for a later guard.
    if (stage_fd >= 0) ::close(stage_fd);
    stage_fd = -1;
  }
  StageGuard(const StageGuard&) = delete;
  StageGuard& operator=(const StageGuard&) = delete;

 private:
  std::string dir_;
  struct sigaction old_[std::size(kStageSignals)]{};
  bool installed_[std::size(kStageSignals)]{};
};

// Reads the allow file back and fails unless it now reports what was asked; changed only picks
// between the "enabled" and "was already enabled" wording.
Status ReportAllow(const std::string& name, const ext_registry::Account& a, bool enable, bool changed,
                   const ext_registry::Roots& roots) {
  const std::string word = enable ? "enabled" : "disabled";
  auto v = vormel::tenant::policy::ExtensionsAllowAt(roots.allow_path, name, a.uid);
  if (v.err) return errors::Fail(gofmt::Errorf("%s cannot be read back: %w", roots.allow_path, v.err));
  if (v.allowed != enable)
    return errors::Fail(gofmt::Errorf("%s reports %s for %s, not what was asked", roots.allow_path,
                                      v.allowed ? "enabled" : "not enabled", a.name));
  if (changed)
    return Print(gofmt::Sprintf("✓ %s %s for %s (uid %d) in %s\n", name, word, a.name, a.uid, roots.allow_path));
  return Print(gofmt::Sprintf("✓ %s was already %s for %s (uid %d)\n", name, word, a.name, a.uid));
}

}  // namespace

// Invoker's side: stages the verified package, has one elevated re-run place it from the stage,
// confirms the version landed, then loads the invoker's launch agent. The guard lives until
// return, so the stage is removed after confirmation or on any failure.
Status ElevateMachineInstall(const ext_install::Installer& in, const ext_install::InstallRequest& q,
                             const ext_install::Prepared& p) {
  auto self = vormel::running_build::SelfPath();
  if (!self) return errors::Fail(self.error());
  const auto& m = p.verified.manifest;
  const std::string question = gofmt::Sprintf(
      "fix: install %s %s for every account on this Mac into %s and its LaunchAgents into %s, as root "
      "through an elevation prompt",
      m.name, m.version, in.roots.machine_root, kMachineAgents);
  auto staged = ext_install::Stage(p.input);
  if (!staged) return errors::Fail(staged.error());
  StageGuard guard(*staged);
  if (auto st = ElevateArgv(question, MachineInstallArgv(*self, *staged, q)); !st)
    return errors::Fail(gofmt::Errorf("extension install %s: %w", q.name, st.error()));
  if (auto st = in.ConfirmMachine(q, m.version); !st)
    return errors::Fail(gofmt::Errorf("extension install %s: %w", q.name, st.error()));
  // Not loading the agent now is only a warning on stderr; the install still reports success.
  if (auto st = in.LoadOwnDesktop(q); !st)
    std::fprintf(stderr, "! %s: its launch agent loads at your next login (%s)\n", q.name.c_str(),
                 st.error().Text().c_str());
  return Print(gofmt::Sprintf("✓ %s %s installed machine-wide\n", m.name, m.version));
}

// Root's side of the re-run; a uid of 0 or less, including the default -1 when --uid was not
// given, is refused. Only names[0] is used.
Status RunStagedMachineInstall(const ExtensionArgs& a) {
  if (a.uid <= 0)
    return errors::Fail(
        UsageErrorf(HelpNode({"extension", "install"}), "extension install: --staged needs the invoker's --uid"));
  auto account = AccountForUID(a.uid);
  if (!account) return errors::Fail(account.error());
  auto holder = NewExtensionInstaller();
  ext_install::InstallRequest q;
  q.name = a.names[0];
  q.account = *account;
  q.scope = "machine";
  q.override_paths = a.override_paths;
  q.keep_paths = a.keep_paths;
  q.enable = a.enable;
  // Places the package from the folder named by --staged, which the invoker's guard keeps until
  // this run ends.
  auto placed = holder->installer.InstallMachine(vormel::context::Background(), q, a.staged);
  if (!placed) return errors::Fail(gofmt::Errorf("extension install %s: %w", q.name, placed.error()));
  return Print(gofmt::Sprintf("✓ %s %s placed in %s\n", placed->name, placed->version, placed->dir));
}

Status RunExtensionRemove(const ExtensionArgs& a) {
  const std::string& name = a.names[0];
  auto holder = NewExtensionInstaller();
  const ext_install::Installer& in = holder->installer;
  // As root this is the elevated re-run below, acting on the machine copy for the account named by
  // --uid.
  if (vormel::osys::Geteuid() == 0) {
    auto account = AccountForUID(a.uid);
    if (!account) return errors::Fail(account.error());
    ext_install::InstallRequest q;
    q.name = name;
    q.account = *account;
    q.scope = "machine";
    q.purge = a.purge;
    return in.Remove(vormel::context::Background(), q);
  }
  // Scope for the invoking account: --user-only forces the account copy; without --machine, an
  // account copy of the name is preferred. Example: no flags and the account has its own "x", so
  // it is removed with no elevation.
  auto account = ResolveExtensionSubject(-1, "");
  if (!account) return errors::Fail(account.error());
  std::string scope = "machine";
  if (a.user_only) {
    scope = "account";
  } else if (!a.machine && in.roots.AccountRegistry(account->home, account->uid).Get(name)) {
    scope = "account";
  }
  if (scope == "account") {
    ext_install::InstallRequest q;
    q.name = name;
    q.account = *account;
    q.scope = "account";
    q.purge = a.purge;
    return in.Remove(vormel::context::Background(), q);
  }
  auto self = vormel::running_build::SelfPath();
  if (!self) return errors::Fail(self.error());
  // The re-run passes --machine and the invoker's uid, so it takes the root branch above.
  return ElevateArgv(gofmt::Sprintf("fix: remove %s for every account on this Mac from %s, its LaunchAgents and its "
                                    "extensions-allow lines, as root through an elevation prompt",
                                    name, in.roots.machine_root),
                     {*self, "extension", "uninstall", name, "--machine", "--uid", std::to_string(account->uid)});
}

Status RunExtensionAllow(const ExtensionArgs& a, bool enable) {
  const std::string verb = enable ? "enable" : "disable";
  const std::string& name = a.names[0];
  auto account = ResolveExtensionSubject(a.uid, a.user);
  if (!account) return errors::Fail(gofmt::Errorf("extension %s: %w", verb, account.error()));
  // Root is never a subject: uid 0 is refused with ErrNeverAsRoot.
  if (account->uid == 0) return errors::Fail(gofmt::Errorf("extension %s: %w", verb, extension::ErrNeverAsRoot));
  const ext_registry::Roots roots = ext_registry::Production();
  const auto machine = roots.Machine();
  auto copy = machine.Get(name);
  // Only enable needs a machine copy; disable proceeds without one, so a leftover line can still
  // be removed.
  if (enable && !copy)
    return errors::Fail(
        gofmt::Errorf("extension enable %s: not installed machine-wide (%s); an account's own copy needs no enable",
                      name, copy.error().Text()));
  // Not root: re-runs this verb elevated for the resolved uid; the question quotes the exact line
  // "name uid" to be added or removed, and the result is read back as the invoker.
  if (vormel::osys::Geteuid() != 0) {
    auto self = vormel::running_build::SelfPath();
    if (!self) return errors::Fail(self.error());
    const elevate::Args argv = AllowArgv(*self, name, account->uid, enable);
    const std::string question =
        gofmt::Sprintf("fix: %s %s for %s (uid %d) — %s the line %q in %s, as root through an elevation prompt", verb,
                       name, account->name, account->uid, enable ? "add" : "remove",
                       gofmt::Sprintf("%s %d", name, account->uid), roots.allow_path);
    if (auto st = ElevateArgv(question, argv); !st) {
      if (errors::Is(st.error(), ErrNoTerminal))
        return errors::Fail(gofmt::Errorf("%w; or run: sudo %s", ErrNoTerminal, cli_help::ShellCommandLine(argv)));
      return st;
    }
    return ReportAllow(name, *account, enable, true, roots);
  }
  // Releases the machine registry's lock on every return once it is taken.
  struct Held {
    extension::Registry::Unlock unlock;
    ~Held() {
      if (unlock) unlock();
    }
  } held;
  // The lock is taken only when a machine copy exists, and held until return.
  if (copy) {
    auto l = machine.Lock();
    if (!l) return errors::Fail(l.error());
    held.unlock = std::move(*l);
  }
  // Yields whether the file changed, which selects the "already" wording in ReportAllow.
  auto changed = vormel::root_policy::WriteExtensionAllow(roots.allow_path, name, account->uid, enable);
  if (!changed) return errors::Fail(changed.error());
  return ReportAllow(name, *account, enable, *changed, roots);
}

}  // namespace vormeld
