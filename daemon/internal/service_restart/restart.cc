/*
 * Restarts the installed vormeld service from the command line and then checks that it runs the
 * installed build. RunRestart builds a RestartConfig through the replaceable newRestartConfig; its
 * function fields carry every outside effect, so tests and the doctor's restart can swap them.
 * RestartOrElevate first tries each command from SupervisorAttempts. If they all fail and no guard
 * digest is recorded, it sends SIGTERM to the recorded pid, but only once that pid's command line
 * proves to be this installation's serve process. Otherwise the failure may be tagged
 * ErrRestartNeedsRoot; then, when a terminal can ask, the user is asked and the program re-runs
 * itself as "restart" through the elevation chain. The first process then calls VerifyRestart,
 * which waits for the running build and may offer root once more for a stale build.
 */
#include "daemon/internal/service_restart/restart.h"

#include <signal.h>
#include <unistd.h>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "daemon/internal/cli_help/shell.h"
#include "daemon/internal/elevate/chain.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_serve/records.h"

namespace vormel::service_restart {

// Matched with errors::Is in OffersRoot. RestartService adds it only when not root and not the
// darwin exit code 113.
const errors::Error ErrRestartNeedsRoot = errors::New("restarting the system service needs root");

namespace {

// Passed to AwaitServiceBuild as its total wait and its poll interval.
constexpr auto kVerifyTimeout = std::chrono::seconds(10);
constexpr auto kVerifyInterval = std::chrono::milliseconds(500);

// The manual command shown to the user. A host that is neither linux nor darwin gets only a
// generic sentence.
std::string ManualCommand(std::string_view goos) {
  const auto& names = paths::CurrentNames();
  if (goos == "linux") return "sudo systemctl restart " + names.SystemdUnit;
  if (goos == "darwin") return "sudo launchctl kickstart -k system/" + names.LaunchdLabel;
  return "restart the vormeld service with this host's service manager";
}

// Trims spaces, tabs, CR and LF at both ends, so "  x serve\n" becomes "x serve".
std::string TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// `env` would look its program up on PATH: the program is found here, in
// the system's folders, and handed over by its full path.
errors::Status RunSupervisor(const Args& argv) {
  // An empty argv fails before anything runs.
  if (argv.empty()) return errors::Fail(errors::New("no supervisor command"));
  Args args(argv.begin() + 1, argv.end());
  // Only the first word after env without '=' is resolved. For {"env",
  // "XDG_RUNTIME_DIR=/run/user/501", "systemctl", "--user", ...} the XDG word is skipped,
  // systemctl becomes its found path, and the loop stops, so "--user" is never looked up. A failed
  // lookup fails the attempt without running it.
  if (argv[0] == "env") {
    for (std::string& a : args) {
      if (a.find('=') != std::string::npos) continue;
      auto found = elevate::FindProgram(a);
      if (!found) return errors::Fail(found.error());
      a = *found;
      break;
    }
  }
  // argv[0] itself is passed as given; only the arguments may have been rewritten.
  return elevate::RunCommand({.program = argv[0], .args = args, .quiet_err = true});
}

// Adapts the env's FILE* to the writer shape the elevation code takes.
elevate::Writer FileWriter(std::FILE* f) {
  return [f](std::string_view t) { return offline_verbs::Write(f, t); };
}

}  // namespace

// The defaults behind the test hooks declared in the header.
std::function<RestartConfig(const std::string&)> newRestartConfig = NewRestartConfig;
std::function<running_build::ServiceBuild(const std::string&)> defaultRestartVerify = [](const std::string& etc) {
  return running_build::AwaitServiceBuild(etc, kVerifyTimeout, kVerifyInterval);
};

// Under root, the uid of the account that elevated is used when known, so the per-user domain
// targeted is that person's rather than root's. Otherwise it is the real uid.
std::int64_t RestartServiceUID() {
  if (osys::Geteuid() != 0) return std::int64_t(::getuid());
  if (auto by = paths::ElevatedBy()) return by->UID;
  return std::int64_t(::getuid());
}

// On darwin, gui/<uid>/<label> is tried and then system/<label>; for uid 501 the first target is
// "gui/501/" plus the label. On every other OS, the user systemd instance is tried through env
// with XDG_RUNTIME_DIR=/run/user/<uid>, and then the system unit.
std::vector<Args> SupervisorAttempts(std::string_view goos, std::int64_t uid) {
  const auto& names = paths::CurrentNames();
  if (goos == "darwin") {
    return {{"launchctl", "kickstart", "-k", "gui/" + std::to_string(uid) + "/" + names.LaunchdLabel},
            {"launchctl", "kickstart", "-k", "system/" + names.LaunchdLabel}};
  }
  return {{"env", "XDG_RUNTIME_DIR=/run/user/" + std::to_string(uid), "systemctl", "--user", "--no-ask-password",
           "restart", names.SystemdUnit},
          {"systemctl", "--no-ask-password", "restart", names.SystemdUnit}};
}

// An empty own_path never matches. The line is split on whitespace and needs at least two words.
// The first word must be own_path or the guard in the same folder, and the second exactly "serve";
// later words are ignored. With own "/opt/v/vormeld", "/opt/v/vormeld serve --x" matches, but
// "/opt/v/vormeld servex" does not.
bool IsVormeldServeArgs(std::string_view cmdline, std::string_view own_path) {
  if (own_path.empty()) return false;
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < cmdline.size();) {
    while (i < cmdline.size() && std::isspace(static_cast<unsigned char>(cmdline[i]))) i++;
    std::size_t j = i;
    while (j < cmdline.size() && !std::isspace(static_cast<unsigned char>(cmdline[j]))) j++;
    if (j > i) words.push_back(cmdline.substr(i, j - i));
    i = j;
  }
  if (words.size() < 2) return false;
  std::string guard = paths::Join({paths::Dir(own_path), paths::CurrentNames().DaemonGuard()});
  return (words[0] == own_path || words[0] == guard) && words[1] == "serve";
}

