// The register link and local link rows, the registration verdict (from
// the running daemon's record, or inferred from the probes), the restart
// repairs, and the Aqua rows.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/context/context.h"
#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/doctor_checks/config.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/register_client/register_client.h"
#include "daemon/internal/root_serve/options.h"
#include "daemon/internal/root_serve/records.h"
#include "daemon/internal/running_build/running_build.h"
#include "daemon/internal/service_restart/restart.h"

namespace vormel::doctor_checks {
namespace {

// Bounds each dial of the register and local sockets, and each register-socket probe after a
// restart.
constexpr auto kDialTimeout = std::chrono::seconds(1);

std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds v, std::chrono::nanoseconds d) {
  // A zero or negative duration counts as unset: a restart_probe_timeout of 0 becomes the 10 s
  // default.
  return v.count() > 0 ? v : d;
}

// Both EACCES and EPERM count as a refusal, so the rows can say "needs root" rather than report a
// fault.
bool IsPermission(const errors::Error& err) { return errors::IsErrno(err, EACCES) || errors::IsErrno(err, EPERM); }

// Only checks that a connection opens. The context is cancelled right after the connect, and the
// descriptor is closed at once. A failing close is returned as an error even though the connect
// worked.
errors::Status Dial(const std::string& path, std::chrono::nanoseconds timeout) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), timeout);
  auto fd = osys::DialUnix(path, ctx);
  cancel();
  if (!fd) return errors::Fail(fd.error());
  if (::close(*fd) != 0) return errors::Fail(errors::SyscallError("close", errno));
  return errors::Ok();
}

}  // namespace

// Reads three dot-separated numbers after an optional leading 'v', and ignores anything after the
// third. "v1.2.3-rc1" gives {1,2,3}, while "1.2" and ".1.2" give nullopt.
std::optional<std::array<long, 3>> SemverParts(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  std::array<long, 3> out{};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (v.empty() || v[0] != '.') return std::nullopt;
      v.remove_prefix(1);
    }
    std::size_t n = 0;
    long x = 0;
    while (n < v.size() && v[n] >= '0' && v[n] <= '9' && n < 18) x = x * 10 + (v[n++] - '0');
    if (n == 0) return std::nullopt;
    out[std::size_t(i)] = x;
    v.remove_prefix(n);
  }
  return out;
}

// Compares part by part as numbers, so "0.2.9" is older than "0.2.20". If either side does not
// parse, the result is false, so an unreadable version is never called older.
bool VersionOlder(std::string_view a, std::string_view b) {
  auto pa = SemverParts(a), pb = SemverParts(b);
  if (!pa || !pb) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if ((*pa)[i] != (*pb)[i]) return (*pa)[i] < (*pb)[i];
  }
  return false;
}

errors::Status DialRegisterSocket(const std::string& path, std::chrono::nanoseconds timeout) {
  auto st = Dial(path, timeout);
  // Only a permission failure is rewrapped, with a text naming ErrRegisterSocketForbidden and the
  // path, and both errors wrapped. Any other failure is returned as it is.
  if (!st && IsPermission(st.error())) {
    return errors::Fail(errors::WrapAll(
        fmt::format("{}: {}: {}", register_client::ErrRegisterSocketForbidden.Text(), path, st.error().Text()),
        {register_client::ErrRegisterSocketForbidden, st.error()}));
  }
  return st;
}

std::string GatewayNotFoundBlock(const std::vector<std::string>& lines) {
  std::string out = "  quendrix was not found — how to point vormeld at it:\n\n";
  // Each guidance line is indented four spaces, and an empty one stays a bare newline so paragraph
  // breaks survive.
  for (const auto& l : lines) out += l.empty() ? std::string("\n") : "    " + l + "\n";
  return out + "\n";
}

