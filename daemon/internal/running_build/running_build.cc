/*
 * Decides whether the running service matches the installed build. The boot unit's first program
 * argument, taken from a plist's ProgramArguments or a unit's ExecStart, gives the guard path, and
 * the payload beside it is probed for the installed version. CheckRunningBuild compares that
 * version with the recorded running version, and the guard file's digest with its recorded running
 * digest. AwaitCurrentBuild repeats the check until the build is current or a deadline passes.
 * SelfPath resolves this program's own absolute path.
 */
#include "daemon/internal/running_build/running_build.h"

#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "core/osys/osys.h"
#include "daemon/internal/childproc/child.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_secure/root_secure.h"
#include "daemon/internal/root_serve/options.h"
#include "daemon/internal/root_serve/records.h"
#include "daemon/internal/service_unit/boot_unit.h"
#include "daemon/internal/service_unit/exec_start.h"

namespace vormel::running_build {

namespace {

// Returns the text after the last slash, or the whole path when there is none: "/usr/bin/x" gives
// "x", and "a/" gives "".
std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

const errors::Error ErrStaleBuild = errors::New("the service is not running the installed build");

std::function<std::optional<std::string>(const std::string& program)> probeBuildVersion = root_serve::ProbeBuildVersion;

std::function<errors::Result<std::string>()> readExecutableLink = []() -> errors::Result<std::string> {
  char buf[4096];
  // readlink does not NUL-terminate, so the string is built from the returned length n.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return errors::Fail(errors::PathError("readlink", "/proc/self/exe", errno));
  return std::string(buf, std::size_t(n));
};

// clock and sleepFor are std::function variables, so they can be swapped to drive
// AwaitCurrentBuild's polling without real waiting.
std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
std::function<void(std::chrono::nanoseconds)> sleepFor = [](std::chrono::nanoseconds d) {
  std::this_thread::sleep_for(d);
};

errors::Error StaleBuildError(const RunningBuild& build) {
  // The error wraps ErrStaleBuild so callers can match it, while its text adds the build's detail.
  return errors::WrapAll(ErrStaleBuild.Text() + ": " + build.detail, {ErrStaleBuild});
}

std::string RestartHint() { return "run `" + paths::CurrentNames().Daemon + " restart`"; }

// An empty finding means both digests match; unmeasured is set when either digest is unavailable,
// and stale when they differ.
GuardCheck GuardFinding(const std::string& etc_dir, const std::string& guard_path) {
  GuardCheck g;
  // The unit may be an account's own: root reads only a guard it may trust
  // (a FIFO or an account's file there could stall or mislead it).
  if (osys::Geteuid() == 0) {
    if (auto st = root_secure::IsRootSecure(guard_path); !st) {
      g.unmeasured = true;
      g.finding = "cannot read the installed guard (" + st.error().Text() + ")";
      return g;
    }
  }
  // A non-root caller skips the trust check and reads the guard directly.
  auto installed = root_serve::FileDigest(guard_path);
  if (!installed) {
    g.unmeasured = true;
    g.finding = "cannot read the installed guard (" + installed.error().Text() + ")";
    return g;
  }
  auto running = root_serve::ReadRunningGuardDigest(etc_dir);
  if (!running) {
    g.unmeasured = true;
    g.finding = "the guard's running digest is not recorded";
    return g;
  }
  // The digests are compared as whole strings; the finding shows only their first 12 characters.
  if (*running == *installed) return g;
  g.stale = true;
  g.finding = "the guard is not the installed build (running sha256 " + running->substr(0, 12) + ", installed " +
              installed->substr(0, 12) + ")";
  return g;
}

RunningBuild CheckRunningBuild(const std::string& etc_dir, std::string_view installed_version, bool running) {
  RunningBuild b;
  // When the daemon is not running nothing is measured, so neither the stale nor the unmeasured
  // flag is set.
  if (!running) {
    b.detail = std::string(installed_version) + " installed · daemon not running";
    return b;
  }
  std::vector<std::string> findings;
  std::string shown;
  if (auto v = root_serve::ReadRunningVersion(etc_dir)) {
    shown = *v;
    if (*v != installed_version) {
      b.payload_stale = true;
      findings.push_back("the payload is not the installed build");
    }
  } else {
    b.unmeasured = true;
    findings.push_back("the payload's running version is not recorded");
    shown = "not recorded";
  }
  // When the boot unit names no guard with the expected base name, only the payload is judged.
  if (auto guard = InstalledGuardPath()) {
    GuardCheck g = GuardFinding(etc_dir, *guard);
    b.guard_stale = g.stale;
    b.unmeasured = b.unmeasured || g.unmeasured;
    if (!g.finding.empty()) findings.push_back(g.finding);
  }
  // For example, installed 1.4 and running 1.3 give "1.4 installed · running 1.3 — the payload is
  // not the installed build; " followed by the restart hint. The part after the dash appears only
  // when there are findings.
  b.detail = std::string(installed_version) + " installed · running " + shown;
  if (!findings.empty()) {
    b.detail += " — ";
    for (std::size_t i = 0; i < findings.size(); i++) {
      if (i > 0) b.detail += "; ";
      b.detail += findings[i];
    }
    b.detail += "; " + RestartHint();
  }
  return b;
}

// Returns the unescaped text between the first <string> and the next </string>, or "" when either
// tag is missing.
std::string FirstXMLString(std::string_view text) {
  constexpr std::string_view kOpen = "<string>", kClose = "</string>";
  std::size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return "";
  std::string_view rest = text.substr(open + kOpen.size());
  std::size_t close = rest.find(kClose);
  if (close == std::string_view::npos) return "";
  return service_unit::XmlUnescape(rest.substr(0, close));
}

std::string VormeldFromPlist(std::string_view text) {
  // The search starts at the ProgramArguments key, so the first string after it is argv[0]; a
  // plist lacking the key yields "".
  std::size_t at = text.find("<key>ProgramArguments</key>");
  if (at == std::string_view::npos) return "";
  return FirstXMLString(text.substr(at));
}

std::string VormeldFromExecStart(std::string_view text) {
  // Uses argv[0] of the first non-empty ExecStart argument list, skipping empty ones.
  for (const auto& argv : service_unit::ExecStartArgvs(text)) {
    if (!argv.empty()) return argv.front();
  }
  return "";
}

std::optional<std::string> ServiceGuardPath() {
  auto answer = service_unit::FromBootUnitAt(VormeldFromPlist, VormeldFromExecStart);
  // Only absolute paths are accepted; an empty or relative answer gives nullopt.
  if (answer.value.empty() || answer.value.front() != '/') return std::nullopt;
  return answer.value;
}

std::optional<std::string> InstalledGuardPath() {
  auto path = ServiceGuardPath();
  if (!path || BaseName(*path) != paths::CurrentNames().DaemonGuard()) return std::nullopt;
  return path;
}

std::optional<std::string> InstalledBuildVersion() {
  auto program = ServiceGuardPath();
  if (!program) return std::nullopt;
  std::string payload = childproc::PayloadBeside(*program);
  // The unit may be an account's own (under its home), naming a daemon that
  // account can replace: root runs it only once it may trust it.
  if (osys::Geteuid() == 0 && !root_secure::RequireRootSecureExec("vormeld payload", payload)) return std::nullopt;
  return probeBuildVersion(payload);
}

RunningBuild AwaitCurrentBuild(const std::string& etc_dir, std::string_view installed_version,
                               std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval) {
  // The deadline is fixed once. The check runs at least once even with a zero timeout, and the
  // last result is returned even if it is still stale.
  const auto deadline = clock() + timeout;
  for (;;) {
    RunningBuild b = CheckRunningBuild(etc_dir, installed_version, true);
    if (b.Current() || clock() >= deadline) return b;
    sleepFor(interval);
  }
}

ServiceBuild AwaitServiceBuild(const std::string& etc_dir, std::chrono::nanoseconds timeout,
                               std::chrono::nanoseconds interval) {
  ServiceBuild s;
  // With no guard path in the boot unit, the result stays unmeasured and carries no error.
  if (!ServiceGuardPath()) return s;
  s.measured = true;
  auto installed = InstalledBuildVersion();
  if (!installed) {
    s.err = errors::New("cannot read the installed build from the binary the boot unit names; run `" +
                        paths::CurrentNames().Daemon + " doctor`");
    return s;
  }
  s.build = AwaitCurrentBuild(etc_dir, *installed, timeout, interval);
  if (!s.build.Current()) s.err = StaleBuildError(s.build);
  return s;
}

errors::Result<std::string> SelfPath() {
  auto raw = readExecutableLink();
  if (!raw) return errors::Fail(errors::Wrap("cannot find this program's path", raw.error()));
  std::string p = *raw;
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends " (deleted)" to this link when the running executable has been removed or
  // replaced, so the suffix is stripped to recover the path.
  if (p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
  if (p.empty()) return errors::Fail(errors::New("cannot find this program's path"));
  // A relative path is joined to the working directory after any leading "./" is dropped, so
  // "./bin/x" run from "/home" becomes "/home/bin/x".
  if (p.front() != '/') {
    if (p.starts_with("./")) p.erase(0, 2);
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr)
      return errors::Fail(errors::Wrap("cannot find this program's path", errors::LastErrno()));
    p = paths::Join({cwd, p});
  }
  return p;
}

}  // namespace vormel::running_build
