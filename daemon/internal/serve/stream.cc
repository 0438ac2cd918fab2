/*
 * Reads first replay the bytes already taken from the socket, then receive without blocking. They
 * poll only when a deadline is set or an earlier receive found nothing. Writes are serialized by a
 * mutex and sent whole. One atomic deadline serves both directions, and Close shuts the socket
 * down once so that calls blocked in other threads return.
 */
#include "daemon/internal/serve/stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace vormel::serve {

SocketStream::SocketStream(fdpass::File fd, std::string already_read)
    : fd_(std::move(fd)), prefix_(std::move(already_read)) {}

SocketStream::~SocketStream() = default;

fdpass::Deadline SocketStream::Current() const {
  const std::int64_t ns = deadline_ns_.load(std::memory_order_relaxed);
  // 0 is reserved to mean no deadline.
  if (ns == 0) return std::nullopt;
  return context::Clock::time_point(std::chrono::nanoseconds(ns));
}

void SocketStream::SetDeadline(std::optional<context::Clock::time_point> t) {
  std::int64_t ns = 0;
  // A deadline exactly at the clock's epoch would store 0 and read back as none, so it is clamped
  // to 1 ns.
  if (t) ns = std::max<std::int64_t>(1, t->time_since_epoch().count());
  deadline_ns_.store(ns, std::memory_order_relaxed);
}

errors::Result<std::size_t> SocketStream::Read(std::span<char> buf) {
  if (prefix_pos_ < prefix_.size()) {
    // The replayed prefix is served alone even when buf has room for more; socket bytes come on a
    // later call.
    const std::size_t n = std::min(buf.size(), prefix_.size() - prefix_pos_);
    std::memcpy(buf.data(), prefix_.data() + prefix_pos_, n);
    prefix_pos_ += n;
    return n;
  }
  // Without a deadline, bytes already there are taken at once; the wait
  // comes only when there are none (a stream relay reads mostly full).
  bool wait = Current().has_value();
  for (;;) {
    if (closed_.load()) return errors::Fail(errors::ErrClosed);
    if (wait) {
      if (auto st = fdpass::WaitFd(fd_.fd(), POLLIN, Current()); !st) return errors::Fail(st.error());
    }
    wait = true;
    const ssize_t n = ::recv(fd_.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return std::size_t(n);
    // A zero-byte receive after Close reports closed rather than end of stream.
    if (n == 0) return errors::Fail(closed_.load() ? errors::ErrClosed : errors::ErrEOF);
    if (errno == EINTR || errno == EAGAIN) continue;
    return errors::Fail(errors::SyscallError("read", errno));
  }
}

errors::Status SocketStream::Write(std::string_view data) {
  // One frame per call, whole: writers on several threads never interleave.
  std::lock_guard lock(write_mu_);
  if (closed_.load()) return errors::Fail(errors::ErrClosed);
  return fdpass::WriteAll(fd_.fd(), data, Current());
}

void SocketStream::Close() {
  // The exchange lets only the first call shut the socket down.
  if (!closed_.exchange(true)) ::shutdown(fd_.fd(), SHUT_RDWR);
}

void SocketStream::CloseRead() {
  if (!closed_.load()) ::shutdown(fd_.fd(), SHUT_RD);
}

}  // namespace vormel::serve
