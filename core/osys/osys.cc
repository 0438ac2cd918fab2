#include "core/osys/osys.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace vormel::osys {

const errors::Error ErrUnknownUser = errors::New("user: unknown user");
const errors::Error ErrUnknownUserId = errors::New("user: unknown userid");
const errors::Error ErrUnknownGroup = errors::New("group: unknown group");
const errors::Error ErrUnknownGroupId = errors::New("group: unknown groupid");

namespace native {
namespace {

User FromPasswd(const passwd& pw) {
  return User{pw.pw_name ? pw.pw_name : "", pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : "",
              pw.pw_shell ? pw.pw_shell : ""};
}

Group FromGroup(const group& gr) {
  Group g{gr.gr_name ? gr.gr_name : "", gr.gr_gid, {}};
  for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) g.members.emplace_back(*m);
  return g;
}

}  // namespace

errors::Result<User> LookupUser(std::string_view name) {
  std::string n(name);
  passwd pw{};
  std::vector<char> buf(1024);
  for (;;) {
    passwd* out = nullptr;
    int rc = ::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &out);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (rc == 0 && out != nullptr) return FromPasswd(pw);
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) break;
    return errors::Fail(errors::Wrap("user: lookup username " + n, errors::FromErrno(rc)));
  }
  return errors::Fail(errors::WrapAll("user: unknown user " + n, {ErrUnknownUser}));
}

errors::Result<User> LookupUserId(std::uint32_t uid) {
  passwd pw{};
  std::vector<char> buf(1024);
  for (;;) {
    passwd* out = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (rc == 0 && out != nullptr) return FromPasswd(pw);
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) break;
    return errors::Fail(errors::Wrap("user: lookup userid " + std::to_string(uid), errors::FromErrno(rc)));
  }
  return errors::Fail(errors::WrapAll("user: unknown userid " + std::to_string(uid), {ErrUnknownUserId}));
}

errors::Result<Group> LookupGroup(std::string_view name) {
  std::string n(name);
  group gr{};
  std::vector<char> buf(1024);
  for (;;) {
    group* out = nullptr;
    int rc = ::getgrnam_r(n.c_str(), &gr, buf.data(), buf.size(), &out);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (rc == 0 && out != nullptr) return FromGroup(gr);
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) break;
    return errors::Fail(errors::Wrap("user: lookup groupname " + n, errors::FromErrno(rc)));
  }
  return errors::Fail(errors::WrapAll("group: unknown group " + n, {ErrUnknownGroup}));
}

errors::Result<Group> LookupGroupId(std::uint32_t gid) {
  group gr{};
  std::vector<char> buf(1024);
  for (;;) {
    group* out = nullptr;
    int rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &out);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (rc == 0 && out != nullptr) return FromGroup(gr);
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) break;
    return errors::Fail(errors::Wrap("user: lookup groupid " + std::to_string(gid), errors::FromErrno(rc)));
  }
  return errors::Fail(errors::WrapAll("group: unknown groupid " + std::to_string(gid), {ErrUnknownGroupId}));
}

errors::Result<std::vector<std::uint32_t>> GroupIds(const User& user) {
  std::vector<gid_t> gids(32);
  for (;;) {
    int n = static_cast<int>(gids.size());
    if (::getgrouplist(user.name.c_str(), user.gid, gids.data(), &n) >= 0) {
      gids.resize(static_cast<size_t>(n));
      break;
    }
    if (n <= static_cast<int>(gids.size())) n = static_cast<int>(gids.size()) * 2;
    if (n > 65536) return errors::Fail(errors::New("user: get groups for " + user.name + ": too many groups"));
    gids.resize(static_cast<size_t>(n));
  }
  std::vector<std::uint32_t> out;
  out.reserve(gids.size() + 1);
  out.push_back(user.gid);
  for (gid_t g : gids) {
    if (g != user.gid) out.push_back(g);
  }
  return out;
}

