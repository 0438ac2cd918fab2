/*
 * Locates the gateway's command-line program and runs its register info query to learn where the
 * register socket is. ResolvedExec tries the path variable first, then PATH, then the default
 * locations chosen by the transport. It records a reason for each rejected candidate in a
 * NotFoundError, and as root each candidate must also pass requireRootSecure. Resolve runs the
 * chosen program through the runOutput slot under a five-second limit and decodes its JSON. It
 * checks the reported version against the floor and the protocol against kRegisterProtocol, then
 * picks the reported socket or the fallback. The environment, euid, root check and runner are
 * function slots, so tests can replace each step.
 */
#include "daemon/internal/gateway_probe/gateway_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

#include "core/json/json.h"
#include "core/log/log.h"
#include "core/osys/osys.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/text.h"
#include "daemon/internal/root_secure/root_secure.h"

namespace vormel::gateway_probe {

// Every failure of Resolve except the protocol mismatch wraps this error, so errors::Is can match
// it.
const errors::Error ErrGatewayUnusable =
    errors::New("gateway_probe: quendrix is missing, too old, or below the required gateway version");
const errors::Error ErrRegisterProtocolMismatch =
    errors::New("gateway_probe: quendrix's register_protocol does not match what vormeld speaks");

namespace {

// Marks a failed search, so callers can add the guidance.
const errors::Error kNotFoundMark = errors::New("gateway_probe: not found");

// Guards transport, which SetTransport and Transport may reach from different threads.
std::mutex transport_mu;
std::string transport = "production";

// Mirrors the JSON object the program prints. Keys it omits keep these defaults, so a missing
// register_protocol reads as 0 and a missing socket as empty.
struct RegisterInfo {
  std::string socket;
  bool reachable = false;
  std::string gateway_version;
  json::Int register_protocol = 0;
  VORMEL_JSON(RegisterInfo, "gateway_probe.registerInfo", json::F(&S::socket, "socket"),
              json::F(&S::reachable, "reachable"), json::F(&S::gateway_version, "gateway_version"),
              json::F(&S::register_protocol, "register_protocol"));
};

// Why path cannot be run, or nothing when it can.
std::optional<std::string> Unusable(const std::string& path) {
  if (!paths::IsAbs(path)) return "not an absolute path";
  struct stat st{};
  // lstat runs first so that a dangling symlink is told apart. lstat succeeds on the link itself,
  // and the stat below then fails with its own error text instead of "no file there".
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "no file there";
    return errors::PathError("lstat", path, errno).Text();
  }
  if (::stat(path.c_str(), &st) != 0) return errors::PathError("stat", path, errno).Text();
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  // Any execute bit is enough. The mode is shown as four octal digits, for example 0644.
  if ((st.st_mode & 0111) == 0) return fmt::format("not executable (mode {:04o})", st.st_mode & 07777);
  return std::nullopt;
}

bool Exists(const std::string& path) {
  struct stat st{};
  // Anything present at the path counts, even a dangling link or a file that cannot run.
  return ::lstat(path.c_str(), &st) == 0;
}

// Go's exec.LookPath on the given PATH: the first executable regular file.
std::optional<std::string> LookPath(std::string_view name, std::string_view path_var) {
  while (true) {
    auto colon = path_var.find(':');
    std::string dir(path_var.substr(0, colon));
    // An empty PATH entry, and an empty PATH as a whole, means the current directory.
    if (dir.empty()) dir = ".";
    std::string p = dir + "/" + std::string(name);
    struct stat st{};
    // stat follows links, so a symlink to an executable file is accepted. The path returned is
    // dir/name as built, not resolved.
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return p;
    if (colon == std::string_view::npos) return std::nullopt;
    // Example: on "/a::/b" the loop tries /a, then ".", then /b.
    path_var.remove_prefix(colon + 1);
  }
}

errors::Result<std::string> RunOutputNative(const context::Context& ctx, const std::string& path,
                                            const std::vector<std::string>& args) {
  int out[2];
  // The pipe carries the child's standard output. Standard input is /dev/null and standard error
  // stays the daemon's.
  if (::pipe2(out, O_CLOEXEC) != 0) return errors::Fail(errors::LastErrno());
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  osys::ProcAttr attr;
  attr.path = path;
  // argv[0] is the program's own path.
  attr.argv = {path};
  attr.argv.insert(attr.argv.end(), args.begin(), args.end());
  attr.files = {null, out[1], 2};
  auto pid = osys::StartProcess(attr);
  ::close(out[1]);
  if (null >= 0) ::close(null);
  if (!pid) {
    ::close(out[0]);
    return errors::Fail(pid.error());
  }
  std::string data;
  bool killed = false;
  char buf[4096];
  for (;;) {
    auto r = context::Poll(ctx, out[0], POLLIN);
    // Any poll result other than readiness, including the context ending, kills the child and
    // stops reading.
    if (!r || *r != context::PollResult::kReady) {
      (void)osys::Kill(*pid, SIGKILL);  // it may have exited already
      killed = true;
      break;
    }
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // 0 is end of file; any other read error also ends the read.
    if (n <= 0) break;
    // An answer is one small object; a program that floods is not ours.
    if (data.size() < (1u << 20)) data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // The child is reaped on every path, including after a kill, and the wait is retried on EINTR.
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A kill from this loop and a SIGKILL from elsewhere both read as "signal: killed".
  if (killed || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
    return errors::Fail(errors::New("signal: killed"));
  }
  if (WIFSIGNALED(status)) return errors::Fail(errors::New(fmt::format("signal: {}", ::strsignal(WTERMSIG(status)))));
  // A nonzero exit discards whatever output was read.
  if (WEXITSTATUS(status) != 0) return errors::Fail(errors::New(fmt::format("exit status {}", WEXITSTATUS(status))));
  return data;
}

bool VersionBelowFloor(const std::array<long, 3>& v, const std::array<long, 3>& floor) {
  for (int i = 0; i < 3; i++) {
    if (v[i] != floor[i]) return v[i] < floor[i];
  }
  return false;
}

}  // namespace

Locations defaults;
std::string release_endpoint = "https://quendrix.example.invalid/releases";

// The default slots use the real environment, euid, root-secure check and process runner.
std::function<std::optional<std::string>(const std::string& name)> getenv =
    [](const std::string& name) -> std::optional<std::string> {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
};
std::function<uid_t()> geteuid = [] { return osys::Geteuid(); };
std::function<errors::Status(std::string_view, std::string_view)> requireRootSecure =
    [](std::string_view what, std::string_view path) { return root_secure::RequireRootSecureExec(what, path); };
std::function<errors::Result<std::string>(const context::Context&, const std::string&, const std::vector<std::string>&)>
    runOutput = RunOutputNative;

void SetTransport(std::string t) {
  std::lock_guard lk(transport_mu);
  transport = std::move(t);
}

std::string Transport() {
  std::lock_guard lk(transport_mu);
  return transport;
}

// Lists each candidate as "name (why)", comma-separated, after the unusable-gateway text. Example:
// "tried VORMELD_QUENDRIX_PATH (not set), PATH (no quendrix on /p), ...".
std::string NotFoundError::Text() const {
  std::string tried;
  for (const auto& c : Tried) {
    if (!tried.empty()) tried += ", ";
    tried += fmt::format("{} ({})", c.Name, c.Why);
  }
  return fmt::format("{}: quendrix not found — tried {}", ErrGatewayUnusable.Text(), tried);
}

// Wraps both marks, so errors::Is finds ErrGatewayUnusable and IsNotFound is true. Errors about
// the variable wrap only the first, so IsNotFound stays false for them.
errors::Error NotFoundError::ToError() const { return errors::WrapAll(Text(), {ErrGatewayUnusable, kNotFoundMark}); }

bool IsNotFound(const errors::Error& err) { return errors::Is(err, kNotFoundMark); }

std::vector<std::string> Guidance() {
  // The first line is built from the directories of the current production and older default
  // paths.
  return {
      fmt::format("quendrix 0.3 moved its exec root to {} and no longer links the CLI into {},",
                  paths::Dir(defaults.production), paths::Dir(defaults.older_link)),
      "so an upgraded host has quendrix only under the new root.",
      "",
      fmt::format("to point vormeld at a quendrix elsewhere, set {} IN THE SERVICE UNIT", kPathVariable),
      fmt::format("(systemd Environment={}=/path/to/quendrix, launchd EnvironmentVariables)", kPathVariable),
      "and restart the daemon. A shell `export` will NOT reach it: the daemon reads",
      "neither your shell nor your PATH. Re-apply it after every vormeld update or",
      "re-install: the installer rewrites the unit from a fixed template.",
      "",
      fmt::format("if quendrix genuinely is not installed (vormeld needs gateway {} or newer):", kGatewayVersionFloor),
      fmt::format("curl -fsSL {}/gateway/install.sh | sh", release_endpoint),
  };
}

std::string GuidanceLine() {
  std::string out;
  for (const auto& l : Guidance()) {
    // Blank separator lines are skipped so the joined form has no double spaces.
    if (l.empty()) continue;
    if (!out.empty()) out += ' ';
    out += l;
  }
  return out;
}

errors::Result<std::string> ResolvedExec() {
  // euid is read once per search, and 0 switches on the root-secure checks.
  const bool root = geteuid() == 0;
  // A set, non-empty variable decides alone. If it is unusable or refused, the search fails
  // without trying PATH or the defaults. An empty value counts as unset.
  if (auto v = getenv(kPathVariable); v && !v->empty()) {
    if (auto why = Unusable(*v)) {
      return errors::Fail(errors::WrapAll(
          fmt::format("{}: {}={} does not name a usable quendrix: {} (fix the variable, or unset it to fall back on "
                      "PATH and the default locations)",
                      ErrGatewayUnusable.Text(), kPathVariable, *v, *why),
          {ErrGatewayUnusable}));
    }
    if (root) {
      if (auto st = requireRootSecure("the quendrix named by VORMELD_QUENDRIX_PATH", *v); !st) {
        return errors::Fail(
            errors::WrapAll(fmt::format("{}: {}={} is refused for a root-run daemon: {}", ErrGatewayUnusable.Text(),
                                        kPathVariable, *v, paths::OneLine(st.error().Text())),
                            {ErrGatewayUnusable}));
      }
    }
    return *v;
  }
  NotFoundError nf;
  // From here on, every rejected candidate adds a Tried entry in search order, and these entries
  // form the not-found message.
  nf.Tried.push_back({kPathVariable, "not set"});

  // An unset PATH is treated as empty, which LookPath reads as the current directory.
  const std::string path_var = getenv("PATH").value_or("");
  const std::string path_shown = path_var.empty() ? "empty" : path_var;
  if (auto found = LookPath("quendrix", path_var); !found) {
    nf.Tried.push_back({"PATH", fmt::format("no {} on {}", "quendrix", path_shown)});
  } else if (auto abs = paths::Abs(*found); !abs) {
    nf.Tried.push_back({"PATH", fmt::format("FOUND {} on {}, but its absolute path could not be resolved: {}", *found,
                                            path_shown, abs.error().Text())});
  } else if (root && !requireRootSecure("the quendrix found on PATH", *abs)) {
    auto st = requireRootSecure("the quendrix found on PATH", *abs);
    std::string reason = paths::OneLine(st.error().Text());
    log::Warn(
        "gateway_probe: skipping the quendrix found on PATH — this process is root and that path is not "
        "root-secure",
        {{"path", *abs}, {"reason", reason}});
    nf.Tried.push_back({"PATH", fmt::format("FOUND {} on {}, but refused because this process is root and that path "
                                            "is not root-secure: {}",
                                            *abs, path_shown, reason)});
  } else {
    return *abs;
  }

  // Beta comes first only when the transport is "beta", or "auto" with something present at the
  // beta path, usable or not. Any other value searches like production.
  std::vector<std::string> order;
  const std::string t = Transport();
  if (t == "beta" || (t == "auto" && Exists(defaults.beta))) order.push_back(defaults.beta);
  order.push_back(defaults.production);
  order.push_back(defaults.older_link);
  // The first location that is usable, and root-secure when running as root, wins.
  for (const auto& p : order) {
    if (auto why = Unusable(p)) {
      nf.Tried.push_back({p, *why});
      continue;
    }
    // Root runs nothing an account could have replaced, default places included.
    if (root) {
      if (auto st = requireRootSecure("the quendrix at a default location", p); !st) {
        nf.Tried.push_back({p, "refused because this process is root and that path is not root-secure: " +
                                   paths::OneLine(st.error().Text())});
        continue;
      }
    }
    return p;
  }
  return errors::Fail(nf.ToError());
}

// Reads three dot-separated non-negative integers after an optional leading "v". Anything after
// the patch number is ignored, so "1.2.3-rc1" gives {1,2,3}, while "0.2" fails for lack of a third
// part.
std::optional<std::array<long, 3>> ParseSemver(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  std::array<long, 3> out{};
  for (int i = 0; i < 3; i++) {
    if (i > 0) {
      if (v.empty() || v[0] != '.') return std::nullopt;
      v.remove_prefix(1);
    }
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out[i]);
    // p == v.data() means no digits were read. from_chars accepts a leading minus for signed
    // types, hence the negative check.
    if (ec != std::errc() || p == v.data() || out[i] < 0) return std::nullopt;
    v.remove_prefix(static_cast<std::size_t>(p - v.data()));
  }
  return out;
}

