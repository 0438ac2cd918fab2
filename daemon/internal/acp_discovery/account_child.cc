/*
 * Starts a short program as this process's own account, with a four-variable environment, its own
 * process group and standard error sent to /dev/null, then turns its standard output into a
 * bounded queue of lines. startChild checks the identity, wires up the pipes and launches a reader
 * thread. ReadLines splits the output and hands each line to Put, which blocks while kLineQueue
 * lines wait; Next pops them and sleeps on the wake_ eventfd. A failure is queued as the last
 * entry and comes back from every later Next. Stop releases the reader through done_fd_, kills the
 * group and reaps the program; loginPath uses all of this to learn the login shell's PATH.
 */
#include "daemon/internal/acp_discovery/account_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/osys/osys.h"
#include "daemon/internal/tenant/account/account.h"

namespace vormel::acp_discovery {

const errors::Error ErrNeverAsRoot = errors::New("acp_discovery: never started as root");
const errors::Error ErrAccountEnvironment = errors::New("acp_discovery: account environment");
const errors::Error ErrAgentClosedOutput = errors::New("the agent closed its output");

// Yields an empty string when the uid has no account entry, and loginPath then refuses it as not
// absolute.
std::function<std::string(std::int64_t uid)> accountShell = [](std::int64_t uid) -> std::string {
  auto u = osys::LookupUserId(std::uint32_t(uid));
  return u ? u->shell : "";
};

namespace internal {

namespace {

// Setting the field to -1 makes a second close of the same field do nothing, so CloseStdin and
// Stop may both run.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Rounds up, so a deadline 0.3 ms away waits 1 ms instead of spinning on 0, and clamps to [0,
// 60000]; with 90 s left it waits 60000 ms, then Next loops and computes again.
int msUntil(context::Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - context::Clock::now()).count();
  return left < 0 ? 0 : left > 60000 ? 60000 : int(left);
}

errors::Error tooLong() { return gofmt::Errorf("a line over %d bytes", kMaxLine); }

}  // namespace

// Refuses root outright, then requires the account's uid to equal the effective uid, so a program
// only ever runs as the account this process already is.
errors::Status checkIdentity(const Account& account) {
  const auto euid = std::int64_t(osys::Geteuid());
  if (euid == 0) return errors::Fail(ErrNeverAsRoot);
  if (account.UID != euid) {
    return errors::Fail(gofmt::Errorf("%w: account %q is uid %d, this process is euid %d", ErrAccountEnvironment,
                                      account.Name, account.UID, euid));
  }
  return errors::Ok();
}

errors::Result<std::unique_ptr<childProcess>> startChild(const Account& account, const std::string& dir,
                                                         const std::vector<std::string>& argv) {
  if (auto st = checkIdentity(account); !st) return errors::Fail(st.error());
  if (argv.empty()) return errors::Fail(errors::New("start: no program"));
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return errors::Fail(errors::SyscallError("pipe", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    auto err = errors::SyscallError("pipe", errno);
    ::close(in[0]);
    ::close(in[1]);
    return errors::Fail(err);
  }
  // Becomes the program's standard error, the third entry of attr.files.
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Runs on each failure before the program starts; devnull may still be -1 at that point, hence
  // the check.
  auto closeAll = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], devnull})
      if (fd >= 0) ::close(fd);
  };
  if (devnull < 0) {
    auto err = errors::PathError("open", "/dev/null", errno);
    closeAll();
    return errors::Fail(err);
  }
  osys::ProcAttr attr;
  attr.path = argv[0];
  attr.argv = argv;
  // This is the whole environment: nothing from this process's own environment is passed on.
  attr.env = std::vector<std::string>{"HOME=" + account.Home, "USER=" + account.Name, "LOGNAME=" + account.Name,
                                      "PATH=" + account.Path};
  attr.dir = dir;
  // Standard input, output and error, in that order: the read end of in, the write end of out, and
  // /dev/null.
  attr.files = {in[0], out[1], devnull};
  attr.close_others = true;  // nothing of this process leaks into an agent
  // The program leads a new process group, so Stop's kill of -pid_ also reaches anything it forks.
  attr.setpgid = true;
  auto started = osys::StartProcess(attr);
  if (!started) {
    closeAll();
    return errors::Fail(gofmt::Errorf("start %s: %w", argv[0], started.error()));
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(devnull);
  // The child's pipe ends are now closed in this process, so once the program and its descendants
  // exit, stdout_ reads end of file, which ReadLines turns into ErrAgentClosedOutput.
  std::unique_ptr<childProcess> c(new childProcess());
  c->pid_ = *started;
  c->stdin_ = in[1];
  c->stdout_ = out[0];
  // wake_ signals queued entries to Next's poll, and done_fd_ wakes the reader in Stop; both are
  // non-blocking, so writing to them or draining them never stalls.
  c->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  c->done_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake_ < 0 || c->done_fd_ < 0) {
    auto err = errors::SyscallError("eventfd", errno);
    // Stop copes with a half-built object: it kills and reaps the started program and skips
    // descriptors still at -1, and no reader thread exists yet to join.
    c->Stop();
    return errors::Fail(err);
  }
  // The reader holds a raw pointer, which stays valid because Stop, also run by the destructor,
  // joins this thread before the object goes.
  c->reader_ = std::thread([p = c.get()] { p->ReadLines(); });
  return c;
}