namespace {

// Everything the child needs, prepared by the parent: the child must not
// allocate.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;
  int* fds;
  int nfds;
  const gid_t* groups;
  size_t ngroups;
  const Credential* cred;
  bool setsid;
  bool setpgid;
  bool setctty;
  int ctty;
  bool close_others;
  const sigset_t* old_mask;
  // The close-on-exec pipe: the child writes errno into it when the program
  // never ran; the parent sees its end of file once the exec is under way.
  int pipe_r;
  int pipe_w;
  // Set by the child just before its exec. In the parent's memory, the
  // parent reads it once the child has exec'd or ended: a child that ended
  // without reaching the exec and without a word (a crash before it) is
  // then told from one whose program runs.
  volatile sig_atomic_t* at_exec;
};

// The sanitizers' bookkeeping must not run in the child: it may share the
// parent's memory, and shadow bytes or fake frames written there would be
// the parent's.
#define VORMEL_CHILD_ATTRS __attribute__((no_sanitize("address", "thread")))

[[noreturn]] VORMEL_CHILD_ATTRS void ChildFail(int pipe_w, int err) {
  if (err == 0) err = EINVAL;
  ssize_t ignored = ::write(pipe_w, &err, sizeof err);
  (void)ignored;
  ::_exit(253);
}

// Runs in the new child: only async-signal-safe calls, no allocation, and
// nothing that touches the state of the parent's other threads, since the
// child may share the parent's memory until it execs. On failure it
// reports errno through the pipe and exits.
[[noreturn]] VORMEL_CHILD_ATTRS void Child(const ChildPlan& plan) {
  int pipe_w = plan.pipe_w;
  int* fds = plan.fds;
  const int nfds = plan.nfds;
  ::close(plan.pipe_r);
  // Signal handlers of this process mean nothing in the child. A broken pipe
  // kills the new program by default, as it expects. A program on a terminal
  // of its own starts with every signal at its default, as after a login:
  // one ignored by whoever started the daemon (a background job ignores ^C)
  // must not stay ignored by the shell and everything it runs.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    if (sa.sa_handler == SIG_DFL) continue;
    if (sa.sa_handler == SIG_IGN && sig != SIGPIPE && !plan.setctty) continue;
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  if (plan.setsid && ::setsid() < 0) ChildFail(pipe_w, errno);
  if (plan.setpgid && !plan.setsid && ::setpgid(0, 0) != 0) ChildFail(pipe_w, errno);
  if (plan.cred != nullptr) {
    // The bare system calls: the C library's wrappers change the identity of
    // every thread of the process they think they are in, and this child may
    // share the parent's thread list; the kernel changes the calling task
    // only.
    if (plan.cred->set_groups && ::syscall(SYS_setgroups, plan.ngroups, plan.groups) != 0) ChildFail(pipe_w, errno);
    if (::syscall(SYS_setgid, plan.cred->gid) != 0) ChildFail(pipe_w, errno);
    if (::syscall(SYS_setuid, plan.cred->uid) != 0) ChildFail(pipe_w, errno);
  }
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) ChildFail(pipe_w, errno);
  // Move every source that sits below its target out of the way first, so
  // placing one descriptor never clobbers another still to be placed.
  int next = nfds;
  if (pipe_w < next) {
    int moved = ::fcntl(pipe_w, F_DUPFD_CLOEXEC, next);
    if (moved < 0) ChildFail(pipe_w, errno);
    pipe_w = moved;
    next = moved + 1;
  }
  for (int i = 0; i < nfds; ++i) {
    if (fds[i] >= 0 && fds[i] < i) {
      int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, next);
      if (moved < 0) ChildFail(pipe_w, errno);
      fds[i] = moved;
      next = moved + 1;
    }
  }
  for (int i = 0; i < nfds; ++i) {
    if (fds[i] < 0) {
      ::close(i);
    } else if (fds[i] == i) {
      if (::fcntl(i, F_SETFD, 0) != 0) ChildFail(pipe_w, errno);
    } else if (::dup2(fds[i], i) < 0) {
      ChildFail(pipe_w, errno);
    }
  }
  // Standard descriptors not handed over are closed rather than inherited.
  for (int i = nfds; i < 3; ++i) ::close(i);
  if (plan.close_others) {
    // Everything above the handed-over descriptors goes, except the pipe
    // that reports a failed exec (close-on-exec, so it goes at exec).
    unsigned first = static_cast<unsigned>(nfds < 3 ? 3 : nfds);
    if (static_cast<unsigned>(pipe_w) > first) ::syscall(SYS_close_range, first, static_cast<unsigned>(pipe_w) - 1, 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(pipe_w) + 1, ~0u, 0u);
  }
  if (plan.setctty && ::ioctl(plan.ctty, TIOCSCTTY, 0) != 0) ChildFail(pipe_w, errno);
  ::sigprocmask(SIG_SETMASK, plan.old_mask, nullptr);
  *plan.at_exec = 1;
  ::execve(plan.path, plan.argv, plan.envp);
  ChildFail(pipe_w, errno);
}

