// Cancellation and deadlines for long-lived work. A Context is a shared,
// thread-safe handle; cancelling one cancels every context derived from it.
// Besides Done/Err/Wait it offers a descriptor that becomes readable once the
// context is done, so a blocking read, accept or wait can poll() on it beside
// its own descriptor and be interrupted. Deadlines need no ticking thread:
// they are checked against the monotonic clock and the descriptor is a
// timerfd armed for the deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::context {

// Err of a context cancelled by its cancel function ("context canceled") and
// of one whose deadline passed ("context deadline exceeded").
extern const errors::Error Canceled;
extern const errors::Error DeadlineExceeded;

using Clock = std::chrono::steady_clock;

namespace detail {
struct State;
}

class Context {
 public:
  // A context that is never done (Background).
  Context();
  // Copies share the context; a moved-from handle stays valid (no move).
  Context(const Context&) = default;
  Context& operator=(const Context&) = default;

  // True once cancelled or past the deadline.
  bool Done() const;
  // Empty while not done; then Canceled or DeadlineExceeded.
  errors::Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or until d has passed; true when done.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // A descriptor (owned by the context, close-on-exec, non-blocking) that
  // polls readable once the context is done. Poll it; never read or close it.
  // Valid while any handle to this context lives. -1 when the kernel has no
  // descriptor to give.
  int Fd() const;

  // False for Background: nothing can end it.
  bool CanEnd() const;
  bool SameAs(const Context& other) const { return s_ == other.s_; }

 private:
  explicit Context(std::shared_ptr<detail::State> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::State> s_;
  friend class CancelFunc;
  friend struct Derive;
};

// Cancels its context (and every context derived from it) with Canceled.
// Copies cancel the same context; calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  explicit CancelFunc(std::shared_ptr<detail::State> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::State> s_;
  friend struct Derive;
};

struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

Context Background();
WithCancelResult WithCancel(const Context& parent);
// The child's deadline is the earlier of tp and the parent's.
WithCancelResult WithDeadline(const Context& parent, Clock::time_point tp);
WithCancelResult WithDeadline(const Context& parent, std::chrono::system_clock::time_point tp);
WithCancelResult WithTimeout(const Context& parent, std::chrono::nanoseconds d);

enum class PollResult { kReady, kCancelled, kTimedOut };

// Waits until fd shows one of events (or an error or hang-up: the caller's
// next call reports it), ctx is done, or timeout passes (none: no limit).
// fd may be -1 to wait on the context alone. A done context wins over a
// ready fd so loops stop promptly.
errors::Result<PollResult> Poll(const Context& ctx, int fd, short events,
                                std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

// Owns one thread: the body gets a context derived from the parent, and
// destroying (or Stop+Join) cancels that context and joins the thread. A
// Thread must not be destroyed or joined from its own body.
class Thread {
 public:
  Thread() = default;
  static errors::Result<Thread> Start(const Context& parent, std::function<void(const Context&)> body);
  ~Thread();
  Thread(Thread&& other) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;

  void Stop() const { cancel_(); }
  void Join();
  bool Joinable() const { return thread_.joinable(); }
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::thread thread_;
};

// Owns a changing set of threads that share one context; destroying the
// group cancels the context and joins them all. Threads that have finished
// are joined as new ones start, so a long-lived group does not pile up.
class Group {
 public:
  explicit Group(const Context& parent = Context());
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  errors::Status Go(std::function<void(const Context&)> body);
  void Stop() const { cancel_(); }
  // Joins every thread started so far (call Stop first unless they end by
  // themselves).
  void Wait();
  const Context& ctx() const { return ctx_; }

 private:
  struct Member;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Member>> members_;
};

}  // namespace vormel::context
