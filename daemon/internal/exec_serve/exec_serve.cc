#include "daemon/internal/exec_serve/exec_serve.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>

#include "core/gofmt/gofmt.h"
#include "core/protocol/control.h"
#include "core/safe_file/safe_file.h"

namespace vormel::exec_serve {

std::vector<std::string> searchDirs = {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};

namespace {

constexpr std::size_t kChunk = 65536;
constexpr auto kDrainIdle = std::chrono::milliseconds(500);

// Serialises the frames of one exchange and keeps the end frame.
class FrameWriter final : public Sink {
 public:
  FrameWriter(protocol::Writer& w, std::uint64_t id) : w_(w), id_(id) {}

  errors::Status Data(std::string_view kind, std::string_view data) override {
    Frame f;
    f.kind = std::string(kind);
    f.data.assign(data.begin(), data.end());
    return Send(f);
  }
  errors::Status Exit(int code) override {
    Frame f;
    f.kind = std::string(kEnd);
    f.exit_code = code;
    return End(std::move(f));
  }
  errors::Status Refuse(std::string_view code, std::string_view text) override {
    Frame f;
    f.kind = std::string(kEnd);
    f.code = std::string(code);
    f.error = std::string(text);
    return End(std::move(f));
  }
  std::optional<Frame> end() const {
    std::lock_guard lock(mu_);
    return end_;
  }

 private:
  errors::Status End(Frame f) {
    {
      std::lock_guard lock(mu_);
      end_ = f;
    }
    return Send(f);
  }
  errors::Status Send(const Frame& f) {
    std::lock_guard lock(mu_);
    return protocol::WriteControl(w_, "exec", id_, f);
  }

  mutable std::mutex mu_;
  protocol::Writer& w_;
  std::uint64_t id_;
  std::optional<Frame> end_;
};

using safe_file::Fd;

// Go's texts for the signals a program is likely to die of.
std::string SignalText(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    default: return "signal " + std::to_string(sig);
  }
}

// The run's shared state between the caller's task, the two forwarders and
// the watcher.
struct Run {
  pid_t pid = -1;
  std::mutex reap_mu;
  bool reaped = false;  // under reap_mu
  Fd exited_fd;         // an eventfd: readable once the program is reaped
  std::mutex fail_mu;
  errors::Error sink_failure;  // the first one, under fail_mu
  context::CancelFunc cancel_run;
};

// Reads one pipe to its end, or to 500 ms of silence after the program was
// reaped (a descendant outside the group may hold the pipe open for good).
void Forward(const context::Context&, Run& run, Sink& sink, std::string_view kind, int fd) {
  std::vector<char> buf(kChunk);
  bool exited = false;
  std::optional<context::Clock::time_point> deadline;
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - context::Clock::now()).count();
      if (left <= 0) return;
      timeout = static_cast<int>(left);
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {run.exited_fd.get(), POLLIN, 0}};
    int n = ::poll(fds, exited ? 1 : 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    if (!exited && (fds[1].revents & POLLIN)) {
      exited = true;
      deadline = context::Clock::now() + kDrainIdle;
    }
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    if (got == 0) return;
    if (auto st = sink.Data(kind, std::string_view(buf.data(), static_cast<std::size_t>(got))); !st) {
      {
        std::lock_guard lock(run.fail_mu);
        if (!run.sink_failure) run.sink_failure = st.error();
      }
      run.cancel_run();
      return;
    }
    if (exited) deadline = context::Clock::now() + kDrainIdle;
  }
}

