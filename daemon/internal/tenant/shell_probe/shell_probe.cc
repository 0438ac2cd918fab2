#include "daemon/internal/tenant/shell_probe/shell_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "core/osys/osys.h"

namespace vormel::tenant::shell_probe {

namespace {

using Clock = std::chrono::steady_clock;

struct cacheKey {
  std::string path;
  std::int64_t mtime = 0;  // Unix nanoseconds
  std::int64_t size = 0;

  bool operator<(const cacheKey& o) const { return std::tie(path, mtime, size) < std::tie(o.path, o.mtime, o.size); }
};

std::mutex cacheMu;
std::map<cacheKey, shell::Identity>& cache() {
  static auto* m = new std::map<cacheKey, shell::Identity>();
  return *m;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : int(left);
}

// Appends what the pipe holds now, keeping the first kMaxOutput bytes.
// False once the pipe reached its end (or failed).
bool drain(int fd, std::string& out) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::size_t room = kMaxOutput - out.size();
      out.append(buf, std::min(room, std::size_t(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// True once the child has been reaped (or can no longer be waited for).
bool reaped(pid_t pid, bool block) {
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return true;  // ECHILD: someone else reaped it
  }
}

// Runs path --version and returns what it printed on both streams.
std::string runVersion(std::string_view path) {
  Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int p[2];
  if (devnull.get() < 0 || ::pipe2(p, O_CLOEXEC) != 0) return "";
  Fd rd(p[0]), wr(p[1]);

  osys::ProcAttr attr;
  attr.path = std::string(path);
  attr.argv = {attr.path, "--version"};
  attr.env = std::vector<std::string>{"LC_ALL=C"};
  attr.dir = "/";
  attr.files = {devnull.get(), wr.get(), wr.get()};
  attr.setsid = true;  // its own session, so its process group can be killed whole
  auto started = osys::StartProcess(attr);
  wr.Reset();
  devnull.Reset();
  if (!started) return "";
  const pid_t pid = *started;

  ::fcntl(rd.get(), F_SETFL, ::fcntl(rd.get(), F_GETFL) | O_NONBLOCK);
  Fd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));

  std::string out;
  bool open = true;
  const auto limit = Clock::now() + kRunLimit;
  bool done = false;
  while (!done) {
    if (Clock::now() >= limit) {
      (void)osys::Kill(-pid, SIGKILL);  // the group may be gone already; reaping follows
      reaped(pid, true);
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (open) fds[n++] = {rd.get(), POLLIN, 0};
    if (pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
    int timeout = msUntil(limit);
    // Without a process descriptor the exit is noticed by asking often.
    if (pidfd.get() < 0) timeout = std::min(timeout, 10);
    int r = ::poll(fds, n, timeout);
    if (r < 0 && errno != EINTR) {
      (void)osys::Kill(-pid, SIGKILL);  // the group may be gone already; reaping follows
      reaped(pid, true);
      break;
    }
    if (open) open = drain(rd.get(), out);
    done = reaped(pid, false);
  }

  // A descendant may still hold the output open; wait for it only briefly.
  const auto grace = Clock::now() + kOutputGrace;
  while (open) {
    int left = msUntil(grace);
    if (left == 0) break;
    pollfd fd{rd.get(), POLLIN, 0};
    int r = ::poll(&fd, 1, left);
    if (r < 0 && errno != EINTR) break;
    open = drain(rd.get(), out);
  }
  return out;
}

}  // namespace

shell::Identity Identify(std::string_view path, bool listed) {
  if (path.empty()) return {};
  std::optional<cacheKey> key;
  struct stat st;
  if (::stat(std::string(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    key = cacheKey{std::string(path), std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   std::int64_t(st.st_size)};
    std::lock_guard lock(cacheMu);
    if (auto it = cache().find(*key); it != cache().end()) return it->second;
  }
  shell::Identity id = shell::Identify(path, runVersion(path), listed);
  if (key) {
    std::lock_guard lock(cacheMu);
    cache().insert_or_assign(std::move(*key), id);
  }
  return id;
}

}  // namespace vormel::tenant::shell_probe
