// Machine copies of extensions: the invoker stages and asks, one elevated
// re-run of this program does the root work, the invoker confirms it; and
// the per-account extensions-allow lines.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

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

constexpr std::string_view kMachineAgents = "/Library/LaunchAgents";

const errors::Error ErrNoTerminal = errors::New("run it from a terminal so it can ask for elevation");

Status Print(const std::string& text) {
  cli_help::WriteStdout(text);
  return errors::Ok();
}

// Asks, then runs argv as root; what the root run prints reaches the user.
Status ElevateArgv(const std::string& question, const elevate::Args& argv) {
  if (vormel::osys::Geteuid() == 0 || !stdinIsTerminal()) return errors::Fail(ErrNoTerminal);
  if (!vormel::ext_wiring::Consent(question)) return errors::Fail(errors::New("consent declined; nothing was changed"));
  std::fflush(stdout);
  elevate::ReportingWriter w([](std::string_view b) -> Status {
    cli_help::WriteStdout(b);
    std::fflush(stdout);
    return errors::Ok();
  });
  auto st = elevate::ChainElevateRun(w.AsWriter(), argv);
  if (st) return errors::Ok();
  if (!w.wrote() && !errors::Is(st.error(), elevate::ErrElevatedChildRan))
    return errors::Fail(gofmt::Errorf("no elevation rung authorized it (%w)", st.error()));
  return errors::Fail(gofmt::Errorf("the elevated run failed: %w", st.error()));
}

elevate::Args MachineInstallArgv(const std::string& self, const std::string& staged,
                                 const ext_install::InstallRequest& q) {
  elevate::Args argv = {self,       "extension", "install", q.name,
                        "--staged", staged,      "--uid",   std::to_string(q.account.uid)};
  if (q.enable) argv.push_back("--enable");
  for (const auto& p : q.override_paths) argv.insert(argv.end(), {"--override", p});
  for (const auto& p : q.keep_paths) argv.insert(argv.end(), {"--keep", p});
  return argv;
}

elevate::Args AllowArgv(const std::string& self, const std::string& name, std::int64_t uid, bool enable) {
  return {self, "extension", enable ? "enable" : "disable", name, "--uid", std::to_string(uid)};
}

// Removes the staged folder on every way out.
struct StageGuard {
  std::string dir;
  ~StageGuard() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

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
  StageGuard guard{*staged};
  if (auto st = ElevateArgv(question, MachineInstallArgv(*self, *staged, q)); !st)
    return errors::Fail(gofmt::Errorf("extension install %s: %w", q.name, st.error()));
  if (auto st = in.ConfirmMachine(q, m.version); !st)
    return errors::Fail(gofmt::Errorf("extension install %s: %w", q.name, st.error()));
  if (auto st = in.LoadOwnDesktop(q); !st)
    std::fprintf(stderr, "! %s: its launch agent loads at your next login (%s)\n", q.name.c_str(),
                 st.error().Text().c_str());
  return Print(gofmt::Sprintf("✓ %s %s installed machine-wide\n", m.name, m.version));
}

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
  auto placed = holder->installer.InstallMachine(vormel::context::Background(), q, a.staged);
  if (!placed) return errors::Fail(gofmt::Errorf("extension install %s: %w", q.name, placed.error()));
  return Print(gofmt::Sprintf("✓ %s %s placed in %s\n", placed->name, placed->version, placed->dir));
}

Status RunExtensionRemove(const ExtensionArgs& a) {
  const std::string& name = a.names[0];
  auto holder = NewExtensionInstaller();
  const ext_install::Installer& in = holder->installer;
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
  if (account->uid == 0) return errors::Fail(gofmt::Errorf("extension %s: %w", verb, extension::ErrNeverAsRoot));
  const ext_registry::Roots roots = ext_registry::Production();
  const auto machine = roots.Machine();
  auto copy = machine.Get(name);
  if (enable && !copy)
    return errors::Fail(
        gofmt::Errorf("extension enable %s: not installed machine-wide (%s); an account's own copy needs no enable",
                      name, copy.error().Text()));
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
  struct Held {
    extension::Registry::Unlock unlock;
    ~Held() {
      if (unlock) unlock();
    }
  } held;
  if (copy) {
    auto l = machine.Lock();
    if (!l) return errors::Fail(l.error());
    held.unlock = std::move(*l);
  }
  auto changed = vormel::root_policy::WriteExtensionAllow(roots.allow_path, name, account->uid, enable);
  if (!changed) return errors::Fail(changed.error());
  return ReportAllow(name, *account, enable, *changed, roots);
}

}  // namespace vormeld