errors::Result<std::string> ProcessArgs(pid_t pid) {
  std::string out;
  auto st = elevate::RunCommand({.program = "ps",
                                 .args = {"-o", "args=", "-p", std::to_string(pid)},
                                 .out =
                                     [&](std::string_view b) {
                                       // Chunks are appended only while under 65536 bytes, so the
                                       // kept text can pass the cap by at most one chunk.
                                       if (out.size() < 65536) out.append(b);
                                       return errors::Ok();
                                     },
                                 .quiet_err = true});
  if (!st) return errors::Fail(st.error());
  return TrimSpace(out);
}

// Root never needs to elevate, and a non-terminal standard input cannot answer the question.
bool StdinCanElevate() { return osys::Geteuid() != 0 && cli_help::StdinIsTerminal(); }

RestartConfig NewRestartConfig(const std::string& etc_dir) {
  RestartConfig c;
  c.goos = std::string(paths::OSWord());
  c.service_uid = RestartServiceUID();
  c.euid = osys::Geteuid();
  c.etc_dir = etc_dir;
  c.run = RunSupervisor;
  c.process_args = ProcessArgs;
  c.signal = [](pid_t pid, int sig) { return osys::Kill(pid, sig); };
  c.executable = running_build::SelfPath;
  c.can_elevate = StdinCanElevate;
  c.consent = [](std::string_view q) { return cli_help::Confirm(q); };
  c.elevate_run = elevate::ChainElevateRun;
  return c;
}