childProcess::~childProcess() {
  if (!stopped_) Stop();
}

bool childProcess::Put(line l) {
  std::unique_lock lock(mu_);
  // Blocks while 16 entries wait, which stalls the reader and, once the pipe fills, the program;
  // done_ set by Stop releases the wait.
  room_.wait(lock, [&] { return lines_.size() < kLineQueue || done_; });
  if (done_) return false;
  lines_.push_back(std::move(l));
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);  // a full counter still reads as readable
  return true;
}

void childProcess::ReadLines() {
  // Reads up to 64 KiB per call; partial carries the start of a line across reads.
  std::string buf(64 * 1024, '\0');
  std::string partial;
  while (true) {
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {done_fd_, POLLIN, 0}};
    // No timeout: only output, end of file or Stop's write to done_fd_ ends this wait.
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      (void)Put({"", errors::SyscallError("poll", errno)});
      return;
    }
    // Stop has run, so the reader leaves without queuing anything; Put would refuse it anyway.
    if (fds[1].revents != 0) return;
    ssize_t n = ::read(stdout_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      (void)Put({"", errors::PathError("read", "|0", errno)});
      return;
    }
    // At end of file a last line without a line feed is still delivered, followed by
    // ErrAgentClosedOutput; output "a\r\nb" yields a, b, then that failure.
    if (n == 0) {
      if (partial.size() > kMaxLine) {
        (void)Put({"", tooLong()});
        return;
      }
      if (!partial.empty() && !Put({std::move(partial), {}})) return;
      (void)Put({"", ErrAgentClosedOutput});
      return;
    }
    std::string_view chunk(buf.data(), std::size_t(n));
    while (!chunk.empty()) {
      // When no line feed is found, substr with npos takes the rest of the chunk.
      auto lf = chunk.find('\n');
      partial.append(chunk.substr(0, lf));
      if (lf == std::string_view::npos) {
        // One byte of slack for a carriage return the line end would drop.
        if (partial.size() > kMaxLine + 1) {
          (void)Put({"", tooLong()});
          return;
        }
        break;
      }
      // A CRLF ending loses its carriage return, so a line of exactly kMaxLine bytes followed by
      // \r\n passes the check below.
      if (!partial.empty() && partial.back() == '\r') partial.pop_back();
      if (partial.size() > kMaxLine) {
        (void)Put({"", tooLong()});
        return;
      }
      // False means Stop ran while this thread waited for room, so the reader ends without
      // touching anything more.
      if (!Put({std::move(partial), {}})) return;
      partial.clear();
      // Skips the line and its line feed; the rest of this read may hold more lines.
      chunk.remove_prefix(lf + 1);
    }
  }
}

