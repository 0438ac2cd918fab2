/*
 * Asks the platform's codesign tool whether a file is signed by a given team, running it as a
 * child process under a time limit. Argv builds and vets the command line, ExecRunner spawns it
 * with standard input and output on /dev/null and standard error captured, and Checker::Check
 * joins them, turning each failure into an ErrRefused error that names the path. Host gives a
 * Checker for the running system with the default limit.
 */
#include "daemon/internal/ext_codesign/ext_codesign.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/extension/verify.h"
#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "daemon/internal/paths/paths.h"

extern char** environ;

namespace vormel::ext_codesign {

const errors::Error ErrRefused = errors::New("ext_codesign: refused");

namespace {

// Cap on the standard error kept from one run; reading goes on past it so the child never blocks
// on a full pipe, but the extra bytes are dropped.
constexpr std::size_t kMaxStderr = 64 * 1024;

errors::Error Refused(std::string_view path, std::string_view why) {
  return errors::WrapSuffix(ErrRefused, std::string(path) + ": " + std::string(why));
}

std::string_view Trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Go's ProcessState text for a finished child.
std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // Go's names are the C library's in lower case ("killed", "terminated").
    const char* c = ::strsignal(sig);
    std::string name = c ? c : "signal " + std::to_string(sig);
    // Only a capital first letter is lowered, so "Killed" reads "killed".
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return "signal: " + name;
  }
  // Neither exited nor signalled: the raw status number is shown.
  return "exit status " + std::to_string(status);
}

}  // namespace

errors::Result<std::vector<std::string>> Argv(std::string_view team, std::string_view path) {
  auto argv = extension::CodesignArgv(team, path);
  // An empty argv from CodesignArgv means the team or the path was not accepted.
  if (argv.empty()) {
    return errors::Fail(
        Refused(path, "the team " + gofmt::Quote(team) + " or the path is not one codesign may be asked about"));
  }
  return argv;
}

std::string FirstLine(std::string_view output, const errors::Error& err) {
  std::string_view t = Trim(output);
  // Whitespace is trimmed first, so "\n  x: bad\nmore" gives "x: bad"; with no text left, the
  // error's text stands in, or nothing when there is no error.
  t = t.substr(0, t.find('\n'));
  if (t.empty()) return err ? err.Text() : std::string();
  return std::string(t);
}

std::pair<std::string, errors::Error> ExecRunner(const context::Context& ctx, const std::vector<std::string>& argv) {
  if (argv.empty()) return {"", errors::New("ext_codesign: no program to run")};
  int pipefd[2];
  // Close-on-exec keeps the parent's ends out of the child, which gets the write end only as fd 2
  // through the dup2 action.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {"", errors::SyscallError("pipe2", errno)};
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  // A group of its own, so that a stuck run is killed with whatever it
  // started, and a default signal mask.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return {"", errors::PathError("fork/exec", argv[0], rc)};
  }
  std::string out;
  bool killed = false;
  for (;;) {
    pollfd fds[2] = {{pipefd[0], POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    // With a context descriptor, poll waits on both with no limit; without one, it wakes every 100
    // ms to check Done.
    const int n = ::poll(fds, ctx.Fd() >= 0 ? 2 : 1, ctx.Fd() >= 0 ? -1 : 100);
    if (n < 0 && errno == EINTR) continue;
    if (ctx.Done()) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    // A poll that timed out, was interrupted, or woke only for the context without Done loops
    // again.
    if (n <= 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[4096];
    const ssize_t got = ::read(pipefd[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // End of file or a read error other than EINTR ends the reading.
    if (got <= 0) break;
    if (out.size() < kMaxStderr)
      out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(got), kMaxStderr - out.size()));
  }
  ::close(pipefd[0]);
  // A run that closed its standard error may still be running: the wait is
  // bounded by the context too.
  int status = 0;
  for (;;) {
    // After a kill the wait blocks, since SIGKILL cannot be caught; otherwise it checks with
    // WNOHANG and sleeps on the context for up to 10 ms between tries.
    const pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return {out, errors::SyscallError("wait", errno)};
    if (ctx.Done()) {
      ::kill(-pid, SIGKILL);
      killed = true;
      continue;
    }
    (void)context::Poll(ctx, -1, 0, std::chrono::milliseconds(10));
  }
  // Success needs a normal exit with status 0 and no kill; the captured output is returned in
  // every case.
  if (!killed && WIFEXITED(status) && WEXITSTATUS(status) == 0) return {out, {}};
  // Anything the run left in its group goes with it.
  if (!killed) ::kill(-pid, SIGKILL);
  // The text reads like Go's, e.g. "exit status 1" or "signal: killed".
  return {out, errors::New(ExitText(status))};
}

errors::Status Checker::Check(const context::Context& ctx, const std::string& path, std::string_view team) const {
  // The argv is checked before the platform, so a bad team or path is refused with that reason on
  // any system.
  auto argv = Argv(team, path);
  if (!argv) return errors::Fail(argv.error());
  if (goos != "darwin") {
    return errors::Fail(Refused(path, "a Mach-O runs only on macOS, and its signature cannot be checked here"));
  }
  // A zero or negative timeout means 30 seconds.
  const std::chrono::nanoseconds limit = timeout.count() > 0 ? timeout : std::chrono::seconds(30);
  auto [limited, cancel] = context::WithTimeout(ctx, limit);
  // Release calls cancel on every return, ending the limited context.
  struct Release {
    context::CancelFunc& c;
    ~Release() { c(); }
  } release{cancel};
  if (!run) return errors::Fail(Refused(path, "codesign: no runner"));
  auto [output, err] = run(limited, *argv);
  if (!err) return errors::Ok();
  // Any done context after a failed run, whether from the limit or from the caller, is reported as
  // a time-out naming the limit, e.g. "codesign did not answer within 30s".
  if (limited.Done()) {
    return errors::Fail(Refused(path, "codesign did not answer within " + gotime::DurationString(limit)));
  }
  // Otherwise the reason is the first line of codesign's standard error, or the exit text when it
  // wrote none.
  return errors::Fail(Refused(path, "codesign: " + FirstLine(output, err)));
}

// A timeout of 0 selects the 30-second default in Check.
Checker Host() { return Checker{std::string(paths::OSWord()), ExecRunner, std::chrono::nanoseconds(0)}; }

}  // namespace vormel::ext_codesign