Coded Config::CheckRegisterSocket() {
  // An explicit --socket with no --register-socket is the dev transport, and the check returns OK
  // before anything is cleared or probed.
  if (register_socket.empty() && !socket_path.empty()) {
    return {doctor::kOutcomeOK, "not in play — --socket names the local link and no --register-socket was given"};
  }
  // Cleared before any early return, so a failed resolve leaves no socket or gateway block from an
  // earlier run. AwaitRestartedRegistration probes probed_register_socket, and RenderDiagnostic
  // prints register_socket_block.
  probed_register_socket.clear();
  register_socket_block.clear();
  gateway_probe::SetTransport(root_serve::ReadTransport(identity_dir).Value);
  std::string socket = register_socket, source;
  bool reachable = false;
  if (socket.empty()) {
    // When the resolve_register_socket hook is set, it replaces gateway_probe::Resolve.
    auto r = resolve_register_socket ? resolve_register_socket() : gateway_probe::Resolve(context::Background());
    if (!r) {
      const auto& e = r.error();
      // An unusable gateway is tested first. Only a not-found one also fills the block printed
      // under the failed row.
      if (errors::Is(e, gateway_probe::ErrGatewayUnusable)) {
        std::string detail = "quendrix gateway not reachable: " + e.Text();
        if (gateway_probe::IsNotFound(e)) {
          register_socket_block = GatewayNotFoundBlock(gateway_probe::Guidance());
          detail += " (see the block below)";
        }
        return {doctor::kOutcomeFail, detail};
      }
      if (errors::Is(e, gateway_probe::ErrRegisterProtocolMismatch)) {
        return {doctor::kOutcomeFail, "quendrix gateway: registration requirement not satisfiable — " + e.Text()};
      }
      return {doctor::kOutcomeFail, "register socket: could not resolve (" + e.Text() + ")"};
    }
    socket = r->socket;
    source = r->source;
    reachable = r->reachable;
  }
  // Recorded before the dial, so even a socket that fails here is the one probed after a restart.
  probed_register_socket = socket;
  std::string bracket;
  // A resolved socket names its source. Source "register-info" with reachable false gives "
  // [register-info, gateway self-reported unreachable]". A socket from --register-socket has no
  // source and gets no bracket.
  if (!source.empty()) {
    bracket = " [" + source;
    if (source == "register-info")
      bracket += reachable ? ", gateway reports reachable" : ", gateway self-reported unreachable";
    bracket += "]";
  }
  auto st = DialRegisterSocket(socket, kDialTimeout);
  if (st) return {doctor::kOutcomeOK, socket + " reachable" + bracket};
  // Any failure other than a permission refusal is a Fail with a gateway doctor hint. With a
  // resolved source, the text also names the socket and where it came from.
  if (!errors::Is(st.error(), register_client::ErrRegisterSocketForbidden)) {
    if (!source.empty()) {
      return {doctor::kOutcomeFail, "quendrix gateway: registration not established at " + socket + bracket +
                                        " — dial: " + st.error().Text() + " (hint: quendrix gateway doctor)"};
    }
    return {doctor::kOutcomeFail, st.error().Text() + " (hint: quendrix gateway doctor)"};
  }
  // As root, a refusal cannot be explained by the socket's 0600 root-owned mode, so it is a Fail.
  if (uid == 0) {
    return {doctor::kOutcomeFail, socket +
                                      ": permission denied even though this doctor process is root — check the "
                                      "socket's owner/mode (expected 0600, root-owned) or a MAC policy "
                                      "(SELinux/AppArmor)" +
                                      bracket};
  }
  // As non-root, the refusal is recorded with NoteRefused and reported as a Note. The bracket is
  // left off only when the gateway self-reported unreachable.
  NoteRefused(socket);
  std::string detail =
      socket + ": needs root to read (0600 root-owned by design) — not a fault; re-run as root to confirm";
  if (!(source == "register-info" && !reachable)) detail += bracket;
  return {doctor::kOutcomeNote, detail};
}

