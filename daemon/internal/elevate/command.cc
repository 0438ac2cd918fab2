#include "daemon/internal/elevate/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/osys/osys.h"

namespace vormel::elevate {

namespace {

errors::Status WriteFile(std::FILE* f, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0)
    return errors::Fail(errors::LastErrno());
  return errors::Ok();
}

const std::array<errors::Error, 256>& ExitMarks() {
  static const std::array<errors::Error, 256> marks = [] {
    std::array<errors::Error, 256> m;
    for (std::size_t i = 0; i < m.size(); i++) m[i] = errors::New("exit status " + std::to_string(i));
    return m;
  }();
  return marks;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string SignalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  std::string s = d ? d : "signal " + std::to_string(sig);
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const errors::Error ErrTimedOut = errors::New("time limit reached");

std::vector<std::string> programDirs = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};

Writer StdoutWriter() {
  return [](std::string_view t) { return WriteFile(stdout, t); };
}
Writer StderrWriter() {
  return [](std::string_view t) { return WriteFile(stderr, t); };
}

errors::Result<std::string> FindProgram(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos)
    return errors::Fail(errors::New("exec: " + std::string(name) + ": not a program name"));
  for (const std::string& dir : programDirs) {
    std::string path = dir + "/" + std::string(name);
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return path;
  }
  return errors::Fail(errors::New("exec: \"" + std::string(name) + "\": executable file not found in " + [] {
    std::string s;
    for (const auto& d : programDirs) s += (s.empty() ? "" : ":") + d;
    return s;
  }()));
}

errors::Error ExitError(int code) {
  if (code < 0 || code > 255) code = 255;
  const errors::Error& mark = ExitMarks()[std::size_t(code)];
  return errors::WrapAll(mark.Text(), {mark});
}

int ExitCodeOf(const errors::Error& err) {
  if (!err) return -1;
  for (std::size_t i = 0; i < ExitMarks().size(); i++) {
    if (err.SameAs(ExitMarks()[i])) return int(i);
  }
  for (const errors::Error& c : err.Causes()) {
    int n = ExitCodeOf(c);
    if (n >= 0) return n;
  }
  return -1;
}

namespace {

// This process's environment with the set words in place of their names.
std::vector<std::string> WithSetEnv(const Args& set) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view word(*e);
    std::string_view name = word.substr(0, word.find('='));
    bool replaced = std::any_of(set.begin(), set.end(), [&](const std::string& s) {
      return s.size() > name.size() && s.compare(0, name.size(), name) == 0 && s[name.size()] == '=';
    });
    if (!replaced) env.emplace_back(word);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

}  // namespace

errors::Status RunCommand(const Command& c) {
  auto path = FindProgram(c.program);
  if (!path) return errors::Fail(path.error());
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return errors::Fail(errors::SyscallError("pipe", errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Fd err_r, err_w;
  if (c.err_tee) {
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return errors::Fail(errors::SyscallError("pipe", errno));
    err_r.Reset(err_pipe[0]);
    err_w.Reset(err_pipe[1]);
  }
  osys::ProcAttr attr;
  attr.path = *path;
  attr.argv = {*path};
  attr.argv.insert(attr.argv.end(), c.args.begin(), c.args.end());
  attr.files = {0, out_w.get(), c.err_tee ? err_w.get() : (c.quiet_err ? null.get() : 2)};
  if (!c.set_env.empty()) attr.env = WithSetEnv(c.set_env);
  auto pid = osys::StartProcess(attr);
  out_w.Close();
  err_w.Close();
  if (!pid) return errors::Fail(pid.error());

  errors::Error write_err;
  auto deliver = [&](const Writer& w, std::string_view bytes) {
    if (!w) return;
    if (auto st = w(bytes); !st && !write_err) write_err = st.error();
  };
  const auto deadline = c.timeout ? std::optional(std::chrono::steady_clock::now() + *c.timeout) : std::nullopt;
  bool timed_out = false;
  bool out_open = true, err_open = c.err_tee != nullptr;
  char buf[16384];
  while (out_open || err_open) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        (void)osys::Kill(*pid, SIGKILL);  // it may have ended meanwhile
        timed_out = true;
        break;
      }
      wait_ms = int(left.count()) + 1;
    }
    struct pollfd p[2] = {{out_open ? out_r.get() : -1, POLLIN, 0}, {err_open ? err_r.get() : -1, POLLIN, 0}};
    int n = ::poll(p, 2, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; i++) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      std::string_view bytes(buf, std::size_t(got));
      if (i == 0) {
        deliver(c.out, bytes);
      } else {
        (void)WriteFile(stderr, bytes);  // the operator sees it as it comes; the tee keeps it
        deliver(c.err_tee, bytes);
      }
    }
  }
  int ws = 0;
  // Its output may end before it does: the time limit still holds.
  while (deadline && !timed_out) {
    pid_t r = ::waitpid(*pid, &ws, WNOHANG);
    if (r == *pid) break;
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= *deadline) {
      (void)osys::Kill(*pid, SIGKILL);  // it may have ended meanwhile
      timed_out = true;
      break;
    }
    ::usleep(10000);
  }
  if (!deadline || timed_out) {
    while (::waitpid(*pid, &ws, 0) < 0 && errno == EINTR) {
    }
  }
  errors::Error result;
  if (WIFEXITED(ws) && WEXITSTATUS(ws) != 0) {
    result = ExitError(WEXITSTATUS(ws));
  } else if (WIFSIGNALED(ws)) {
    result = errors::New("signal: " + SignalName(WTERMSIG(ws)));
  }
  if (timed_out) result = errors::WrapAll(result ? result.Text() : ErrTimedOut.Text(), {result, ErrTimedOut});
  if (result) return errors::Fail(result);
  if (write_err) return errors::Fail(write_err);
  return errors::Ok();
}

}  // namespace vormel::elevate