errors::Result<Resolved> Resolve(const context::Context& ctx) {
  // The five seconds cover only the program run, and a shorter deadline already in ctx still
  // applies.
  auto limited = context::WithTimeout(ctx, std::chrono::seconds(5));
  auto exec = ResolvedExec();
  if (!exec) return errors::Fail(exec.error());
  log::Info("gateway_probe: resolved the quendrix CLI", {{"path", *exec}});
  auto unusable = [&](std::string text) {
    return errors::Fail(errors::WrapAll(fmt::format("{}: {}", ErrGatewayUnusable.Text(), text), {ErrGatewayUnusable}));
  };
  auto output = runOutput(limited.ctx, *exec, {"gateway", "register", "info", "--json"});
  // The limit is released right after the run, since nothing later uses it.
  limited.cancel();
  if (!output) {
    return unusable(
        fmt::format("{}: {} (install or upgrade quendrix to {})", *exec, output.error().Text(), kGatewayVersionFloor));
  }
  RegisterInfo info;
  if (auto st = json::Unmarshal(*output, info); !st) {
    return unusable(fmt::format("{} printed unparseable `register info` output: {} (install or upgrade quendrix to {})",
                                *exec, st.error().Text(), kGatewayVersionFloor));
  }
  if (info.gateway_version.empty()) {
    return unusable(fmt::format("{} did not report a gateway_version (install or upgrade quendrix to {})", *exec,
                                kGatewayVersionFloor));
  }
  // kGatewayVersionFloor is a constant that parses, so floor is dereferenced below without a
  // check.
  auto floor = ParseSemver(kGatewayVersionFloor);
  // An unparseable version is accepted with a warning rather than refused. For example, "0.2" logs
  // "floor not verified" and the probe continues.
  if (auto v = ParseSemver(info.gateway_version); !v) {
    log::Warn(
        "gateway_probe: quendrix's gateway_version is not a parseable release version — floor not verified, "
        "assuming it satisfies it",
        {{"quendrix", *exec}, {"gateway_version", info.gateway_version}, {"floor", kGatewayVersionFloor}});
  } else if (VersionBelowFloor(*v, *floor)) {
    return unusable(fmt::format("quendrix {} is older than the required {} (install or upgrade quendrix to {})",
                                info.gateway_version, kGatewayVersionFloor, kGatewayVersionFloor));
  }
  // A protocol of 0, which is also what a missing key gives, counts as compatible. Any other value
  // must equal kRegisterProtocol, so -1 and 2 both fail.
  if (info.register_protocol != 0 && info.register_protocol != kRegisterProtocol) {
    return errors::Fail(errors::WrapAll(
        fmt::format("{}: quendrix speaks register_protocol {}, vormeld speaks {} (upgrade whichever side is behind)",
                    ErrRegisterProtocolMismatch.Text(), info.register_protocol, kRegisterProtocol),
        {ErrRegisterProtocolMismatch}));
  }
  // An empty socket falls back to the default path and is reported as not reachable, whatever
  // reachable said.
  if (!info.socket.empty()) return Resolved{info.socket, "register-info", info.reachable};
  return Resolved{defaults.fallback_socket, "system-fallback", false};
}

}  // namespace vormel::gateway_probe