Coded Config::CheckTransport() {
  auto t = root_serve::ReadTransport(identity_dir);
  gateway_probe::SetTransport(t.Value);
  // When set, the resolved_exec hook replaces gateway_probe::ResolvedExec. Without a dispatcher,
  // the row fails whatever the transport.
  auto exec = resolved_exec ? resolved_exec() : gateway_probe::ResolvedExec();
  if (!exec) {
    return {doctor::kOutcomeFail,
            "transport " + t.Value + ": no quendrix dispatcher resolved (" + exec.error().Text() + ")"};
  }
  // An unset or recognised transport is OK. A set but unrecognised value is a Note quoting the raw
  // text and naming the value used in its place.
  if (!t.Set || t.Recognised) return {doctor::kOutcomeOK, "transport " + t.Value + ", dispatcher " + *exec};
  return {doctor::kOutcomeNote, "transport " + gofmt::Quote(t.Raw) + " not recognised — using " + t.Value +
                                    ", dispatcher " + *exec + " (set transport=production|beta|auto in " + t.Path +
                                    ")"};
}

std::string Config::LocalLinkOffBy() const {
  std::string marker = paths::Join({identity_dir, "no-local"});
  // With both switches on, both are named. The marker alone gets its re-enable hint; otherwise the
  // unit flag is blamed.
  if (no_local_unit && no_local_marker) return marker + " and the boot unit's --no-local";
  if (no_local_marker) return marker + " (`vormeld local on` re-enables it)";
  return "the boot unit's --no-local flag";
}

std::string Config::LocalLinkPath() const {
  // Precedence is local_socket, then socket_path, then the boot unit. An unreadable unit sends
  // root to the system socket and anyone else to data_dir/local.sock. A readable system unit in
  // the root scheme gives the system socket. Anything else gives data_dir/local.sock.
  if (!local_socket.empty()) return local_socket;
  if (!socket_path.empty()) return socket_path;
  std::string unit = BootUnitPath();
  auto text = safe_file::ReadFile(unit);
  if (!text) return uid == 0 ? system_local_socket : paths::Join({data_dir, "local.sock"});
  if (unit == SystemUnitPath() && BootUnitIsRootScheme(true, *text)) return system_local_socket;
  return paths::Join({data_dir, "local.sock"});
}

Coded Config::CheckLocalLink() {
  // A deliberately disabled local link is OK, not a failure.
  if (no_local_unit || no_local_marker) {
    return {doctor::kOutcomeOK, "not served — deliberately disabled by " + LocalLinkOffBy()};
  }
  std::string path = LocalLinkPath();
  struct stat st{};
  // lstat examines a symlink at the path itself rather than its target. Any failure other than
  // ENOENT is Unmeasured.
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) {
      return {doctor::kOutcomeUnmeasured, path + ": cannot read (" + errors::PathError("lstat", path, e).Text() + ")"};
    }
    auto version = root_serve::ReadRunningVersion(identity_dir);
    // A missing socket is blamed on an old daemon only when the recorded version parses and is
    // before 0.2.20. An unparsable version falls through to the general message.
    if (version && VersionOlder(*version, "0.2.20")) {
      return {doctor::kOutcomeFail, path + ": not bound — the running daemon (" + *version +
                                        ") predates the local link; restart the service to pick up the installed "
                                        "build (" +
                                        names.Daemon + " restart)"};
    }
    return {doctor::kOutcomeFail, path +
                                      ": not bound — no local client on this host can connect (is vormeld running? "
                                      "`vormeld local status` reports the setting)"};
  }
  auto d = Dial(path, kDialTimeout);
  if (d) return {doctor::kOutcomeOK, path + " reachable"};
  // A permission refusal softens to Unmeasured only for a non-root doctor; for root it stays a
  // Fail.
  if (IsPermission(d.error()) && uid != 0) {
    return {doctor::kOutcomeUnmeasured,
            path + ": needs root to read (a per-user daemon's local link is 0600 by design) — not a fault"};
  }
  return {doctor::kOutcomeFail,
          path + " exists but refuses connections (a stale socket from a daemon that died?): " + d.error().Text()};
}

