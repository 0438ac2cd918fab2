/*
 * Builds the latch on a mutex-guarded flag and outcome plus an eventfd that turns readable when
 * fired, so a waiter can poll it together with its context. Fire sets both once and writes the
 * eventfd. Wait rechecks the flag after each poll of the context.
 */
#include "daemon/internal/broker/latch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace vormel::broker {

// eventfd may fail and leave fd_ at -1; every later use checks fd_ >= 0.
Latch::Latch() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Latch::~Latch() {
  if (fd_ >= 0) ::close(fd_);
}

bool Latch::Fire(errors::Error outcome) {
  std::lock_guard lock(mu_);
  if (fired_) return false;
  fired_ = true;
  outcome_ = std::move(outcome);
  if (fd_ >= 0) {
    std::uint64_t one = 1;
    // The counter only ever goes from 0 to 1, so the write cannot block.
    (void)!::write(fd_, &one, sizeof one);
  }
  return true;
}

bool Latch::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

errors::Error Latch::Outcome() const {
  std::lock_guard lock(mu_);
  return outcome_;
}

Latch::Wake Latch::Wait(const context::Context& ctx, std::optional<std::chrono::nanoseconds> tick) const {
  if (Fired()) return Wake::kFired;
  // Without an eventfd the wait falls back to polling the flag each 50 ms.
  auto step = fd_ >= 0 ? tick : std::optional<std::chrono::nanoseconds>(std::chrono::milliseconds(50));
  // Example: tick of 1 s with an eventfd gives one 1 s poll that ends in kTick. Without an
  // eventfd, 50 ms polls repeat until the same deadline.
  auto deadline = tick ? std::optional(std::chrono::steady_clock::now() + *tick) : std::nullopt;
  for (;;) {
    auto p = context::Poll(ctx, fd_, POLLIN, step);
    if (Fired()) return Wake::kFired;
    if (!p || *p == context::PollResult::kCancelled) return Wake::kDone;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return Wake::kTick;
    // With an eventfd the step equals the tick, so a timed-out poll means the whole tick has
    // passed.
    if (fd_ >= 0 && *p == context::PollResult::kTimedOut) return Wake::kTick;
  }
}

}  // namespace vormel::broker
