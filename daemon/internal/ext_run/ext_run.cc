/*
 * Runs one program of an installed extension. Run checks the installed copy against its trust and
 * opens the account's state store. It expands the run template with that state, checks every
 * package file the template names, and serves the host API when asked. It then builds the
 * environment with Env and hands everything to Execute. Execute either shares the caller's process
 * group at a terminal and simply waits, or starts the program in a new group, watches it under the
 * context's deadline and ends the whole group. Each failure before the start returns code 1 with
 * an error wrapping ErrRefused.
 */
#include "daemon/internal/ext_run/ext_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/extension/hostapi/hostapi.h"
#include "core/extension/state/state.h"
#include "core/extension/templates.h"
#include "core/gotime/gotime.h"
#include "core/osys/osys.h"
#include "core/osys/wake.h"

namespace vormel::ext_run {

// Shared value so errors::Is can spot every refusal built by Refuse, RefuseNamed and Run's own
// wraps; errors made in Execute never wrap it.
const errors::Error ErrRefused = errors::New("ext_run: refused before anything ran");

// Opens /dev/tty with O_NOCTTY so the probe itself never acquires a controlling terminal; the open
// fails when there is none. Tests replace it to force either branch of Execute.
std::function<bool()> HasTerminal = [] {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
};

// How long Execute waits between SIGTERM and SIGKILL to the group when the context ends or the
// deadline passes.
std::chrono::nanoseconds EndGrace = std::chrono::seconds(2);

namespace {

// Both errors stay in the chain, so errors::Is matches ErrRefused and the cause, while the text
// reads "ext_run: refused before anything ran: " followed by the cause's text.
errors::Error Refuse(const errors::Error& cause) {
  return errors::WrapAll(ErrRefused.Text() + ": " + cause.Text(), {ErrRefused, cause});
}
// Same as Refuse with the extension's name inserted, as Run uses when the copy's check fails.
errors::Error RefuseNamed(const std::string& name, const errors::Error& cause) {
  return errors::WrapAll(ErrRefused.Text() + ": " + name + ": " + cause.Text(), {ErrRefused, cause});
}

// Judges only the part before the first '=', or the whole entry when there is none. Prefix
// matching drops VORMEL_EXT_NAME and VORMEL_API_VERSION. Exact matching drops VORMEL_BIN, while
// VORMELD_BIN_OLD and VORMEL_EXTRAS stay because they match neither rule.
bool IsContractVar(std::string_view entry) {
  std::string_view name = entry.substr(0, entry.find('='));
  return name.starts_with("VORMEL_EXT_") || name.starts_with("VORMEL_API") || name == "VORMEL_BIN" ||
         name == "VORMELD_BIN";
}

// The first word of a run: as given when it holds a slash, else the first
// executable regular file of that name in this process's search path. Only
// absolute folders of the path count, so a program is never taken from
// wherever the process happens to stand.
errors::Result<std::string> LookPath(const std::string& name) {
  // A name holding a slash, relative or absolute, is returned without any check.
  if (name.find('/') != std::string::npos) return name;
  // The search uses this daemon's own PATH, not the PATH placed in the program's environment.
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (true) {
    // With npos for the last piece, "a::/bin" yields "a", "" and "/bin"; only "/bin" is tried,
    // since empty and relative entries are skipped.
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      // Both the mode bits and access(X_OK) must agree, so a regular file with some x bit that
      // this process still may not execute is passed over.
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return errors::Fail(errors::New(fmt::format("exec: \"{}\": executable file not found in $PATH", name)));
}

// Maps a wait status as shells do: an exit of 3 gives 3, and death by SIGKILL gives 128+9=137. Any
// other status gives 1.
int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Catches SIGINT and SIGQUIT while a program at the terminal runs: the
// program gets them from the terminal itself, this process lives on to
// report its code. A caught signal goes back to its default at exec, so the
// program does not inherit an ignored one.
class TerminalSignals {
 public:
  // The handler does nothing instead of using SIG_IGN, because handled signals reset at exec while
  // ignored ones are inherited. sa_flags is zero, so there is no SA_RESTART and Execute's waitpid
  // may return EINTR, which it retries.
  TerminalSignals() {
    struct sigaction sa{};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGQUIT, &sa, &old_quit_);
  }
  // Puts back the dispositions saved at construction when the terminal branch of Execute returns.
  ~TerminalSignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGQUIT, &old_quit_, nullptr);
  }
  // Copying would restore the saved dispositions twice.
  TerminalSignals(const TerminalSignals&) = delete;
  TerminalSignals& operator=(const TerminalSignals&) = delete;