RegisterView Config::RegisteredView() const {
  RegisterView v;
  auto rec = read_register_state ? read_register_state(identity_dir) : root_serve::ReadRegisterState(identity_dir);
  if (!rec) {
    // A permission error records the refused register path for the caller. Any other read error
    // gives an empty view.
    if (errors::Is(rec.error(), errors::ErrPermission)) v.refused_path = paths::Join({identity_dir, "register"});
    return v;
  }
  if (!*rec) return v;
  const std::string& s = (*rec)->state;
  // Only these four states are understood. Any other state leaves record empty and live false, so
  // the registration row falls back to inference.
  if (s != "registered" && s != "local-only" && s != "not-in-play" && s != "retrying") return v;
  v.record = **rec;
  service_restart::RestartConfig rc;
  rc.goos = goos;
  rc.service_uid = service_uid;
  rc.euid = uid_t(uid);
  rc.etc_dir = identity_dir;
  rc.run = run_cmd;
  rc.process_args = process_cmd;
  rc.signal = signal;
  rc.executable = executable;
  // live needs a positive pid and IsOurServeProcess, run with this Config's command, signal and
  // executable hooks, to accept it. A zero or negative pid is never checked.
  v.live = (*rec)->pid > 0 && rc.IsOurServeProcess(pid_t((*rec)->pid));
  return v;
}

Verdict Config::RegisteredFromRecord(const root_serve::RegisterRecord& r) const {
  // "registered" and "not-in-play" are good. "local-only" and "retrying" fail with since, any last
  // error, the retry attempts, and a remedy.
  if (r.state == "registered") {
    return {true, fmt::format("registered with the gateway since {} (socket {})", r.since, r.socket)};
  }
  if (r.state == "not-in-play") return {true, "dev transport (--socket) — gateway registration not in play"};
  std::string text = "serving the local link only since " + r.since;
  if (!r.last_error.empty()) text += ": " + r.last_error;
  if (r.state == "retrying") text += fmt::format(" ({} attempts, still retrying)", r.attempts);
  std::string remedy = "restart the vormeld service with this host's service manager";
  // Linux and darwin get the exact service-manager command; any other goos keeps the generic
  // sentence.
  if (goos == "linux") remedy = "sudo systemctl restart " + names.SystemdUnit;
  if (goos == "darwin") remedy = "sudo launchctl kickstart -k system/" + names.LaunchdLabel;
  text += " — remedy: restart vormeld on this box (`vormeld restart` or `" + remedy +
          "`) and check `quendrix gateway register info`";
  return {false, text};
}

// Needs consent and a successful restart. It then polls RegisteredView until a live record reads
// good or the deadline passes, and returns the last record text seen.
Verdict Config::FixRegisteredFromRecord(const std::string& detail) {
  if (!AskConsent("restart the " + names.Daemon + " service"))
    return {false, detail + "; consent declined for restart"};
  if (auto st = RestartService(); !st) {
    SetFixErr(errors::Wrap("restart service", st.error()));
    return {false, detail + "; restart failed: " + st.error().Text()};
  }
  // With the defaults, a 10 s deadline and 500 ms sleeps give roughly twenty polls. The deadline
  // is checked after each poll, so at least one poll follows the restart.
  auto deadline = Now() + OrDefault(restart_probe_timeout, std::chrono::seconds(10));
  std::string last = detail;
  for (;;) {
    RegisterView v = RegisteredView();
    if (v.live && v.record) {
      Verdict verdict = RegisteredFromRecord(*v.record);
      last = verdict.detail;
      if (verdict.ok) return {true, verdict.detail + " (after restart)"};
    }
    if (Now() > deadline) return {false, last + " (after restart)"};
    Sleep(OrDefault(restart_probe_interval, std::chrono::milliseconds(500)));
  }
}

Verdict Config::CheckRegistered(bool boot_unit_ok, bool register_reachable, const RegisterView& view) {
  // A live record is preferred, and its fix path restarts here. The inference path runs its own
  // fix inside InferRegistered.
  if (view.live && view.record) {
    Verdict v = RegisteredFromRecord(*view.record);
    if (!v.ok && fix) v = FixRegisteredFromRecord(v.detail);
    return v;
  }
  bool from_record = false;
  Verdict v = InferRegistered(boot_unit_ok, register_reachable, &from_record);
  // from_record becomes true only when a post-restart poll ended on a live record, and then the
  // "(inferred …)" suffix is left off.
  if (!from_record) v.detail += " (inferred: the running daemon records no register state)";
  return v;
}