[[maybe_unused]] VORMEL_CHILD_ATTRS int ChildEntry(void* plan) { Child(*static_cast<const ChildPlan*>(plan)); }

// The child borrows the parent's memory (and this much of the calling
// thread's stack) instead of a copy of it: a fork copies the page tables of
// the whole process and makes every page the parent's threads write next a
// copy-on-write fault with a TLB shootdown across the cores they run on,
// which costs far more than the exec. The calling thread is suspended until
// the child has exec'd or exited. ThreadSanitizer tracks descriptors and
// threads in memory the child would share, so its builds fork.
// Turned off, every build forks: the fork keeps every other behaviour of
// the start, its wait included, so the two can be told apart.
constexpr bool kShareMemoryWhenSafe = true;
#if defined(__SANITIZE_THREAD__)
constexpr bool kShareMemory = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kShareMemory = false;
#else
constexpr bool kShareMemory = kShareMemoryWhenSafe;
#endif
#else
constexpr bool kShareMemory = kShareMemoryWhenSafe;
#endif
constexpr std::size_t kChildStack = 64 * 1024;

// The exec closes the pipe partway through: the kernel lays out the new
// program's arguments and environment a moment later, and until then
// /proc shows none. A caller may look at the child at once, so the start
// waits for them: a bounded wait, since a child that dies in its exec, a
// hidden /proc or an argument list the program empties itself ends it too.
constexpr auto kAwaitProgram = std::chrono::milliseconds(200);
void AwaitProgram(pid_t pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
  // Bounded by the clock, not by a count of tries: on a loaded machine each
  // short sleep can last many times its length.
  const auto deadline = std::chrono::steady_clock::now() + kAwaitProgram;
  for (int tries = 0;; ++tries) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char b;
    ssize_t n;
    do {
      n = ::read(fd, &b, 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n != 0) return;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) return;
    if (std::chrono::steady_clock::now() > deadline) return;
    if (tries < 8) {
      ::sched_yield();
    } else {
      struct timespec ts{0, 100'000};
      ::nanosleep(&ts, nullptr);
    }
  }
}

std::string EndedBeforeExec(const std::string& path, int status) {
  char text[96];
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    std::snprintf(text, sizeof text, "killed by signal %d (SIG%s) before its exec", WTERMSIG(status),
                  name != nullptr ? name : "?");
  } else {
    std::snprintf(text, sizeof text, "ended with status %d before its exec", WEXITSTATUS(status));
  }
  return "fork/exec " + path + ": " + text;
}

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

