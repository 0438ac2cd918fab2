/*
 * Runs the payload program as a "harness-sweep" for one account and waits for it to finish.
 * SpawnSweep authorizes the account, locates and checks the program, and makes a non-blocking pipe
 * for the program's standard error. It starts the program via SweepCommand in its own session,
 * with standard input and output on /dev/null. AwaitSweep then polls the process, ctx and the
 * pipe, copying the pipe into a per-account log. If ctx ends first, the whole process group is
 * killed and the error wraps ErrSweepBound with ctx's error; otherwise only exit status 0 counts
 * as success.
 */
#include "daemon/internal/childproc/sweep.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "core/gofmt/gofmt.h"

namespace vormel::childproc {

const errors::Error ErrSweepBound = errors::New("childproc: the harness sweep was ended at its bound");

// argv is the program, then "harness-sweep", then args. The working directory is "/", descriptors
// 0 and 1 are devnull, and 2 is stderr_fd.
osys::ProcAttr SweepCommand(const std::string& program, std::string_view instance_id,
                            const std::vector<std::string>& args, const Authorized& a, int stderr_fd, int devnull) {
  osys::ProcAttr attr;
  attr.path = program;
  attr.argv = {program, "harness-sweep"};
  attr.argv.insert(attr.argv.end(), args.begin(), args.end());
  attr.env = ChildEnv(CurrentEnv(), instance_id, a.user, a.home);
  attr.dir = "/";
  attr.files = {devnull, devnull, stderr_fd};
  attr.cred = SpawnCredential(a);
  attr.close_others = true;
  attr.setsid = true;  // its own session and process group: the bound ends them all
  return attr;
}

namespace {

// For example, a child that called exit(3) gives "exit status 3".
std::string ExitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
  return "exit status unknown";
}

// Copies what is readable on the sweep's standard error into the log.
// False at its end.
bool CopyErr(int fd, ChildLogWriter& log) {
  // Drains the non-blocking pipe. It returns true on EAGAIN (still open, nothing more for now) and
  // false on end of file or any other error, after which AwaitSweep stops polling the pipe.
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      log.Write(std::string_view(buf, std::size_t(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Waits for the sweep or the end of ctx, relaying its standard error.
errors::Status AwaitSweep(const context::Context& ctx, pid_t pid, int err_fd, ChildLogWriter& log) {
  // If pidfd_open fails, the loop is skipped and waitpid below blocks. In that case the group is
  // killed only if ctx has already ended.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool err_open = true;
  bool bound = false;
  while (pidfd >= 0) {
    // A descriptor of -1 makes poll ignore the entry once the pipe has ended.
    struct pollfd p[3] = {{pidfd, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    int n = ::poll(p, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    // Standard error is drained before the exit is checked, so output written just before exit
    // still reaches the log.
    if (p[2].revents != 0) err_open = CopyErr(err_fd, log);
    if (p[0].revents != 0) break;
    if (p[1].revents != 0 || ctx.Done()) {
      bound = true;
      break;
    }
  }
  if (pidfd < 0 && ctx.Done()) bound = true;
  // A negative pid signals the whole group, since setsid made the sweep its group leader.
  if (bound) (void)osys::Kill(-pid, SIGKILL);  // the group may already be gone
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) ::close(pidfd);
  if (err_open) (void)CopyErr(err_fd, log);  // what it wrote before it ended
  log.Close();
  if (bound) {
    const errors::Error cause = ctx.Err() ? ctx.Err() : errors::New("context ended");
    return errors::Fail(errors::WrapAll(ErrSweepBound.Text() + ": " + cause.Text(), {ErrSweepBound, cause}));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return errors::Ok();
  return errors::Fail(errors::New(ExitText(status)));
}

}  // namespace

errors::Status SpawnSweep(const context::Context& ctx, std::string_view account, std::string_view instance_id,
                          std::string_view payload, const std::vector<std::string>& args) {
  auto a = Authorize(account);
  if (!a) return errors::Fail(a.error());
  auto program = ChildExecutable(payload);
  if (!program) return errors::Fail(errors::Wrap("childproc: locate self", program.error()));
  if (auto s = RefuseUntrustedProgram(*program, account); !s) return errors::Fail(s.error());
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return errors::Fail(gofmt::Errorf("childproc: start harness sweep for %q: %w", account, errors::LastErrno()));
  }
  fdpass::File err_read(err_pipe[0], "sweep-stderr"), err_write(err_pipe[1], "sweep-stderr");
  ::fcntl(err_read.fd(), F_SETFL, ::fcntl(err_read.fd(), F_GETFL) | O_NONBLOCK);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    return errors::Fail(gofmt::Errorf("childproc: start harness sweep for %q: %w", account,
                                      errors::PathError("open", "/dev/null", errno)));
  }
  fdpass::File null_file(devnull, "/dev/null");
  auto pid = osys::StartProcess(SweepCommand(*program, instance_id, args, *a, err_write.fd(), devnull));
  // The parent closes its write end so reads reach end of file once the sweep and its descendants
  // have closed theirs.
  err_write.Close();
  null_file.Close();
  if (!pid) return errors::Fail(gofmt::Errorf("childproc: start harness sweep for %q: %w", account, pid.error()));
  ChildLogWriter log(fmt::format("vormeld[child {}]: ", a->user));
  return AwaitSweep(ctx, *pid, err_read.fd(), log);
}

}  // namespace vormel::childproc