// Waits until the program has exited, leaving it unreaped, so its process
// id (and with it the group id) cannot be reused before the group kill.
void AwaitExitUnreaped(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// A run context that ends after ms milliseconds; a limit too far away for
// the clock to hold is no limit at all rather than a wrapped-around one.
context::WithCancelResult RunContext(const context::Context& ctx, std::int64_t timeout_ms) {
  if (timeout_ms <= 0) return context::WithCancel(ctx);
  using namespace std::chrono;
  const auto now = context::Clock::now();
  const auto room = duration_cast<milliseconds>(context::Clock::time_point::max() - now).count();
  if (timeout_ms >= room) return context::WithCancel(ctx);
  return context::WithDeadline(ctx, now + milliseconds(timeout_ms));
}

errors::Status RunIn(const context::Context& caller, const context::WithCancelResult& runc, Sink& sink,
                     const std::string& path, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& dir, const std::optional<osys::Credential>& cred) {
  const context::Context& run_ctx = runc.ctx;
  int out_p[2], err_p[2];
  if (::pipe2(out_p, O_CLOEXEC | O_NONBLOCK) != 0) return sink.Refuse("spawn_failed", errors::LastErrno().Text());
  Fd out_r(out_p[0]), out_w(out_p[1]);
  if (::pipe2(err_p, O_CLOEXEC | O_NONBLOCK) != 0) return sink.Refuse("spawn_failed", errors::LastErrno().Text());
  Fd err_r(err_p[0]), err_w(err_p[1]);
  // Room for the program to run ahead while a chunk is relayed; a refusal
  // (the system's pipe-size cap) leaves the default.
  (void)::fcntl(out_w.get(), F_SETPIPE_SZ, 1 << 20);
  // The program's ends block as a program expects.
  (void)::fcntl(out_w.get(), F_SETFL, 0);
  (void)::fcntl(err_w.get(), F_SETFL, 0);
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) return sink.Refuse("spawn_failed", errors::PathError("open", "/dev/null", errno).Text());

  Run run;
  run.cancel_run = runc.cancel;
  run.exited_fd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (run.exited_fd.get() < 0) return sink.Refuse("spawn_failed", errors::LastErrno().Text());

  osys::ProcAttr attr;
  attr.path = path;
  attr.argv = argv;
  attr.env = env;
  attr.dir = dir;
  attr.files = {null_in.get(), out_w.get(), err_w.get()};
  attr.close_others = true;
  attr.cred = cred;
  attr.setpgid = true;
  auto started = osys::StartProcess(attr);
  out_w.Reset();
  err_w.Reset();
  null_in.Reset();
  if (!started) return sink.Refuse("spawn_failed", started.error().Text());
  run.pid = *started;

  int status = 0;
  bool wait_ok = false;
  errors::Error wait_err;
  {
    auto out_task = context::Thread::Start(
        context::Background(), [&](const context::Context& c) { Forward(c, run, sink, kStdout, out_r.get()); });
    auto err_task = context::Thread::Start(
        context::Background(), [&](const context::Context& c) { Forward(c, run, sink, kStderr, err_r.get()); });
    // Kills the group when the run context ends first (time limit, client
    // gone, sink failure), never after the reap.
    auto watcher = context::Thread::Start(run_ctx, [&](const context::Context& c) {
      c.Wait();
      if (!run_ctx.Done()) return;
      std::lock_guard lock(run.reap_mu);
      if (!run.reaped) ::kill(-run.pid, SIGKILL);
    });

    AwaitExitUnreaped(run.pid);
    ::kill(-run.pid, SIGKILL);  // what the program left in its group goes with it
    {
      std::lock_guard lock(run.reap_mu);
      pid_t r;
      do {
        r = ::waitpid(run.pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      wait_ok = r == run.pid;
      if (!wait_ok) wait_err = errors::SyscallError("wait", errno);
      run.reaped = true;
    }
    if (watcher) {
      watcher->Stop();
      watcher->Join();
    }
    std::uint64_t one = 1;
    (void)!::write(run.exited_fd.get(), &one, sizeof one);
    if (out_task) out_task->Join();
    if (err_task) err_task->Join();
    if (!out_task || !err_task || !watcher) {
      // Without its tasks the run cannot report output; say why.
      return sink.Refuse("spawn_failed", "exec: cannot start the run's tasks");
    }
  }

  {
    std::lock_guard lock(run.fail_mu);
    if (run.sink_failure) return errors::Fail(run.sink_failure);
  }
  if (caller.Done()) return errors::Ok();
  if (errors::Is(run_ctx.Err(), context::DeadlineExceeded)) return sink.Refuse("timeout", "exec: timed out");
  if (!wait_ok) return sink.Refuse("killed", "exec: " + wait_err.Text());
  if (WIFEXITED(status)) return sink.Exit(WEXITSTATUS(status));
  std::string why = "unknown wait status";
  if (WIFSIGNALED(status)) {
    why = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) why += " (core dumped)";
  }
  return sink.Refuse("killed", "exec: " + why);
}

bool Qualifies(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::string FindProgram(std::string_view name) {
  for (const auto& dir : searchDirs) {
    std::string path = dir + "/" + std::string(name);
    if (Qualifies(path)) return path;
  }
  return "";
}

errors::Status RunProgram(const context::Context& ctx, Sink& sink, const std::string& path,
                          const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& dir, const std::optional<osys::Credential>& cred) {
  auto runc = context::WithCancel(ctx);
  auto st = RunIn(ctx, runc, sink, path, argv, env, dir, cred);
  runc.cancel();
  return st;
}

std::vector<std::string> LoginEnvironment(const tenant::account::ResolvedUser& user) {
  return {
      "HOME=" + user.Home,   "USER=" + user.Username,      "LOGNAME=" + user.Username,
      "SHELL=" + user.Shell, "PATH=" + std::string(kPath), "LANG=C.UTF-8",
      "TMPDIR=/tmp",
  };
}

Outcome Serve(const context::Context& ctx, protocol::Writer& w, std::uint64_t id, std::string_view account,
              const UserResolver& resolve, const Request& req) {
  FrameWriter fw(w, id);
  auto done = [&](errors::Status st) {
    Outcome o;
    o.end = fw.end();
    if (!st) o.err = st.error();
    return o;
  };
  if (req.argv.empty() || req.argv[0].empty()) return done(fw.Refuse("empty_argv", "exec: argv is empty"));
  if (req.user.empty() || req.user != account) {
    return done(
        fw.Refuse("user_not_served", gofmt::Sprintf("exec: user %q is not served on this connection", req.user)));
  }
  if (req.timeout_ms < 0) {
    return done(fw.Refuse("bad_request", gofmt::Sprintf("exec: timeout_ms must be >= 0, got %d", req.timeout_ms)));
  }
  if (!req.cwd.empty()) {
    if (req.cwd.front() != '/') {
      return done(fw.Refuse("bad_request", gofmt::Sprintf("exec: cwd %q is not absolute", req.cwd)));
    }
    struct stat st{};
    if (::stat(req.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return done(fw.Refuse("bad_request", gofmt::Sprintf("exec: cwd %q is not a directory", req.cwd)));
    }
  }
  if (!resolve) return done(fw.Refuse("unknown_user", "exec: no account resolver"));
  auto user = resolve(account);
  if (!user) return done(fw.Refuse("unknown_user", user.error().Text()));

  std::optional<osys::Credential> cred;
  const auto euid = static_cast<std::int64_t>(::geteuid());
  if (euid == 0) {
    osys::Credential c;
    c.uid = static_cast<std::uint32_t>(user->UID);
    c.gid = static_cast<std::uint32_t>(user->GID);
    c.groups = user->Groups;
    cred = c;
  } else if (euid != user->UID) {
    return done(
        fw.Refuse("user_not_served",
                  gofmt::Sprintf("exec: uid %d is not the user this daemon runs as (euid %d)", user->UID, euid)));
  }

  std::string path = req.argv[0];
  if (path.find('/') == std::string::npos) {
    path = FindProgram(req.argv[0]);
    if (path.empty()) {
      if (auto st = fw.Data(kStderr, "exec: " + req.argv[0] + ": command not found\n"); !st) return done(st);
      return done(fw.Exit(127));
    }
  }
  const std::vector<std::string> env = LoginEnvironment(*user);
  auto runc = RunContext(ctx, req.timeout_ms);
  auto st = RunIn(ctx, runc, fw, path, req.argv, env, req.cwd.empty() ? user->Home : req.cwd, cred);
  runc.cancel();
  return done(st);
}

}  // namespace vormel::exec_serve