errors::Result<std::string> childProcess::Next(const context::Context& ctx,
                                               std::optional<context::Clock::time_point> until, bool* timed_out) {
  if (timed_out) *timed_out = false;
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (!lines_.empty()) {
        line l = std::move(lines_.front());
        lines_.pop_front();
        // One read of a non-semaphore eventfd resets its counter to zero however many writes came
        // before, so the next poll blocks until Put writes again.
        if (lines_.empty()) {
          std::uint64_t v;
          (void)!::read(wake_, &v, sizeof v);  // empty again: the counter starts over
        }
        room_.notify_all();
        if (l.err) {
          // The failure stays the answer for every later read.
          lines_.push_front({"", l.err});
          // wake_ may just have been drained above, so it is set again and a later Next finds the
          // failure without waiting.
          const std::uint64_t one = 1;
          (void)!::write(wake_, &one, sizeof one);
          return errors::Fail(l.err);
        }
        return std::move(l.text);
      }
    }
    // The context is checked only when the queue is empty, so queued lines are still returned
    // after ctx has ended.
    if (ctx.Done()) return errors::Fail(ctx.Err());
    if (until && context::Clock::now() >= *until) {
      if (timed_out) *timed_out = true;
      return errors::Fail(context::DeadlineExceeded);
    }
    pollfd fds[2] = {{wake_, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    // A context without a descriptor is polled on wake_ alone.
    nfds_t n = ctx.Fd() >= 0 ? 2 : 1;
    int timeout = until ? msUntil(*until) : -1;
    // Without a descriptor the context's end is noticed by asking often.
    if (ctx.CanEnd() && ctx.Fd() < 0) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
    // Any wake-up, timeout or EINTR loops back to check the queue, the context and the deadline
    // again.
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) {
      return errors::Fail(errors::SyscallError("poll", errno));
    }
  }
}

errors::Status childProcess::Write(std::string_view data) {
  // A program that has gone must give this write EPIPE, not end this
  // process: SIGPIPE is held for this thread and a pending one taken back.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE already pending before this write is left alone, so it is not consumed below.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  auto st = WriteAll(data);
  // Only when this write got EPIPE is the SIGPIPE it raised taken back with a zero wait, so
  // restoring the mask does not deliver it.
  if (!st && errors::IsErrno(st.error(), EPIPE) && !was_pending) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return st;
}

errors::Status childProcess::WriteAll(std::string_view data) {
  while (!data.empty()) {
    // Checked on each round, so writing after CloseStdin fails with ErrClosed.
    if (stdin_ < 0) return errors::Fail(errors::ErrClosed);
    ssize_t n = ::write(stdin_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // "|1" names standard input in the error text, as "|0" names standard output: "write |1:
      // broken pipe".
      return errors::Fail(errors::PathError("write", "|1", errno));
    }
    data.remove_prefix(std::size_t(n));
  }
  return errors::Ok();
}

void childProcess::CloseStdin() { closeFd(stdin_); }

void childProcess::Stop() {
  // A second call returns at once; the destructor relies on this.
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lock(mu_);
    // Setting done_ under mu_ lets a Put waiting for room see it after notify_all.
    done_ = true;
  }
  room_.notify_all();
  // Wakes a reader blocked in poll on done_fd_.
  if (done_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(done_fd_, &one, sizeof one);
  }
  if (pid_ > 0) (void)osys::Kill(-pid_, SIGKILL);  // the group may be gone already
  // The reader is joined before the descriptors close, so it never polls or reads one that is
  // closed or reused.
  if (reader_.joinable()) reader_.join();
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(wake_);
  closeFd(done_fd_);
  // Reaps the group leader after the kill; SIGKILL cannot be caught, so this wait does not hang on
  // the program.
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

