/*
 * Wraps the terminal master descriptor, the session socket's connections and its listener in calls
 * that wait in poll() yet can be interrupted from another thread. FdPTY and Listener pair their
 * descriptor with a Wake: Close and the deadline setters update shared state, then raise the wake.
 * Each waiter polls both descriptors, clears the wake when it fired, and re-checks the closed flag
 * and deadline at the top of its loop. Conn has no wake: its Close shuts the socket down so that
 * blocked calls return, and its deadlines are plain fields. Listen creates and binds the socket
 * and hands it to a Listener that owns it.
 */
#include "daemon/internal/holder/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/internal/tenant/privilege/privilege.h"

namespace vormel::holder {

const errors::Error ErrInterrupted = errors::New("holder: interrupted");

namespace {

// Milliseconds until t for poll(): -1 without a deadline, 0 once passed.
int pollTimeout(const std::optional<Clock::time_point>& t) {
  if (!t) return -1;
  // Rounding up keeps a deadline a fraction of a millisecond away from polling with 0 and
  // spinning: 0.4 ms left gives 1, while a deadline already reached gives 0 or less.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*t - Clock::now()).count();
  if (left <= 0) return 0;
  // For example, 5 s left polls for at most 1000 ms, and the caller's loop then computes the
  // timeout again.
  return left > 1000 ? 1000 : int(left);  // re-check a moved deadline now and then
}

// Without a deadline this is always false.
bool passed(const std::optional<Clock::time_point>& t) { return t && Clock::now() >= *t; }

}  // namespace

// AwaitOutput may return Ok with nothing to read, after a wake, an EINTR or a capped poll timeout.
// The loop then calls ReadNow again, which re-checks the closed flag and the deadline before
// reading.
errors::Result<std::size_t> PTY::Read(std::span<char> buf) {
  for (;;) {
    auto n = ReadNow(buf);
    if (!n || *n > 0) return n;
    if (auto st = AwaitOutput(); !st) return errors::Fail(st.error());
  }
}

namespace {

class FdPTY final : public PTY {
 public:
  explicit FdPTY(int fd) : fd_(fd) {
    // Non-blocking mode makes read return EAGAIN instead of waiting, which ReadNow turns into 0.
    // If F_GETFL fails, the mode is left as it was.
    int fl = ::fcntl(fd_, F_GETFL);
    if (fl >= 0) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  }
  ~FdPTY() override { ::close(fd_); }

  // The descriptor stays open until the destructor, so a thread still inside poll or read never
  // sees its number reused.
  errors::Status Close() override {
    closed_ = true;
    wake_.Raise();
    return errors::Ok();
  }

  errors::Result<std::size_t> ReadNow(std::span<char> buf) override {
    for (;;) {
      if (closed_) return errors::Fail(errors::ErrClosed);
      if (passed(Deadline())) return errors::Fail(ErrInterrupted);
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return std::size_t(n);
      // A zero-byte read also counts as the end of output.
      if (n == 0 || (n < 0 && errno == EIO)) return errors::Fail(errors::ErrEOF);
      if (errno == EINTR) continue;
      // 0 here tells Read to wait in AwaitOutput and then try again.
      if (errno == EAGAIN) return std::size_t{0};
      return errors::Fail(errors::PathError("read", "/dev/ptmx", errno));
    }
  }

  errors::Status AwaitOutput() override {
    if (closed_) return errors::Fail(errors::ErrClosed);
    auto dl = Deadline();
    if (passed(dl)) return errors::Fail(ErrInterrupted);
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    int rc = ::poll(p, 2, pollTimeout(dl));
    // An EINTR returns Ok, and the caller's loop simply checks again.
    if (rc < 0 && errno != EINTR) return errors::Fail(errors::SyscallError("poll", errno));
    // The wake is cleared only when it fired; the next ReadNow or AwaitOutput then sees the closed
    // flag or the new deadline that raised it.
    if (p[1].revents) wake_.Clear();
    return errors::Ok();
  }

  errors::Status Resize(std::uint16_t cols, std::uint16_t rows) override {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    if (::ioctl(fd_, TIOCSWINSZ, &ws) != 0) return errors::Fail(errors::SyscallError("ioctl", errno));
    return errors::Ok();
  }

  // On EAGAIN this waits up to 1000 ms for room or the wake, then re-checks the closed flag. The
  // read deadline does not apply here.
  errors::Result<std::size_t> Write(std::string_view data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      if (closed_) return errors::Fail(errors::ErrClosed);
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += std::size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return errors::Fail(errors::PathError("write", "/dev/ptmx", errno));
      pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_.fd(), POLLIN, 0}};
      if (::poll(p, 2, 1000) < 0 && errno != EINTR) return errors::Fail(errors::SyscallError("poll", errno));
    }
    return done;
  }

  // This makes one write after EINTR retries, so the count may be less than data.size().
  errors::Result<std::size_t> TryWrite(std::string_view data) override {
    if (closed_) return errors::Fail(errors::ErrClosed);
    ssize_t n;
    do {
      n = ::write(fd_, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN) return std::size_t{0};
      return errors::Fail(errors::PathError("write", "/dev/ptmx", errno));
    }
    return std::size_t(n);
  }

  void SetReadDeadline(std::optional<Clock::time_point> t) override {
    {
      std::lock_guard lk(mu_);
      deadline_ = t;
    }
    // Raising after the lock is released wakes a waiting AwaitOutput so it reads the new deadline;
    // clearing the deadline wakes it too.
    wake_.Raise();
  }

  int Fd() const override { return fd_; }

 private:
  // The deadline is copied under mu_ because SetReadDeadline runs on other threads.
  std::optional<Clock::time_point> Deadline() {
    std::lock_guard lk(mu_);
    return deadline_;
  }

  int fd_;
  Wake wake_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace

