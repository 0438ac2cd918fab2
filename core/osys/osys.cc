#include "core/osys/osys.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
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

// Runs in the forked child: only async-signal-safe calls, no allocation.
// On failure reports errno through the pipe and exits.
[[noreturn]] void Child(const char* path, char* const* argv, char* const* envp, const char* dir, int* fds, int nfds,
                        const gid_t* groups, size_t ngroups, const Credential* cred, bool setsid_, bool setpgid_,
                        bool setctty, int ctty, int pipe_w, const sigset_t* old_mask, bool close_others) {
  auto fail = [&](int err) {
    ssize_t ignored = ::write(pipe_w, &err, sizeof err);
    (void)ignored;
    ::_exit(253);
  };
  // Signal handlers of this process mean nothing in the child. A broken pipe
  // kills the new program by default, as it expects. A program on a terminal
  // of its own starts with every signal at its default, as after a login:
  // one ignored by whoever started the daemon (a background job ignores ^C)
  // must not stay ignored by the shell and everything it runs.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    if (sa.sa_handler == SIG_DFL) continue;
    if (sa.sa_handler == SIG_IGN && sig != SIGPIPE && !setctty) continue;
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  if (setsid_ && ::setsid() < 0) fail(errno);
  if (setpgid_ && !setsid_ && ::setpgid(0, 0) != 0) fail(errno);
  if (cred != nullptr) {
    if (cred->set_groups && ::setgroups(ngroups, groups) != 0) fail(errno);
    if (::setgid(cred->gid) != 0) fail(errno);
    if (::setuid(cred->uid) != 0) fail(errno);
  }
  if (dir != nullptr && ::chdir(dir) != 0) fail(errno);
  // Move every source that sits below its target out of the way first, so
  // placing one descriptor never clobbers another still to be placed.
  int next = nfds;
  if (pipe_w < next) {
    int moved = ::fcntl(pipe_w, F_DUPFD_CLOEXEC, next);
    if (moved < 0) fail(errno);
    pipe_w = moved;
    next = moved + 1;
  }
  for (int i = 0; i < nfds; ++i) {
    if (fds[i] >= 0 && fds[i] < i) {
      int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, next);
      if (moved < 0) fail(errno);
      fds[i] = moved;
      next = moved + 1;
    }
  }
  for (int i = 0; i < nfds; ++i) {
    if (fds[i] < 0) {
      ::close(i);
    } else if (fds[i] == i) {
      if (::fcntl(i, F_SETFD, 0) != 0) fail(errno);
    } else if (::dup2(fds[i], i) < 0) {
      fail(errno);
    }
  }
  // Standard descriptors not handed over are closed rather than inherited.
  for (int i = nfds; i < 3; ++i) ::close(i);
  if (close_others) {
    // Everything above the handed-over descriptors goes, except the pipe
    // that reports a failed exec (close-on-exec, so it goes at exec).
    unsigned first = static_cast<unsigned>(nfds < 3 ? 3 : nfds);
    if (static_cast<unsigned>(pipe_w) > first) ::syscall(SYS_close_range, first, static_cast<unsigned>(pipe_w) - 1, 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(pipe_w) + 1, ~0u, 0u);
  }
  if (setctty && ::ioctl(ctty, TIOCSCTTY, 0) != 0) fail(errno);
  ::sigprocmask(SIG_SETMASK, old_mask, nullptr);
  ::execve(path, argv, envp);
  fail(errno);
  ::_exit(253);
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
  if (attr.env) envp = CStrings(*attr.env);
  char* const* env = attr.env ? envp.data() : environ;
  std::vector<int> fds = attr.files;
  std::vector<gid_t> groups;
  if (attr.cred) groups.assign(attr.cred->groups.begin(), attr.cred->groups.end());
  const char* dir = attr.dir.empty() ? nullptr : attr.dir.c_str();
  if (attr.setctty && !attr.setsid) return fail(EINVAL);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    Child(attr.path.c_str(), argv.data(), env, dir, fds.data(), static_cast<int>(fds.size()), groups.data(),
          groups.size(), attr.cred ? &*attr.cred : nullptr, attr.setsid, attr.setpgid, attr.setctty, attr.ctty, p[1],
          &old, attr.close_others);
  }
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    return fail(fork_errno);
  }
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
