#include "daemon/internal/pty_serve/gate.h"

#include <poll.h>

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

bool HolderLink::Attach(std::shared_ptr<Conn> conn) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    conn->Close();
    return false;
  }
  conn_ = std::move(conn);
  detached_ = false;
  ready_->Set();
  return true;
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

errors::Status HolderLink::Write(std::uint8_t type, std::string_view payload, bool wait) {
  for (;;) {
    std::shared_ptr<Conn> c;
    SignalPtr ready;
    {
      std::lock_guard lock(mu_);
      if (!detached_) c = conn_;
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
      st = protocol::WritePTYFrame(*c, type, payload);
    }
    if (st) return st;
    std::lock_guard lock(mu_);
    bool moved = detached_ || conn_ != c;
    if (!moved) return st;
  }
}

errors::Status HolderLink::Ping() {
  auto c = Current();
  if (!c) return errors::Ok();
  std::lock_guard wl(write_mu_);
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