std::unique_ptr<PTY> NewFdPTY(int master_fd) { return std::make_unique<FdPTY>(master_fd); }

// ---------------------------------------------------------------------------

Conn::~Conn() { ::close(fd_); }

void Conn::Close() {
  // exchange makes a second Close a no-op, so shutdown runs once.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

errors::Result<std::size_t> Conn::Read(std::span<char> buf) {
  for (;;) {
    if (passed(read_deadline_)) return errors::Fail(ErrInterrupted);
    pollfd p{fd_, POLLIN, 0};
    // A timeout (rc == 0) loops back to the deadline check, which then fails with ErrInterrupted.
    int rc = ::poll(&p, 1, pollTimeout(read_deadline_));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::SyscallError("poll", errno));
    }
    if (rc == 0) continue;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return std::size_t(n);
    // After Close has shut the socket down, recv returns 0, so a blocked Read ends with ErrEOF.
    if (n == 0) return errors::Fail(errors::ErrEOF);
    if (errno == EINTR || errno == EAGAIN) continue;
    return errors::Fail(errors::SyscallError("read", errno));
  }
}

errors::Status Conn::Write(std::string_view data) {
  while (!data.empty()) {
    if (passed(write_deadline_)) return errors::Fail(ErrInterrupted);
    // MSG_DONTWAIT keeps send from blocking, so waiting happens only in poll, bounded by the write
    // deadline. MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(std::size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return errors::Fail(errors::SyscallError("write", errno));
    pollfd p{fd_, POLLOUT, 0};
    // Without a write deadline this poll has no timeout.
    if (::poll(&p, 1, pollTimeout(write_deadline_)) < 0 && errno != EINTR) {
      return errors::Fail(errors::SyscallError("poll", errno));
    }
  }
  return errors::Ok();
}

errors::Result<std::size_t> Conn::TryWrite(std::string_view data) {
  for (;;) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A zero return is passed through as the count sent.
    if (n >= 0) return std::size_t(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::size_t{0};
    return errors::Fail(errors::SyscallError("write", errno));
  }
}

Listener::Listener(int fd) : fd_(fd) {
  // The listening socket is made non-blocking so accept4 returns EAGAIN and Accept can wait in
  // poll beside the wake.
  int fl = ::fcntl(fd_, F_GETFL);
  if (fl >= 0) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}
Listener::~Listener() { ::close(fd_); }

void Listener::Close() {
  closed_ = true;
  wake_.Raise();
}

void Listener::SetDeadline(std::optional<Clock::time_point> t) {
  {
    std::lock_guard lk(mu_);
    deadline_ = t;
  }
  wake_.Raise();
}

errors::Result<std::shared_ptr<Conn>> Listener::Accept() {
  for (;;) {
    // A closed listener reports ErrInterrupted, not ErrClosed.
    if (closed_) return errors::Fail(ErrInterrupted);
    std::optional<Clock::time_point> dl;
    {
      std::lock_guard lk(mu_);
      dl = deadline_;
    }
    if (passed(dl)) return errors::Fail(ErrInterrupted);
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return std::make_shared<Conn>(c);
    // A connection that was aborted before it could be accepted is skipped, and the loop waits for
    // the next one.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN) return errors::Fail(errors::SyscallError("accept", errno));
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    if (::poll(p, 2, pollTimeout(dl)) < 0 && errno != EINTR) return errors::Fail(errors::SyscallError("poll", errno));
    if (p[1].revents) wake_.Clear();
  }
}

errors::Result<std::unique_ptr<Listener>> Listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit with its terminating NUL: a 108-byte sun_path admits at most 107 characters.
  if (path.size() >= sizeof addr.sun_path) return errors::Fail(errors::PathError("listen", path, ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(errors::SyscallError("socket", errno));
  int rc = 0, code = 0;
  (void)tenant::privilege::WithUmask(0177, [&]() -> errors::Status {
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    code = errno;
    return errors::Ok();
  });
  if (rc != 0 || ::listen(fd, 64) != 0) {
    // When bind succeeded, the failure came from listen, so its errno is taken instead.
    if (rc == 0) code = errno;
    ::close(fd);
    return errors::Fail(errors::PathError("listen", path, code));
  }
  return std::make_unique<Listener>(fd);
}

}  // namespace vormel::holder