Verdict Config::InferRegistered(bool loaded, bool reachable, bool* from_record) {
  *from_record = false;
  if (register_socket.empty() && !socket_path.empty()) {
    return {true, "dev transport (--socket) — gateway registration not in play"};
  }
  // Both loaded and reachable are needed to pass. Loaded alone reads "register socket
  // unreachable". Reachable alone blames the boot unit. Neither names both.
  if (loaded && reachable) return {true, "service loaded + register socket reachable"};
  std::string text = loaded       ? "register socket unreachable"
                     : !reachable ? "service not loaded and register socket unreachable"
                                  : "service not loaded (boot unit check failed)";
  if (!fix) return {false, text};
  if (!AskConsent("restart the " + names.Daemon + " service")) return {false, text + "; consent declined for restart"};
  if (auto st = RestartService(); !st) {
    SetFixErr(errors::Wrap("restart service", st.error()));
    return {false, text + "; restart failed: " + st.error().Text()};
  }
  // Reached only with fix, consent and a successful restart.
  return AwaitRestartedRegistration(from_record);
}

Verdict Config::AwaitRestartedRegistration(bool* from_record) {
  auto deadline = Now() + OrDefault(restart_probe_timeout, std::chrono::seconds(10));
  bool answered = false;
  for (;;) {
    // A live record decides when there is one. A failing record keeps polling until the deadline,
    // and its own text is then returned with from_record set.
    RegisterView v = RegisteredView();
    if (v.live && v.record) {
      Verdict verdict = RegisteredFromRecord(*v.record);
      if (verdict.ok || Now() > deadline) {
        *from_record = true;
        return {verdict.ok, verdict.detail + " (after restart)"};
      }
    } else {
      // Without a live record, a socket answer plus a loaded service is enough. Otherwise it polls
      // until the deadline.
      answered = doctor::ProbeSocket(probed_register_socket, kDialTimeout).ok;
      if (answered && AskLoaded().first) return {true, "service loaded + register socket reachable (after restart)"};
      if (Now() > deadline) break;
    }
    Sleep(OrDefault(restart_probe_interval, std::chrono::milliseconds(500)));
  }
  // Recomputed after the deadline, using the last probe's answer and a fresh AskLoaded, in the
  // same wording as InferRegistered.
  std::string text = AskLoaded().first ? "register socket unreachable"
                     : answered        ? "service not loaded (boot unit check failed)"
                                       : "service not loaded and register socket unreachable";
  return {false, text + " (after restart)"};
}

Verdict Config::FixStaleRunningVersion(const std::string& detail, std::string_view installed_version) {
  if (!AskConsent("restart the " + names.Daemon + " service to run the installed version")) {
    return {false, detail + "; consent declined for restart"};
  }
  if (auto st = RestartService(); !st) {
    SetFixErr(errors::Wrap("restart service", st.error()));
    // A restart that needs root gets a direct instruction instead of the raw error.
    if (errors::Is(st.error(), service_restart::ErrRestartNeedsRoot)) {
      return {false, detail + "; the restart needs root: run `" + names.Daemon + " restart`"};
    }
    return {false, detail + "; restart failed: " + st.error().Text()};
  }
  auto build = running_build::AwaitCurrentBuild(identity_dir, installed_version,
                                                OrDefault(restart_probe_timeout, std::chrono::seconds(10)),
                                                OrDefault(restart_probe_interval, std::chrono::milliseconds(500)));
  // AwaitCurrentBuild polls with the same timeout and interval defaults as the registration fixes,
  // and the row passes only if the running build is current.
  return {build.Current(), build.detail + " (after restart)"};
}

