#include "daemon/internal/pty_serve/gate.h"

#include <poll.h>

#include <chrono>

#include "core/protocol/pty_frame.h"

namespace vormel::pty_serve {

Signal::Signal() {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  ctx_ = ctx;
  set_ = cancel;
}

bool Signal::Wait(const context::Context& ctx) const {
  for (;;) {
    if (IsSet()) return true;
    if (ctx.Done()) return false;
    pollfd fds[2] = {{ctx_.Fd(), POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    (void)::poll(fds, ctx.Fd() >= 0 ? 2 : 1, -1);
  }
}

Gate::Gate(bool open) : open_(open), opened_(std::make_shared<Signal>()), changed_(std::make_shared<Signal>()) {
  if (open) opened_->Set();
}

void Gate::Set(bool open) {
  std::lock_guard lock(mu_);
  if (open == open_) return;
  open_ = open;
  changed_->Set();
  changed_ = std::make_shared<Signal>();
  if (open) {
    opened_->Set();
  } else {
    opened_ = std::make_shared<Signal>();
  }
}

bool Gate::IsOpen() {
  std::lock_guard lock(mu_);
  return open_;
}

SignalPtr Gate::Opened() {
  std::lock_guard lock(mu_);
  return opened_;
}

SignalPtr Gate::Changes() {
  std::lock_guard lock(mu_);
  return changed_;
}

HolderLink::HolderLink(bool detached) : detached_(detached) {}

std::shared_ptr<Conn> HolderLink::Current() {
  std::lock_guard lock(mu_);
  return detached_ ? nullptr : conn_;
}

bool HolderLink::Attach(std::shared_ptr<Conn> conn, bool writable) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    conn->Close();
    return false;
  }
  conn_ = std::move(conn);
  detached_ = false;
  writable_ = writable;
  if (writable) ready_->Set();
  return true;
}

void HolderLink::OpenWrites(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu_);
  if (detached_ || writable_ || conn_ != conn) return;
  writable_ = true;
  ready_->Set();
}

void HolderLink::Detach() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    if (!detached_) ready_ = std::make_shared<Signal>();
    detached_ = true;
    c = conn_;  // stays stored until the next attach
  }
  if (c) c->Close();
}

void HolderLink::Close() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    if (!closed_) done_->Set();
    closed_ = true;
    c = conn_;
  }
  if (c) c->Close();
}

bool HolderLink::IsClosed() {
  std::lock_guard lock(mu_);
  return closed_;
}

bool HolderLink::Moved(const std::shared_ptr<Conn>& from) {
  std::lock_guard lock(mu_);
  return detached_ || !writable_ || conn_ != from;
}

errors::Status HolderLink::Write(std::uint8_t type, std::string_view payload, bool wait) {
  for (;;) {
    std::shared_ptr<Conn> c;
    SignalPtr ready;
    {
      std::lock_guard lock(mu_);
      if (!detached_ && writable_) c = conn_;
      ready = ready_;
    }
    if (!c) {
      if (!wait) return errors::Ok();  // dropped
      // Wait for a connection or the link's end (then the frame is dropped).
      pollfd fds[2] = {{ready->Ctx().Fd(), POLLIN, 0}, {done_->Ctx().Fd(), POLLIN, 0}};
      while (!ready->IsSet() && !done_->IsSet()) (void)::poll(fds, 2, -1);
      if (!ready->IsSet()) return errors::Ok();
      continue;
    }
    errors::Status st;
    {
      std::lock_guard wl(write_mu_);
      // Detached while this waited for the lock: a drained detach may have
      // said bye on it already, so the frame belongs to the next connection.
      if (Moved(c)) continue;
      st = protocol::WritePTYFrame(*c, type, payload);
    }
    if (st || !Moved(c)) return st;
  }
}

void HolderLink::DetachDrained(std::chrono::nanoseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    if (!detached_) {
      ready_ = std::make_shared<Signal>();
      c = conn_;
    }
    detached_ = true;
  }
  if (!c) return;  // nothing attached: nothing to drain
  // A write still under way finishes first; one stuck that long is cut off.
  // (Rare and short: a few tries beat a timed lock, which the thread checker
  // cannot follow.)
  std::unique_lock wl(write_mu_, std::defer_lock);
  while (!wl.try_lock() && std::chrono::steady_clock::now() < until) (void)::poll(nullptr, 0, 1);
  if (wl.owns_lock()) {
    const bool said = bool(protocol::WritePTYFrame(*c, protocol::PTYBye, std::string(1, '\0')));
    wl.unlock();
    const int fd = c->ReadableFd();
    // The holder writes nothing back on such a connection: the first thing
    // to read is its end.
    while (said && fd >= 0 && !done_->IsSet()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fds[2] = {{fd, POLLIN, 0}, {done_->Ctx().Fd(), POLLIN, 0}};
      if (::poll(fds, 2, int(left.count())) <= 0 || fds[0].revents == 0) continue;
      char scratch[512];
      if (!c->Read(std::span<char>(scratch, sizeof scratch))) break;
    }
  }
  c->Close();
}

errors::Status HolderLink::Ping() {
  auto c = Current();
  if (!c) return errors::Ok();
  std::lock_guard wl(write_mu_);
  if (Moved(c)) return errors::Ok();  // never after a drained detach's bye
  return protocol::WritePTYFrame(*c, protocol::PTYPing, std::string(8, '\0'));
}

void IdleTracker::Touch() {
  last_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::chrono::nanoseconds IdleTracker::IdleFor() const {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now) - std::chrono::nanoseconds(last_.load());
}

}  // namespace vormel::pty_serve