// Runs "<shell> -lc env" with a fixed minimal PATH and returns the last PATH= line printed: a
// profile that echoes PATH=/x before env prints PATH=/y gives /y.
errors::Result<std::string> loginPath(const context::Context& ctx, const Account& account, const std::string& shell) {
  if (shell.empty() || shell[0] != '/') return errors::Fail(errors::New("no absolute login shell"));
  Account a = account;
  a.Path = std::string(kLoginShellPath);
  auto child = startChild(a, account.Home, {shell, "-lc", "env"});
  if (!child) return errors::Fail(child.error());
  (*child)->CloseStdin();
  auto [limited, cancel] = context::WithTimeout(ctx, kLoginShellLimit);
  std::size_t total = 0;
  std::string path;
  // This stays the answer when the output ends without a non-empty PATH= line, such as a bare
  // "PATH=".
  errors::Result<std::string> result = errors::Fail(errors::New("printed no PATH"));
  while (true) {
    auto l = (*child)->Next(limited);
    if (!l) {
      // Cancelling the caller's context is reported the same way as running out of time.
      if (errors::Is(l.error(), context::Canceled) || errors::Is(l.error(), context::DeadlineExceeded)) {
        result = errors::Fail(gofmt::Errorf("no answer within %s", gotime::DurationString(kLoginShellLimit)));
      } else if (!path.empty()) {
        result = path;
      }
      break;
    }
    // Counts each line's line feed: 1000 lines of 69 bytes come to 70,000 bytes and stop once the
    // total passes 65536.
    total += l->size() + 1;
    if (total > kMaxLoginOutput) {
      result = errors::Fail(gofmt::Errorf("output over %d bytes", kMaxLoginOutput));
      break;
    }
    if (l->starts_with("PATH=")) path = l->substr(5);
  }
  (*child)->Stop();
  cancel();
  return result;
}

}  // namespace internal

// A default-built or stopped handle has no process and reports ErrClosed.
errors::Result<std::string> AccountChild::ReadLine(const context::Context& ctx) {
  if (!c_) return errors::Fail(errors::ErrClosed);
  return c_->Next(ctx);
}

errors::Status AccountChild::Write(std::string_view data) {
  if (!c_) return errors::Fail(errors::ErrClosed);
  return c_->Write(data);
}

void AccountChild::CloseStdin() {
  if (c_) c_->CloseStdin();
}

void AccountChild::Stop() {
  if (c_) c_->Stop();
  // Dropping the process after Stop makes every later call report ErrClosed or do nothing.
  c_.reset();
}

errors::Result<AccountChild> StartAccountChild(const Account& account, const std::string& dir,
                                               const std::vector<std::string>& argv) {
  auto c = internal::startChild(account, dir, argv);
  if (!c) return errors::Fail(c.error());
  return AccountChild(std::move(*c));
}

Env LoginAccount(std::string name) {
  // The returned function repeats every step on each call: the root check, the uid match, the home
  // directory and the login shell's PATH.
  return [name = std::move(name)](const context::Context& ctx) -> errors::Result<Account> {
    if (osys::Geteuid() == 0) return errors::Fail(ErrNeverAsRoot);
    auto user = tenant::account::RequireOwnUID(name);
    if (!user) return errors::Fail(gofmt::Errorf("%w: %w", ErrAccountEnvironment, user.error()));
    auto home = tenant::account::TenantHome(*user);
    if (!home) return errors::Fail(gofmt::Errorf("%w: %w", ErrAccountEnvironment, home.error()));
    // Path starts empty and is filled from loginPath below.
    Account a{user->Username, user->UID, *home, ""};
    std::string shell = accountShell(user->UID);
    auto path = internal::loginPath(ctx, a, shell);
    if (!path) return errors::Fail(gofmt::Errorf("%w: login shell %s: %w", ErrAccountEnvironment, shell, path.error()));
    a.Path = std::move(*path);
    return a;
  };
}

}  // namespace vormel::acp_discovery
