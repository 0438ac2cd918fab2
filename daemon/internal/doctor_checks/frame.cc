// The frame every check runs in: the service account, consent, the first
// repair failure, the restart, and this host's seams.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "core/osys/osys.h"
#include "daemon/internal/cli_help/shell.h"
#include "daemon/internal/doctor_checks/config.h"
#include "daemon/internal/elevate/chain.h"
#include "daemon/internal/elevate/command.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_secure/root_secure.h"
#include "daemon/internal/running_build/running_build.h"
#include "daemon/internal/service_restart/restart.h"
#include "daemon/internal/service_unit/boot_unit.h"
#include "daemon/internal/tenant/session/listing.h"

namespace vormel::doctor_checks {

const errors::Error ErrRegisterSocketUnknown = errors::New(
    "vormeld's register socket isn't statically known (no --socket/--register-socket flag, and the boot unit — if any "
    "— doesn't advertise one; a root-scheme unit resolves it from the gateway CLI at runtime instead); pass --socket "
    "or --register-socket to inspect a specific deployment");

// Returns an owned copy of the OS word; SystemConfig stores it as goos.
std::string HostOS() { return std::string(paths::OSWord()); }

// An explicit service identity wins outright, and there the group is set only if the lookup
// succeeds, otherwise keeping its old value. Without one, the uid is the data dir's owner, or this
// run's uid when the seam is unset, the dir is unresolved or stat fails. The name falls back to
// "uid N", the home to this run's home, and an unknown group leaves it empty.
void Config::ResolveServiceUser() {
  if (service_identity) {
    service_uid = service_identity->uid;
    service_user = service_identity->user;
    service_home = service_identity->home;
    if (user_group) {
      if (auto g = user_group(service_uid)) service_group = *g;
    }
    return;
  }
  auto owner =
      owner_uid && !data_dir.empty() ? owner_uid(data_dir) : errors::Result<int>(errors::Fail(errors::New("")));
  service_uid = owner ? *owner : uid;
  auto name = user_name ? user_name(service_uid) : errors::Result<std::string>(errors::Fail(errors::New("")));
  service_user = name ? *name : fmt::format("uid {}", service_uid);
  service_group.clear();
  if (user_group) {
    if (auto g = user_group(service_uid)) service_group = *g;
  }
  auto h = user_home ? user_home(service_uid) : errors::Result<std::string>(errors::Fail(errors::New("")));
  service_home = h ? *h : home;
}

// --yes answers yes without asking, and no consent seam means no; the root offers bypass this so
// --yes cannot approve them.
bool Config::ConsentTo(std::string_view question) const {
  if (yes) return true;
  if (!consent) return false;
  return consent(question);
}

// Keeps the paths in first-seen order; a repeated path is dropped by a linear scan.
void Config::NoteRefused(const std::string& path) {
  for (const auto& p : refused) {
    if (p == path) return;
  }
  refused.push_back(path);
}

// Only the first repair failure is kept; later ones are dropped so the run reports where things
// first went wrong.
void Config::SetFixErr(errors::Error err) {
  if (!fix_err) fix_err = std::move(err);
}

errors::Status Config::RestartService() const {
  // Forgets the memoised loaded-state answer first, so checks after the restart read the new
  // state.
  loaded_memo.reset();
  // A restart_service seam replaces the whole restart; otherwise the frame's own seams are passed
  // on to the service restart code.
  if (restart_service) return restart_service();
  service_restart::RestartConfig rc;
  rc.goos = goos;
  rc.service_uid = service_uid;
  rc.euid = uid_t(uid);
  rc.etc_dir = identity_dir;
  rc.run = run_cmd;
  rc.process_args = process_cmd;
  rc.signal = signal;
  rc.executable = executable;
  return rc.RestartService();
}

// The now and sleep seams, when set, replace the real clock and sleeping, so waits can be driven
// without real time passing.
std::chrono::steady_clock::time_point Config::Now() const { return now ? now() : std::chrono::steady_clock::now(); }

void Config::Sleep(std::chrono::nanoseconds d) const {
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

namespace {

// Runs a supervisor command found in the system's own folders, output
// discarded. Under `env` the program it starts is found the same way, so
// neither can be redirected through PATH.
// An "env NAME=VALUE... program args" command runs the program itself with
// those words set, as env would: one process start fewer, and on a slow
// host a process start is most of what a status costs.
errors::Status RunSystemCommand(const Args& argv) {
  if (argv.empty()) return errors::Fail(errors::New("empty command"));
  elevate::Command c;
  std::size_t first = 0;
  // Example: {"env","LANG=C","systemctl","status","x"} sets LANG=C and runs systemctl with "status
  // x"; after the program name, words holding '=' are plain arguments.
  if (argv[0] == "env") {
    first = 1;
    while (first < argv.size() && argv[first].find('=') != std::string::npos) c.set_env.push_back(argv[first++]);
    if (first == argv.size()) return errors::Fail(errors::New("env command without a program"));
  }
  c.program = argv[first];
  c.args.assign(argv.begin() + std::ptrdiff_t(first) + 1, argv.end());
  // Stderr is discarded and each command is bounded to 30 seconds.
  c.quiet_err = true;
  c.timeout = std::chrono::seconds(30);
  return elevate::RunCommand(c);
}

errors::Result<std::string> NameOf(std::int64_t uid) {
  auto u = osys::LookupUserId(std::uint32_t(uid));
  if (!u) return errors::Fail(u.error());
  return u->name;
}

}  // namespace

// Binds every seam to this host's real calls. uid is the real uid, and the process's effective uid
// is read only inside the seams that need it.
Config SystemConfig() {
  Config c;
  c.goos = HostOS();
  c.names = paths::CurrentNames();
  PlaceInstall(c);
  c.uid = ::getuid();
  c.owner_uid = [](const std::string& path) -> errors::Result<int> {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return errors::Fail(errors::PathError("stat", path, errno));
    return int(st.st_uid);
  };
  // lchown changes a link itself rather than its target. The gid is the user's primary group, or
  // -1 (leave the group unchanged) when the lookup fails, and the call is retried after EINTR.
  c.chown = [](const std::string& path, std::int64_t uid) -> errors::Status {
    auto u = osys::LookupUserId(std::uint32_t(uid));
    gid_t gid = u ? gid_t(u->gid) : gid_t(-1);
    while (::lchown(path.c_str(), uid_t(uid), gid) != 0) {
      if (errno != EINTR) return errors::Fail(errors::PathError("lchown", path, errno));
    }
    return errors::Ok();
  };
  c.user_name = NameOf;
  c.user_group = [](std::int64_t uid) -> errors::Result<std::string> {
    auto u = osys::LookupUserId(std::uint32_t(uid));
    if (!u) return errors::Fail(u.error());
    auto g = osys::LookupGroupId(u->gid);
    if (!g) return errors::Fail(g.error());
    return g->name;
  };
  c.user_home = [](std::int64_t uid) -> errors::Result<std::string> {
    auto u = osys::LookupUserId(std::uint32_t(uid));
    if (!u) return errors::Fail(u.error());
    return u->home;
  };
  c.console_uid = []() -> errors::Result<int> {
    struct stat st{};
    if (::stat("/dev/console", &st) != 0) return errors::Fail(errors::PathError("stat", "/dev/console", errno));
    return int(st.st_uid);
  };
  c.run_cmd = RunSystemCommand;
  c.process_cmd = service_restart::ProcessArgs;
  c.signal = [](pid_t pid, int sig) { return osys::Kill(pid, sig); };
  c.ensure_launchd = doctor::EnsureLaunchdAgent;
  c.ensure_systemd = doctor::EnsureSystemdUnit;
  c.resolve_register_socket = [] { return gateway_probe::Resolve(context::Background()); };
  c.resolved_exec = [] { return gateway_probe::ResolvedExec(); };
  c.executable = [] { return running_build::SelfPath(); };
  c.require_root_secure_exec = root_secure::RequireRootSecureExec;
  // stat follows links, so a link to a regular file also counts as present.
  c.guard_present = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  c.lookup_tenant_uid = [](const std::string& name) -> errors::Result<std::int64_t> {
    auto u = osys::LookupUser(name);
    if (!u) return errors::Fail(u.error());
    return std::int64_t(u->uid);
  };
  c.list_sessions = [](const std::string& name) { return tenant::session::ListSessions(name); };
  // Elevation is offered only when not already root and stdin is a terminal, since the password
  // prompt needs one.
  c.may_elevate = [] { return osys::Geteuid() != 0 && cli_help::StdinIsTerminal(); };
  c.elevate_run = elevate::ChainElevateRun;
  // Extension use and refusals come from the production registry for the given account.
  c.box_parts = [](const ext_registry::Account& a) { return ext_registry::Production().Enabled(a); };
  return c;
}

}  // namespace vormel::doctor_checks