Coded Config::CheckAquaAgent() const {
  const std::string& plist = aqua_agent_plist;
  struct stat st{};
  // lstat means a symlink plist is judged as the link itself and fails the regular-file test. Only
  // ENOENT is "not installed"; other errors are Unmeasured.
  if (::lstat(plist.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) {
      return {doctor::kOutcomeNote, "not installed (no " + plist +
                                        ") — aqua sessions are unavailable on this host until an installer that "
                                        "carries the host runs"};
    }
    return {doctor::kOutcomeUnmeasured, plist + ": cannot read (" + errors::PathError("lstat", plist, e).Text() + ")"};
  }
  if (!S_ISREG(st.st_mode)) {
    return {doctor::kOutcomeFail,
            plist + " is not a regular file (a symlink or other node); launchd must load only a root-owned plist"};
  }
  // The owner of the node examined, not of what a link could name.
  int owner = int(st.st_uid);
  if (owner != 0) {
    return {doctor::kOutcomeFail,
            fmt::format("{} is owned by uid {}, want root — an agent another account can rewrite runs its code in "
                        "every desktop login",
                        plist, owner)};
  }
  int perm = int(st.st_mode & 07777);
  // 022 tests the group and other write bits: 0664 fails, while 0644 and 0600 pass. The printed
  // mode includes the setuid, setgid and sticky bits.
  if (st.st_mode & 022) {
    return {doctor::kOutcomeFail,
            fmt::format("{} is mode {:04o}, writable by group or others; want 0644", plist, perm)};
  }
  std::string base = fmt::format("{} (root, {:04o})", plist, perm);
  auto console = console_uid();
  if (!console) {
    return {doctor::kOutcomeUnmeasured, base + "; cannot tell who is at the desktop (" + console.error().Text() + ")"};
  }
  // A console uid of 0 is taken to mean nobody is at the desktop.
  if (*console == 0) {
    return {doctor::kOutcomeUnmeasured, base + "; no desktop login right now — the agent loads at the next login"};
  }
  std::string domain = fmt::format("gui/{}", *console);
  // A doctor that is neither root nor the console user cannot query that user's gui domain, so the
  // row is Unmeasured.
  if (*console != uid && uid != 0) {
    return {doctor::kOutcomeUnmeasured,
            base + "; whether it is loaded in " + domain + " is readable only by that user or root"};
  }
  // A missing run_cmd hook is treated like a failed launchctl print: a Note saying not loaded.
  if (!run_cmd || !run_cmd({"launchctl", "print", domain + "/" + names.AquaLaunchdLabel})) {
    return {doctor::kOutcomeNote,
            base + "; not loaded in " + domain + " — it loads at that user's next login, or re-run the installer"};
  }
  return {doctor::kOutcomeOK, base + "; loaded in " + domain + " (starts on demand, exits when idle)"};
}

void Config::RenderAquaRow(doctor::Rows& rows) const {
  // Outside darwin, or without a plist path or a console_uid hook, no row is printed at all.
  if (goos != "darwin" || aqua_agent_plist.empty() || !console_uid) return;
  Coded c = CheckAquaAgent();
  rows.ByOutcome(c.code, "aqua host", c.detail);
}

Coded Config::CheckAquaFirst() const {
  auto a = root_serve::ReadAquaFirst(identity_dir, goos);
  // Where Aqua applies, a recognised value is OK. Any other set value is a Note, and the setting
  // stays on. Unset means on by default.
  if (a.Applies) {
    if (a.Set && a.Recognised) return {doctor::kOutcomeOK, a.Raw + " (aqua_first in " + a.Path + ")"};
    if (a.Set) return {doctor::kOutcomeNote, "on — aqua_first=" + a.Raw + " in " + a.Path + " is not on|off"};
    return {doctor::kOutcomeOK, "on (default; aqua_first=off in " + a.Path + " to stop)"};
  }
  // Where it does not apply, the row is always OK and off, and a set value is mentioned as
  // ignored.
  if (!a.Set) return {doctor::kOutcomeOK, "off — no Aqua session on " + goos};
  return {doctor::kOutcomeOK,
          "off — no Aqua session on " + goos + " (aqua_first=" + a.Raw + " in " + a.Path + " ignored)"};
}

}  // namespace vormel::doctor_checks
