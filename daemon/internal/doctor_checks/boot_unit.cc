// The boot unit rows: where the unit lives, whether the service manager has
// it loaded, whether it is the root scheme, and the repair that renders and
// loads the system unit.
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/safe_file/safe_file.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/doctor_checks/config.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/service_unit/exec_start.h"
#include "daemon/internal/service_unit/render.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::doctor_checks {
namespace {

// Uses stat, which follows links, so a dangling link counts as absent; an empty path is always
// false, with no system call made.
bool Exists(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Uses lstat, which does not follow a link at the name, so this is true only for the link itself,
// whether or not its target exists.
bool IsLink(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A unit is read without following a link at its name: a link planted
// there is no unit of ours.
errors::Result<std::string> ReadUnit(const std::string& path) { return safe_file::ReadFile(path); }

// The row detail used by both CheckDaemonScheme and CheckBootUnit when BootUnitPath lands on a
// link.
std::string LinkDetail(const std::string& path) {
  return path + " is a symbolic link — a boot unit must be a regular file; it is neither read nor written through";
}

}  // namespace

// A plain substring search: any occurrence of "UserName" or "User=" anywhere in the text, comments
// included, marks the unit as per-user. A unit read from the legacy path is never root-scheme,
// whatever its text.
bool BootUnitIsRootScheme(bool from_system_path, std::string_view text) {
  return from_system_path && text.find("UserName") == std::string_view::npos &&
         text.find("User=") == std::string_view::npos;
}

// Every goos other than "darwin" gets the systemd form, e.g. <system_unit_dir>/<SystemdUnit>.
std::string Config::SystemUnitPath() const {
  if (goos == "darwin") return paths::Join({system_unit_dir, names.LaunchdLabel + ".plist"});
  return paths::Join({system_unit_dir, names.SystemdUnit});
}

// An empty result means there is no legacy location to check; callers test for it before using the
// path.
std::string Config::LegacyUnitPath() const {
  if (service_home.empty()) return {};
  if (goos == "darwin") return paths::Join({service_home, "Library", "LaunchAgents", names.LaunchdLabel + ".plist"});
  return paths::Join({service_home, ".config", "systemd", "user", names.SystemdUnit});
}

// Preference order: the system path if anything is there, a link included (so callers can refuse
// it); else the legacy path if it exists; else the system path as the place a new unit will be
// written.
std::string Config::BootUnitPath() const {
  std::string sys = SystemUnitPath();
  if (Exists(sys) || IsLink(sys)) return sys;
  std::string legacy = LegacyUnitPath();
  if (!legacy.empty() && Exists(legacy)) return legacy;
  return sys;
}

// Only labels the per-user domain in row details; no command is built from it.
std::string Config::LegacyDomain() const {
  if (goos == "darwin") return fmt::format("gui/{}", service_uid);
  return fmt::format("systemd user (uid {})", service_uid);
}

// The first call runs AskLoaded and later calls reuse its answer until LoadBootUnit or
// LoadSystemUnit reset loaded_memo; the field is mutable so const checks can fill it.
std::pair<bool, std::string> Config::BootUnitLoaded() const {
  if (!loaded_memo) loaded_memo = AskLoaded();
  return *loaded_memo;
}

// Both domains are asked side by side: each ask starts a process, and where
// the system unit is not loaded the per-user ask would otherwise wait for it.
// The system answer still wins when both are loaded.
std::pair<bool, std::string> Config::AskLoaded() const {
  // Only the command's status counts, since run_cmd discards output; with no run_cmd wired, every
  // domain reads as not loaded.
  auto ok = [this](const Args& argv) { return run_cmd && !!run_cmd(argv); };
  Args system_ask, user_ask;
  std::string system_domain;
  if (goos == "darwin") {
    system_ask = {"launchctl", "print", "system/" + names.LaunchdLabel};
    user_ask = {"launchctl", "print", fmt::format("gui/{}/{}", service_uid, names.LaunchdLabel)};
    system_domain = "launchd system";
  } else {
    system_ask = {"systemctl", "is-active", "--quiet", names.SystemdUnit};
    // systemctl --user is pointed at the service account's runtime directory, /run/user/<uid>, so
    // the check can reach that account's user manager.
    user_ask = {"env",
                fmt::format("XDG_RUNTIME_DIR=/run/user/{}", service_uid),
                "systemctl",
                "--user",
                "is-active",
                "--quiet",
                names.SystemdUnit};
    system_domain = "systemd system";
  }
  bool user_loaded = false;
  // The thread captures locals by reference, so it must be joined before user_loaded is read and
  // before this frame ends. run_cmd is called from two threads at once here.
  std::thread user([&] { user_loaded = ok(user_ask); });
  const bool system_loaded = ok(system_ask);
  user.join();
  // If both domains report the unit, the system domain is the one named.
  if (system_loaded) return {true, system_domain};
  if (user_loaded) return {true, LegacyDomain()};
  return {false, {}};
}

// lstat is used, so a link at data_dir counts as no directory, even when it points at one.
bool Config::DataDirExists() const {
  struct stat st{};
  return !data_dir.empty() && ::lstat(data_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Three cases in order: no root resolved, root missing, or root present but owned by another
// account. For example, data_dir owned by uid 501 when run as uid 0 gives the owner-mismatch text.
std::string Config::UnownedTreeReason() const {
  if (data_dir.empty()) {
    return "no data root resolved at all (" +
           (data_dir_unresolved.empty() ? std::string("no home for this account") : data_dir_unresolved) + ")";
  }
  if (!DataDirExists())
    return "the default tree " + data_dir + " does not exist, so it names no deployment and no owner";
  return fmt::format("the tree {} is owned by uid {}, not by the account running this (uid {})", data_dir, service_uid,
                     uid);
}

// Any read failure, not only a missing file, is reported as an ok "no boot unit yet" row; only a
// readable per-user unit fails this row.
Verdict Config::CheckDaemonScheme() const {
  std::string path = BootUnitPath();
  if (IsLink(path)) return {false, LinkDetail(path)};
  auto text = ReadUnit(path);
  if (!text) return {true, "no boot unit at " + path + " yet"};
  if (BootUnitIsRootScheme(path == SystemUnitPath(), *text)) return {true, "root-scheme (" + path + ")"};
  return {false,
          "legacy per-user unit (" + path +
              ") — cannot open the gateway's root-owned register socket; reinstall to switch to the root scheme"};
}

// The not-installed case wins over the others and names both places looked at; the other three
// cases report only the path that was checked.
std::string Config::BootUnitFailureDetail(bool exists, bool loaded, const std::string& path) const {
  if (not_installed && !exists) {
    return fmt::format("no boot unit found (checked {} + {}); pass --data-dir <dir> to inspect a specific deployment",
                       SystemUnitPath(), LegacyUnitPath());
  }
  if (!exists && !loaded) return "unit file missing (" + path + ") and service not loaded";
  if (!exists) return "unit file missing (" + path + ")";
  return "unit file present but service not loaded";
}

// Without fix, any state short of "exists and loaded" is just reported. With fix, a missing unit
// is rendered first, and then it is loaded. An existing but unloaded unit skips rendering and goes
// straight to loading with existed_before true.
Verdict Config::CheckBootUnit() {
  if (goos != "darwin" && goos != "linux")
    return {false, "unsupported platform " + goos + " — install a boot unit manually"};
  std::string path = BootUnitPath();
  if (IsLink(path)) return {false, LinkDetail(path)};
  bool exists = Exists(path);
  auto [loaded, domain] = BootUnitLoaded();
  if (exists && loaded) return {true, "installed + loaded (" + path + "; " + domain + ")"};
  if (!fix) return {false, BootUnitFailureDetail(exists, loaded, path)};
  if (!exists) {
    auto [stop, detail] = InstallMissingBootUnit(path);
    if (stop) return {false, detail};
  }
  return LoadBootUnit(path, exists);
}

std::pair<bool, std::string> Config::InstallMissingBootUnit(const std::string& path) {
  // With a guessed data root and no given identity, the service account is first re-read from the
  // tree's owner. Rendering then goes ahead only if the tree exists and that owner is the account
  // running this.
  if (data_dir_fabricated && !service_identity && DataDirExists()) ResolveServiceUser();
  if (data_dir_fabricated && !service_identity && !(DataDirExists() && service_uid == uid)) {
    std::string detail =
        "refusing to fabricate a boot unit: no --data-dir was given, no unit is installed to read one from, and " +
        UnownedTreeReason() +
        " — the unit's HOME is derived from that tree's owner, and this host's conn log and paste-tmp sweep follow "
        "it; re-run with an explicit --data-dir <dir> naming the real tenant tree";
    SetFixErr(errors::New("boot unit render: " + detail));
    return {true, detail};
  }
  // The unit is written only after consent; declining stops the fix without recording a repair
  // failure.
  if (!AskConsent("install boot unit " + path)) return {true, "consent declined for installing " + path};
  auto st = RenderBootUnitFile(path);
  if (st) return {false, {}};
  SetFixErr(errors::Wrap("boot unit render", st.error()));
  // A permission error gets a hint to run as root, because the system unit folder needs root.
  if (errors::Is(st.error(), errors::ErrPermission)) {
    return {true, "render failed: " + st.error().Text() +
                      " — writing the system unit needs root; re-run the installer (it escalates with sudo) or run "
                      "doctor --fix as root"};
  }
  return {true, "render failed: " + st.error().Text()};
}

// Prefers the guard binary when the presence seam is wired, the path is set and the file is there.
// Otherwise it falls back to canonical_bin and leaves a note that LoadBootUnit appends to its
// success detail. A guard that fails the root-secure check stops the render instead of falling
// back.
errors::Result<std::string> Config::UnitExecPath() {
  std::string guard = canonical_guard_bin;
  if (!guard_present || guard.empty() || !guard_present(guard)) {
    unit_exec_note = "the unit execs " + names.Daemon + ": no " + names.DaemonGuard() + " at " + guard;
    return canonical_bin;
  }
  if (auto st = require_root_secure_exec("vormeld-guard binary", guard); !st) return errors::Fail(st.error());
  return guard;
}

// Order matters: the running binary must be canonical_bin and root-secure before any text is
// rendered. The parent folder is created with mode 0755 before the unit is written with mode 0644.
errors::Status Config::RenderBootUnitFile(const std::string& path) {
  if (!executable) return errors::Fail(errors::New("resolve vormeld binary: no executable seam"));
  auto exe = executable();
  if (!exe) return errors::Fail(errors::Wrap("resolve vormeld binary", exe.error()));
  if (*exe != canonical_bin) {
    return errors::Fail(errors::New(fmt::format(
        "refusing to render a root-scheme boot unit naming {}: a root-scheme unit may only ever name {} — run doctor "
        "--fix from the installed vormeld at that path (re-run the installer, or `sudo {} doctor --fix`)",
        *exe, canonical_bin, canonical_bin)));
  }
  if (!require_root_secure_exec) return errors::Fail(errors::New("vormeld binary: no root-secure check wired"));
  if (auto st = require_root_secure_exec("vormeld binary", canonical_bin); !st) return st;
  auto exec_path = UnitExecPath();
  if (!exec_path) return errors::Fail(exec_path.error());
  service_unit::BootUnitConfig cfg;
  cfg.Kind = goos == "darwin" ? std::string(service_unit::kLaunchd) : std::string(service_unit::kSystemd);
  cfg.VormeldPath = *exec_path;
  cfg.RegisterSocket = register_socket;
  cfg.Socket = socket_path;
  cfg.Home = service_home;
  cfg.RootScheme = true;
  // Every field is checked before rendering; a value with a line break stops the render.
  if (auto st = service_unit::RejectUnitNewlines(cfg); !st) {
    return errors::Fail(errors::Wrap("refusing to render the unit", st.error()));
  }
  auto text = service_unit::RenderBootUnit(cfg);
  if (!text) return errors::Fail(text.error());
  std::string dir = paths::Dir(path);
  if (auto st = tenant_types::MkdirAll(dir, 0755); !st) return st;
  // A temporary file beside the unit, flushed and renamed onto it: a crash
  // never leaves a cut unit, and a link at the unit's name is replaced, not
  // written through.
  return atomic_file::Write(path, *text, 0644);
}

// A per-user unit is loaded only when no register socket is configured and a socket path is set;
// in every other case it is refused without trying.
Verdict Config::LoadBootUnit(const std::string& path, bool existed_before) {
  errors::Error err;
  if (path != SystemUnitPath() && (!register_socket.empty() || socket_path.empty())) {
    std::string detail = "legacy per-user unit present (" + path +
                         ") but not loaded — not loading it: a per-user daemon cannot open the gateway's root-owned "
                         "register socket; re-run the installer to move to the root scheme";
    SetFixErr(errors::New("boot unit load: " + detail));
    return {false, detail};
  }
  if (path == SystemUnitPath()) {
    if (auto st = LoadSystemUnit(path, existed_before); !st) err = st.error();
  } else if (goos == "darwin") {
    // The same "fix: " prefix that AskConsent adds, handed to the seam so it can ask its own
    // questions.
    auto ask = [this](std::string_view q) { return ConsentTo("fix: " + std::string(q)); };
    if (!ensure_launchd) {
      err = errors::New("no launchd seam wired");
    } else if (auto st = ensure_launchd(names.LaunchdLabel, path, ask); !st) {
      err = st.error();
    }
  } else {
    auto ask = [this](std::string_view q) { return ConsentTo("fix: " + std::string(q)); };
    if (!ensure_systemd) {
      err = errors::New("no systemd seam wired");
    } else if (auto st = ensure_systemd(names.SystemdUnit, ask); !st) {
      err = st.error();
    }
  }
  // The cached answer is dropped even after a failed load, because a partial load may already have
  // changed what the service manager reports.
  loaded_memo.reset();
  if (err) {
    // A declined consent fails the row but is not kept as the run's repair error.
    if (!errors::Is(err, doctor::ErrConsentDeclined)) SetFixErr(errors::Wrap("boot unit load", err));
    return {false, "load failed: " + err.Text()};
  }
  auto [loaded, domain] = BootUnitLoaded();
  // A load that succeeded but is still not reported by the re-ask fails the row.
  if (!loaded) return {false, "loaded the unit but the service manager still does not report it"};
  std::string detail = "installed + loaded (fixed: " + path + "; " + domain + ")";
  if (!unit_exec_note.empty()) detail += " — " + unit_exec_note;
  return {true, detail};
}

errors::Status Config::LoadSystemUnit(const std::string& path, bool existed_before) {
  // Consent is asked only for a unit that was already there; a unit just rendered was consented to
  // in InstallMissingBootUnit.
  if (existed_before && !AskConsent("load system unit " + path)) {
    return errors::Fail(errors::WrapSuffix(doctor::ErrConsentDeclined, "load system unit " + path));
  }
  // The cached answer is reset before the command runs, so the next BootUnitLoaded call asks again
  // whatever the outcome.
  loaded_memo.reset();
  Args argv = goos == "darwin" ? Args{"launchctl", "bootstrap", "system", path}
                               : Args{"systemctl", "enable", "--now", names.SystemdUnit};
  errors::Status st = run_cmd ? run_cmd(argv) : errors::Fail(errors::New("no command seam wired"));
  if (!st) {
    return errors::Fail(errors::WrapSuffix(
        st.error(), "(loading a system unit needs root — re-run the installer or run doctor --fix as root)"));
  }
  return errors::Ok();
}

// Produces e.g. "<path>:7: ExecStart= cannot be read (<reason>) — …" for one unreadable line.
std::string ExecStartRowDetail(std::string_view path, int line, std::string_view reason) {
  return fmt::format(
      "{}:{}: ExecStart= cannot be read ({}) — its serve flags were not taken from this unit; re-render it: re-run the "
      "installer, or vormeld update",
      path, line, reason);
}

// Reads both the system and the legacy paths, not only BootUnitPath, skipping any that cannot be
// read. It is always empty on darwin, and each problem becomes one detail string.
std::vector<std::string> Config::BootUnitExecStartProblems() const {
  std::vector<std::string> out;
  if (goos == "darwin") return out;
  std::vector<std::string> candidates = {SystemUnitPath()};
  if (std::string legacy = LegacyUnitPath(); !legacy.empty()) candidates.push_back(legacy);
  for (const auto& path : candidates) {
    auto text = ReadUnit(path);
    if (!text) continue;
    for (const auto& p : service_unit::ExecStartProblems(*text))
      out.push_back(ExecStartRowDetail(path, p.line, p.err.Text()));
  }
  return out;
}

}  // namespace vormel::doctor_checks