std::string RestartConfig::RestartFailureReason(const errors::Error& err) const {
  // Exit code 113 on darwin gets its own remedy text. It is also one of the two cases
  // RestartService never marks as needing root.
  if (goos == "darwin" && elevate::ExitCodeOf(err) == 113)
    return "no vormeld service is loaded to restart: install the boot unit first (`vormeld doctor --fix`, or re-run "
           "the installer)";
  std::string prefix =
      euid != 0 ? "restarting the system service needs root: " : "restarting the system service failed as root: ";
  return prefix + ManualCommand(goos);
}

std::optional<pid_t> RestartConfig::VerifiedDaemonPid() const {
  // Every failure yields nullopt: no etc_dir, no readable pid, a pid outside 1 to the pid_t
  // maximum, or a command line that is not ours. The range check keeps the narrowing to pid_t from
  // wrapping.
  if (etc_dir.empty()) return std::nullopt;
  auto pid = root_serve::ReadRunningPid(etc_dir);
  if (!pid || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  if (!IsOurServeProcess(pid_t(*pid))) return std::nullopt;
  return pid_t(*pid);
}

bool RestartConfig::IsOurServeProcess(pid_t pid) const {
  // Missing hooks, no own path and a failing ps all count as not ours, so an unverified pid is
  // never signalled.
  if (!executable || !process_args) return false;
  auto own = executable();
  if (!own) return false;
  auto args = process_args(pid);
  if (!args) return false;
  return IsVormeldServeArgs(*args, *own);
}

errors::Status RestartConfig::SignalRecordedDaemon() const {
  auto pid = VerifiedDaemonPid();
  if (!pid) return errors::Fail(errors::New("no recorded serve process of this installation"));
  return signal(*pid, SIGTERM);
}

errors::Status RestartConfig::RestartService() const {
  errors::Error last;
  // The attempts run in order and the first success returns; last keeps only the final attempt's
  // failure.
  for (const Args& attempt : SupervisorAttempts(goos, service_uid)) {
    auto st = run(attempt);
    if (st) return errors::Ok();
    last = st.error();
  }
  // A guard swaps its payload itself: signalling it is never the answer.
  bool guard_recorded = !etc_dir.empty() && root_serve::ReadRunningGuardDigest(etc_dir).has_value();
  // A successful SIGTERM counts as a restart, and the supervisor errors are dropped.
  if (!guard_recorded && SignalRecordedDaemon()) return errors::Ok();
  errors::Error e = errors::WrapAll(last.Text() + " (" + RestartFailureReason(last) + ")", {last});
  // Under root, or with nothing loaded on darwin, the failure is final. It carries no
  // ErrRestartNeedsRoot, so OffersRoot is false and no question is asked.
  if ((goos == "darwin" && elevate::ExitCodeOf(last) == 113) || euid == 0) return errors::Fail(e);
  // Wrapping both e and the sentinel keeps the text while letting errors::Is find
  // ErrRestartNeedsRoot.
  return errors::Fail(errors::WrapAll(e.Text(), {e, ErrRestartNeedsRoot}));
}

// Every hook must be set; an empty can_elevate, as in the doctor's restart, never offers root.
bool RestartConfig::CanOfferRoot() const { return can_elevate && can_elevate() && consent && elevate_run; }

bool RestartConfig::OffersRoot(const errors::Error& err) const {
  return errors::Is(err, ErrRestartNeedsRoot) && CanOfferRoot();
}

std::optional<std::string> RestartConfig::AskAndElevate(const elevate::Writer& w, const errors::Error& shown) const {
  (void)w("restart: " + shown.Text() + "\n");
  // nullopt means the elevated run went through; any string is the reason it did not.
  if (!consent("restart the system service as root")) return "elevation declined";
  // The executable hook may be empty, and that is reported as an elevation failure rather than a
  // crash.
  auto own = executable ? executable() : errors::Result<std::string>(errors::Fail(errors::New("no program path")));
  if (!own) return "elevation failed: " + own.error().Text();
  if (auto st = elevate_run(w, {*own, "restart"}); !st) return "elevation failed: " + st.error().Text();
  return std::nullopt;
}

RestartOutcome RestartConfig::RestartOrElevate(const elevate::Writer& w) const {
  auto st = RestartService();
  if (st) return {};
  // Only a failure marked ErrRestartNeedsRoot, with a terminal able to ask, goes on to elevation.
  // Anything else returns the restart error with elevated false.
  if (!OffersRoot(st.error())) return {false, st.error()};
  auto tail = AskAndElevate(w, st.error());
  if (!tail) return {true, {}};
  // The restart error was shown already: the verb's error is the tail alone.
  return {false, errors::WrapAll(*tail, {st.error()})};
}

// Replaces the first occurrence of the generic restart hint in the build detail with the root
// command for this OS, and appends the note in parentheses when one is given.
errors::Error RestartConfig::StaleRemedy(const running_build::RunningBuild& build, std::string_view note) const {
  std::string detail = build.detail;
  const std::string hint = running_build::RestartHint();
  if (auto at = detail.find(hint); at != std::string::npos)
    detail.replace(at, hint.size(), "restart it as root: " + ManualCommand(goos));
  std::string text = running_build::ErrStaleBuild.Text() + ": " + detail;
  if (!note.empty()) text += " (" + std::string(note) + ")";
  return errors::WrapAll(text, {running_build::ErrStaleBuild});
}

errors::Status RestartConfig::VerifyRestart(const elevate::Writer& w, const std::string& etc, bool elevated) const {
  running_build::ServiceBuild sb = defaultRestartVerify(etc);
  // A stale build after a restart without root may offer root once. After an elevated restart
  // succeeds, the check runs again, and a second stale result is reported without asking again.
  if (errors::Is(sb.err, running_build::ErrStaleBuild) && !elevated && CanOfferRoot()) {
    if (auto tail = AskAndElevate(w, sb.err)) return errors::Fail(StaleRemedy(sb.build, *tail));
    sb = defaultRestartVerify(etc);
  }
  if (errors::Is(sb.err, running_build::ErrStaleBuild)) return errors::Fail(StaleRemedy(sb.build, ""));
  if (sb.err) return errors::Fail(sb.err);
  // The detail line is printed only when the build was measured.
  if (sb.measured) return w("restart: " + sb.build.detail + "\n");
  return errors::Ok();
}

errors::Status RunRestart(const offline_verbs::Env& env, const Args& args, bool elevated_run) {
  cli_help::FlagSet fs("vormeld restart");
  // The result is an error, true when help was shown (the verb then ends with Ok and restarts
  // nothing), or false to go on.
  auto help = env.parse_flags("restart", fs, args);
  if (!help) return errors::Fail(help.error());
  if (*help) return errors::Ok();
  if (!fs.Args().empty())
    return errors::Fail(env.usage(
        "restart", &fs, "restart: unexpected argument " + gofmt::Quote(fs.Args()[0]) + " (restart takes none)"));
  const std::string etc = paths::SystemEtc();
  elevate::Writer w = FileWriter(env.out);
  // This first line is written before any restart; a failing write stops the verb.
  if (auto st = w("restart: reading the recorded pid from " + etc + "\n"); !st) return st;
  RestartConfig cfg = newRestartConfig(etc);
  RestartOutcome outcome = cfg.RestartOrElevate(w);
  if (outcome.err) return errors::Fail(errors::Wrap("restart", outcome.err));
  // Skipped when the restart went through an elevated re-run.
  if (!outcome.elevated) {
    if (auto st = w("vormeld service restarting\n"); !st) return st;
  }
  // The process that asked for the elevation verifies.
  if (elevated_run) return errors::Ok();
  // outcome.elevated is passed on, so a restart already done as root is not offered root again.
  if (auto st = cfg.VerifyRestart(w, etc, outcome.elevated); !st)
    return errors::Fail(errors::Wrap("restart", st.error()));
  return errors::Ok();
}

}  // namespace vormel::service_restart