 private:
  // The dispositions in force before construction.
  struct sigaction old_int_{}, old_quit_{};
};

// Names the run in the timeout error: "command", or for example "hook install".
std::string Subject(const Spec& s) { return s.hook.empty() ? "command" : "hook " + s.hook; }

// Starts argv with env and the spec's three descriptors, in the package's files folder, closing
// all other descriptors. Sets err only when the program did not start (code 1) or was ended at the
// limit.
Outcome Execute(const context::Context& parent, const Spec& spec, const std::vector<std::string>& argv,
                const std::vector<std::string>& env) {
  // argv is never empty here, because Run refuses an empty expansion first.
  auto path = LookPath(argv[0]);
  auto start_failed = [&](const errors::Error& cause) {
    return Outcome{1, errors::WrapAll(fmt::format("ext_run: start {}: {}", argv[0], cause.Text()), {cause})};
  };
  if (!path) return start_failed(path.error());
  osys::ProcAttr attr;
  attr.path = *path;
  attr.argv = argv;
  attr.env = env;
  attr.dir = spec.installed.FilesDir();
  attr.files = {spec.stdin_fd, spec.stdout_fd, spec.stderr_fd};
  attr.close_others = true;

  // Hooks never take this branch, so they always run under the timeout and group ending below.
  if (spec.hook.empty() && HasTerminal()) {
    // At a terminal: the caller's process group, no limit, no cancelling.
    TerminalSignals signals;
    // The signal guard is live from before the start until this branch returns. A Ctrl-C to the
    // shared foreground group is caught here, while the program, back at default after exec, dies
    // of it.
    auto pid = osys::StartProcess(attr);
    if (!pid) return start_failed(pid.error());
    int status = 0;
    // Retried on EINTR, which the caught terminal signals can cause. spec.timeout plays no part in
    // this branch.
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Outcome{ExitCode(status), {}};
  }

  // The program leads a new process group whose id equals its pid, so kill(-pid) reaches
  // everything it started that stayed in the group.
  attr.setpgid = true;
  context::Context ctx = parent;
  context::CancelFunc release;
  // A zero or negative timeout leaves ctx as the parent, so only the parent's cancellation can end
  // the run.
  if (spec.timeout.count() > 0) {
    auto t = context::WithTimeout(parent, spec.timeout);
    ctx = t.ctx;
    release = t.cancel;
  }
  auto pid = osys::StartProcess(attr);
  if (!pid) {
    release();
    return start_failed(pid.error());
  }
  // The program's end is noticed without reaping it, so its process group
  // is signalled while its id cannot have been given to another process.
  osys::Wake ended;
  // WNOWAIT reports the exit but leaves the child unreaped, so its pid and group id stay reserved
  // until the waitpid below. The thread holds ended by reference; every path after this line
  // reaches the join.
  std::thread waiter([&ended, p = *pid] {
    siginfo_t info{};
    while (::waitid(P_PID, p, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    ended.Raise();
  });
  // Polls under a background context because the run's own context may already be done; a nullopt
  // limit waits without end. Both calls below discard the result.
  auto wait_ended = [&](std::optional<std::chrono::nanoseconds> limit) {
    auto r = context::Poll(context::Background(), ended.fd(), POLLIN, limit);
    return r && *r == context::PollResult::kReady;
  };
  // True only when the program ended before the context did.
  bool first = false;
  for (;;) {
    // Loops while Poll returns with neither readiness nor cancellation. A Poll failure, a
    // cancellation or a done context all lead to the deadline path.
    auto r = context::Poll(ctx, ended.fd(), POLLIN);
    if (r && *r == context::PollResult::kReady) {
      first = true;
      break;
    }
    if (!r || *r == context::PollResult::kCancelled || ctx.Done()) break;
  }
  errors::Error err;
  // The group is killed even after a clean exit, so a backgrounded child like the test's sleep
  // cannot outlive the command. The kill's result is ignored, for example when the group is
  // already empty.
  if (first) {
    // Whatever the program left running in its group ends with it.
    (void)::kill(-*pid, SIGKILL);
  } else {
    (void)::kill(-*pid, SIGTERM);
    // After SIGTERM the program gets EndGrace to exit. SIGKILL follows regardless for anything
    // still in the group, and the unbounded wait returns once the leader has exited.
    wait_ended(EndGrace);
    (void)::kill(-*pid, SIGKILL);
    wait_ended(std::nullopt);
    // Does not wrap ErrRefused, since the program did run. With a 300ms limit the text includes
    // "did not finish within 300ms".
    err = errors::New(fmt::format("ext_run: {} {} did not finish within {}; its process group was ended",
                                  spec.installed.name, Subject(spec), gotime::DurationString(spec.timeout)));
  }
  // Joined before waitpid, so the waiter's waitid has returned before the pid is released by
  // reaping.
  waiter.join();
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  release();
  // A program ended by SIGTERM reports 143 and one ended by SIGKILL reports 137; err is set in
  // both cases.
  return Outcome{ExitCode(status), err};
}

}  // namespace

// Inherited entries come first, in their order, then the contract. Options become JSON only when
// non-empty and stay "{}" if marshalling fails. VORMEL_API, VORMEL_EXT_HOOK and VORMEL_BIN appear
// only when non-empty. VORMEL_EXT_ARGS appears whenever args is present, even as an empty string.
std::vector<std::string> Env(const std::string& state_dir, const std::string& api_path, const Spec& spec) {
  std::vector<std::string> out;
  // An absent environ inherits nothing, so the program sees only the contract variables.
  if (spec.environ) {
    for (const auto& e : *spec.environ) {
      if (!IsContractVar(e)) out.push_back(e);
    }
  }
  std::string options = "{}";
  if (!spec.options.empty()) {
    if (auto text = json::Marshal(spec.options)) options = *text;
  }
  out.push_back("VORMEL_EXT_NAME=" + spec.installed.name);
  out.push_back("VORMEL_EXT_DIR=" + spec.installed.FilesDir());
  out.push_back("VORMEL_EXT_STATE=" + state_dir);
  out.push_back("VORMEL_EXT_OPTIONS=" + options);
  out.push_back("VORMEL_API_VERSION=1");
  out.push_back("VORMELD_BIN=" + spec.vormeld_bin);
  if (!api_path.empty()) out.push_back("VORMEL_API=" + api_path);
  if (!spec.hook.empty()) out.push_back("VORMEL_EXT_HOOK=" + spec.hook);
  if (spec.args) out.push_back("VORMEL_EXT_ARGS=" + *spec.args);
  if (!spec.vormel_bin.empty()) out.push_back("VORMEL_BIN=" + spec.vormel_bin);
  return out;
}

// The order matters. Template state is read only from the store of a copy that has just verified.
// The files the template names are checked against that same verification before anything starts.
Outcome Run(const context::Context& ctx, const Spec& spec) {
  const std::string& name = spec.installed.name;
  auto verified = spec.installed.Check(spec.trust);
  if (!verified) return {1, RefuseNamed(name, verified.error())};
  auto store = extension::state::Store::Open(spec.home, name, spec.names);
  if (!store) return {1, Refuse(store.error())};
  auto keys = store->All();
  if (!keys) return {1, Refuse(keys.error())};
  // Copied into a map with a transparent comparator, the form ExpandRun takes.
  std::map<std::string, std::string, std::less<>> state(keys->begin(), keys->end());
  auto argv = extension::ExpandRun(spec.run, spec.installed.FilesDir(), spec.vormel_bin, spec.vormeld_bin, state);
  // An empty expansion is refused too, which lets Execute take argv[0]; its cause is a new error
  // carrying "it expands to nothing".
  if (!argv || argv->empty()) {
    const std::string why = argv ? std::string("it expands to nothing") : argv.error().Text();
    errors::Error cause = argv ? errors::New(why) : argv.error();
    return {1, errors::WrapAll(fmt::format("{}: {}: the run template: {}", ErrRefused.Text(), name, why),
                               {ErrRefused, cause})};
  }
  // Every package file the run names is checked against the evidence, and
  // a Mach-O file's signature too, before anything starts.
  const std::string prefix = spec.installed.FilesDir() + "/";
  // Only words starting with the files folder plus '/' are checked. "{dir}/bin/other", absent from
  // the package, fails CheckFileOf, while words pointing elsewhere pass unchecked.
  for (const auto& a : *argv) {
    if (!a.starts_with(prefix)) continue;
    const std::string rel = a.substr(prefix.size());
    // Against the evidence the whole copy was just verified from.
    auto abs = spec.installed.CheckFileOf(*verified, rel);
    if (!abs) return {1, Refuse(abs.error())};
    // Finds rel in the verified listing; only an entry marked Mach-O needs the codesign hook, and
    // any failure of it refuses the run.
    for (const auto& f : verified->files) {
      if (f.path != rel || !f.macho) continue;
      if (!spec.codesign) {
        return {1, errors::WrapAll(
                       fmt::format("{}: {} is a Mach-O and no signature check is wired", ErrRefused.Text(), *abs),
                       {ErrRefused})};
      }
      if (auto st = spec.codesign(ctx, *abs, spec.team); !st) return {1, Refuse(st.error())};
    }
  }
  std::unique_ptr<extension::hostapi::Server> api;
  if (spec.host_api) {
    // The descriptor number is copied into the log callback, which writes "<name>: <level>:
    // <message>" lines to the program's stderr and ignores write errors.
    const int err_fd = spec.stderr_fd;
    auto methods = extension::hostapi::BaseMethods(
        *store,
        [name, err_fd](std::string_view level, std::string_view message) {
          const std::string line = fmt::format("{}: {}: {}\n", name, level, message);
          (void)!::write(err_fd, line.data(), line.size());
        },
        [] { return gotime::Time::FromSystem(std::chrono::system_clock::now()); });
    // Each declared permission that BaseMethods does not serve gets a stub that answers a "failed"
    // error, as boxes.list does in the test. Undeclared methods such as files.retire are refused
    // with a different code.
    for (const auto& p : spec.permissions) {
      if (methods.contains(p)) continue;
      methods[p] = [p](const context::Context&, const json::Raw&) -> errors::Result<std::optional<std::string>> {
        return errors::Fail(extension::hostapi::Error{"failed", p + " is not served by vormeld"}.ToError());
      };
    }
    // The socket lives under TMPDIR when that is set and non-empty, else under /tmp, and spec.uid
    // is passed as the peer it serves.
    const char* tmp = std::getenv("TMPDIR");
    auto s = extension::hostapi::Server::Listen(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", spec.uid,
                                                std::move(methods), spec.permissions);
    if (!s) {
      return {1, errors::WrapAll(fmt::format("{}: host API: {}", ErrRefused.Text(), s.error().Text()),
                                 {ErrRefused, s.error()})};
    }
    api = std::move(*s);
  }
  // The store's folder becomes VORMEL_EXT_STATE and the socket path becomes VORMEL_API.
  auto env = Env(store->Dir(), api ? api->Path() : std::string(), spec);
  Outcome out = Execute(ctx, spec, *argv, env);
  // The server stays open until Execute returns; its close result is ignored.
  if (api) (void)api->Close();
  return out;
}

}  // namespace vormel::ext_run