errors::Result<pid_t> StartProcess(const ProcAttr& attr) {
  auto fail = [&](int code) { return errors::Fail(errors::PathError("fork/exec", attr.path, code)); };
  // Everything the child needs is prepared here: it must not allocate.
  std::vector<std::string> argv_store = attr.argv.empty() ? std::vector<std::string>{attr.path} : attr.argv;
  std::vector<char*> argv = CStrings(argv_store);
  std::vector<char*> envp;
  if (attr.env) {
    envp = CStrings(*attr.env);
  } else {
    // A copy of the list as it is now: the child reads it while this
    // process runs on, and a setenv elsewhere may move the list itself.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
  }
  std::vector<int> fds = attr.files;
  std::vector<gid_t> groups;
  if (attr.cred) groups.assign(attr.cred->groups.begin(), attr.cred->groups.end());
  const char* dir = attr.dir.empty() ? nullptr : attr.dir.c_str();
  if (attr.setctty && !attr.setsid) return fail(EINVAL);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno);
  // Every signal stays blocked until the child has put its handlers back to
  // the defaults: a handler of this process must never run in the child.
  sigset_t all, old;
  sigfillset(&all);
  volatile sig_atomic_t at_exec = 0;
  ChildPlan plan{.path = attr.path.c_str(),
                 .argv = argv.data(),
                 .envp = envp.data(),
                 .dir = dir,
                 .fds = fds.data(),
                 .nfds = static_cast<int>(fds.size()),
                 .groups = groups.data(),
                 .ngroups = groups.size(),
                 .cred = attr.cred ? &*attr.cred : nullptr,
                 .setsid = attr.setsid,
                 .setpgid = attr.setpgid,
                 .setctty = attr.setctty,
                 .ctty = attr.ctty,
                 .close_others = attr.close_others,
                 .old_mask = &old,
                 .pipe_r = p[0],
                 .pipe_w = p[1],
                 .at_exec = &at_exec};
  pid_t pid;
  int start_errno;
  if constexpr (kShareMemory) {
    alignas(64) unsigned char stack[kChildStack];
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = ::clone(ChildEntry, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    start_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  } else {
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = ::fork();
    if (pid == 0) Child(plan);
    start_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    return fail(start_errno);
  }
  // The read ends with the child's errno when the program never ran, or at
  // end of file once the exec has closed the child's end.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(p[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(p[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    // The child never ran the program: reap it here.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(child_errno);
  }
  if (kShareMemory && at_exec == 0) {
    // The child ended before its exec without a word: killed (a crash, or a
    // signal that cannot be blocked). Nothing runs; say how it ended.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return errors::Fail(errors::New(EndedBeforeExec(attr.path, status)));
  }
  AwaitProgram(pid);
  return pid;
}

errors::Status Kill(pid_t pid, int sig) {
  if (::kill(pid, sig) != 0) return errors::Fail(errors::LastErrno());
  return errors::Ok();
}

errors::Result<int> DialUnix(std::string_view path, const context::Context& ctx) {
  const std::string op = "dial unix " + std::string(path);
  auto ctx_fail = [&]() {
    errors::Error why = ctx.Err();
    const char* text = errors::Is(why, context::DeadlineExceeded) ? "i/o timeout" : "operation was canceled";
    return errors::Fail(errors::WrapAll(op + ": " + text, {why}));
  };
  if (ctx.Done()) return ctx_fail();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return errors::Fail(errors::Wrap(op, errors::FromErrno(EINVAL)));
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errors::Fail(errors::Wrap(op, errors::SyscallError("socket", errno)));
  auto close_fail = [&](errors::Error e) {
    ::close(fd);
    return errors::Fail(std::move(e));
  };
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EINPROGRESS) return close_fail(errors::Wrap(op, errors::SyscallError("connect", errno)));
    auto r = context::Poll(ctx, fd, POLLOUT);
    if (!r) return close_fail(errors::Wrap(op, r.error()));
    if (*r == context::PollResult::kCancelled) {
      ::close(fd);
      return ctx_fail();
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return close_fail(errors::Wrap(op, errors::SyscallError("connect", soerr)));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return close_fail(errors::Wrap(op, errors::SyscallError("fcntl", errno)));
  }
  return fd;
}

}  // namespace native

std::function<uid_t()> Geteuid = [] { return ::geteuid(); };
std::function<pid_t()> Getpid = [] { return ::getpid(); };
std::function<errors::Result<User>(std::string_view)> LookupUser = native::LookupUser;
std::function<errors::Result<User>(std::uint32_t)> LookupUserId = native::LookupUserId;
std::function<errors::Result<Group>(std::string_view)> LookupGroup = native::LookupGroup;
std::function<errors::Result<Group>(std::uint32_t)> LookupGroupId = native::LookupGroupId;
std::function<errors::Result<std::vector<std::uint32_t>>(const User&)> GroupIds = native::GroupIds;
std::function<errors::Result<pid_t>(const ProcAttr&)> StartProcess = native::StartProcess;
std::function<errors::Status(pid_t, int)> Kill = native::Kill;
std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };
std::function<errors::Result<int>(std::string_view, const context::Context&)> DialUnix = native::DialUnix;

}  // namespace vormel::osys
